// HTTP clients on libcurl. `new_agent` makes the client of the hub, downloads, ping, feedback and updater;
// the engine monitor and the chat worker make loopback clients of their own with `loopback_client`.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/json.hpp"

namespace velmor {

// Header names are kept lower-cased in responses.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpClient {
  std::string user_agent;          // "Velmor/<version>" for agents
  bool offline = false;            // `OFFLINE` when the client was made: every request fails locally
  std::optional<std::string> proxy;  // the proxy chosen when the client was made; none: direct
  bool loopback_only = false;      // engine clients: no proxy ever, offline does not apply
  long connect_timeout_ms = 30000;
  long header_timeout_ms = 60000;  // limit on the status line and headers only; 0 = none
  long total_timeout_ms = 0;       // whole request (0 = none; bodies of multi-GB downloads are never cut)
};

// A new client for one use; reads `OFFLINE` and the environment's proxies now.
HttpClient new_agent();

// A client for the local engine: no proxy, offline does not apply.
HttpClient loopback_client();

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;
  std::string body;
  std::optional<std::string> header(std::string_view lower_name) const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::optional<std::string> body;   // sent as is (set Content-Type in headers)
  std::size_t body_limit = 10 * 1024 * 1024;  // buffered bodies longer than this fail
};

// A buffered request. Status 400 or above is a failure. Errors are the client's text.
std::expected<HttpResponse, std::string> http_request(const HttpClient& client, const HttpRequest& request);

// A streamed request: `on_headers` sees the final status and headers before any body byte (status 400 or
// above fails the request before the body); `on_data` gets each chunk and returns false to abort (the
// request then fails with "aborted"). The returned response has an empty body.
std::expected<HttpResponse, std::string> http_stream(
    const HttpClient& client, const HttpRequest& request,
    const std::function<bool(long status, const HttpHeaders& headers)>& on_headers,
    const std::function<bool(std::string_view chunk)>& on_data);

// Query-string encoding of a text (RFC 3986 unreserved characters kept).
std::string url_encode(std::string_view text);

}  // namespace velmor

// HTTP clients on libcurl. `new_agent` makes the client of the hub, downloads, ping, feedback and updater;
// the engine monitor and the chat worker make loopback clients of their own with `loopback_client`.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace velmor {

// Header names are kept lower-cased in responses.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Where an offline client's requests would go: nothing answers there. Such a client never opens a socket.
inline constexpr const char* OFFLINE_PROXY = "http://127.0.0.1:9";

struct HttpClient {
  std::string user_agent;          // "Velmor/<version>" for agents
  bool offline = false;            // `OFFLINE` when the client was made: every request fails locally
  std::optional<std::string> proxy;  // the proxy chosen when the client was made; none: direct
  std::string no_proxy;            // comma-separated hosts reached directly; loopback hosts always are
  bool loopback_only = false;      // engine clients: loopback hosts only, no proxy, offline does not apply
  long connect_timeout_ms = 30000;
  long header_timeout_ms = 60000;  // limit on the status line and headers only; 0 = none
  long total_timeout_ms = 0;       // whole request (0 = none; bodies of multi-GB downloads are never cut)
};

// A new client for one use; reads `OFFLINE` and the environment's proxies now. Connects within 20 s and
// waits at most 60 s for each answer's status line and headers; the body has no limit.
HttpClient new_agent();

// A client for the local engine: no proxy, offline does not apply, no limit on the answer's head (callers
// set their own), redirects not followed. Requests to any host that is not loopback fail without being sent.
HttpClient loopback_client();

// The environment's proxy: the first non-empty of ALL_PROXY, all_proxy, HTTPS_PROXY, https_proxy, HTTP_PROXY,
// http_proxy for every scheme; the hosts of NO_PROXY, or of no_proxy when NO_PROXY is unset, go directly.
struct ProxySettings {
  std::optional<std::string> proxy;
  std::string no_proxy;
};
ProxySettings proxy_from_environment(const std::function<const char*(const char*)>& lookup);
ProxySettings proxy_from_environment();

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;
  std::string body;
  std::optional<std::string> header(std::string_view lower_name) const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;               // a caller's Accept-Encoding (e.g. "identity") replaces the default gzip
  std::optional<std::string> body;   // sent as is (set Content-Type in headers)
  std::size_t body_limit = 10 * 1024 * 1024;  // buffered bodies longer than this fail
  // Polled at least every 100 ms while the request runs; true stops it with "aborted".
  std::function<bool()> cancelled;
};

// Failure texts begin with a fixed word: "HTTP status <code>" (answer of 400 or above; a 403 that says a request
// limit was reached goes on "|rate limited"), "aborted" (stopped by the caller), "offline" (client made while
// offline), "timeout" (no answer head in time), "unreachable: " (no connection could be made: a name that
// resolves nowhere, a connect refused or timed out, a failed secure handshake, a proxy that closed or refused the
// tunnel) and "interrupted: " (the connection broke off during the answer), the last two followed by the
// transfer's own text; anything else is the transfer's own error text. The interface words a network failure by
// these words.
inline constexpr const char* HTTP_ABORTED = "aborted";
inline constexpr const char* HTTP_RATE_LIMITED = "rate limited";

#ifdef VELMOR_TEST_HOOKS
// Requests to `host` (empty: none) fail as for a name that resolves nowhere, without asking any resolver: a
// test of such a name sends nothing off the machine, whatever the machine's resolver would answer.
void set_unresolvable_host_for_tests(std::string host);
#endif

// The status of a failure caused by an answer of 400 or above, with or without its rate-limit mark.
std::optional<long> http_error_status(std::string_view error);

// A buffered request. Status 400 or above is a failure. Errors are the client's text.
std::expected<HttpResponse, std::string> http_request(const HttpClient& client, const HttpRequest& request);

// A streamed request: `on_headers` sees the final status and headers before any body byte (status 400 or
// above fails the request before the body, without calling it); `on_headers` and `on_data` (each chunk of
// the decoded body) return false to stop the request, which then fails with "aborted". The returned
// response has an empty body. Both callbacks run on the calling thread.
std::expected<HttpResponse, std::string> http_stream(
    const HttpClient& client, const HttpRequest& request,
    const std::function<bool(long status, const HttpHeaders& headers)>& on_headers,
    const std::function<bool(std::string_view chunk)>& on_data);

// Query-string encoding of a text (RFC 3986 unreserved characters kept).
std::string url_encode(std::string_view text);

}  // namespace velmor

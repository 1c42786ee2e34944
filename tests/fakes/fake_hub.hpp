// A loopback stand-in for the model hub: search (paged through "link" headers), repository trees, model
// information, model cards and file downloads (byte ranges, redirects through a "CDN" route). Any path can
// be given a scripted answer instead (status, headers, body, gzip, redirect), and every request is logged
// with its raw target. Point the client at it with `HubOriginOverride`.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "fakes/http_fakes.hpp"
#include "base/json.hpp"

namespace velmor::testing {

struct HubAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  httplib::Headers headers;  // extra headers, e.g. "Link"
  bool gzip = false;         // sent gzip-encoded with "Content-Encoding: gzip"
  std::string location;      // a redirect's target (relative to the origin when it starts with "/")
};

// A gzip stream (stored, uncompressed deflate blocks) of the bytes.
std::string gzip_stored(std::string_view bytes);

struct FakeHub {
  FakeHub();
  FakeHub(const FakeHub&) = delete;
  FakeHub& operator=(const FakeHub&) = delete;

  std::string origin() const { return server->origin(); }

  void set_tree(const std::string& repo, Json tree);
  void set_info(const std::string& repo, Json info);
  void set_card(const std::string& repo, std::string text);
  void set_file(const std::string& repo, const std::string& path, std::string bytes);
  // Search answers, one per request, in order; when none is left the answer is "[]".
  void push_search_page(HubAnswer page);
  // Replaces the answer for a decoded request path.
  void script(const std::string& path, HubAnswer answer);
  // File downloads are redirected this many times through "/cdn/..." before the bytes come.
  void set_file_redirects(int hops);

  RequestLog log;

 private:
  void answer(const HubAnswer& scripted, httplib::Response& res) const;
  std::optional<HubAnswer> scripted(const std::string& path);

  std::mutex lock_;
  std::map<std::string, Json> trees_;
  std::map<std::string, Json> infos_;
  std::map<std::string, std::string> cards_;
  std::map<std::string, std::string> files_;  // "<repo>/<path>" -> bytes
  std::deque<HubAnswer> search_pages_;
  std::map<std::string, HubAnswer> scripts_;
  int file_redirects_ = 0;
  std::unique_ptr<FakeHttpServer> server;
};

// Points the hub client at the fake (VELMOR_TEST_HUB_ORIGIN) while it lives.
struct HubOriginOverride {
  ScopedEnv env;
  explicit HubOriginOverride(const FakeHub& hub) : env("VELMOR_TEST_HUB_ORIGIN", hub.origin()) {}
};

}  // namespace velmor::testing

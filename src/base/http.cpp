// The HTTP clients on libcurl. Each request has its own easy handle, driven through a multi handle on the
// calling thread so that the caller's cancellation and the limit on the answer's head are looked at every
// 100 ms; libcurl itself only knows limits on connecting and on the whole call.
#include "base/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "base/app_handle.hpp"
#include "base/curl_handles.hpp"
#include "base/settings.hpp"
#include "base/ascii.hpp"
#include "base/guarded.hpp"

namespace velmor {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t MAX_HEAD_BYTES = 64 * 1024;
constexpr long MAX_REDIRECTS = 10;
constexpr long POLL_MS = 100;
constexpr long EXPECT_CONTINUE_MS = 1000;
constexpr long AGENT_CONNECT_MS = 20000;
constexpr long AGENT_HEAD_MS = 60000;
// Added to every proxy exception list: loopback never goes through the environment's proxy.
constexpr const char* LOOPBACK_HOSTS = "localhost,127.0.0.0/8,::1";
constexpr std::array PROXY_VARIABLES{"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                                     "http_proxy"};

struct CurlUrl {
  CURLU* handle = curl_url();
  CurlUrl() = default;
  ~CurlUrl() {
    if (handle) curl_url_cleanup(handle);
  }
  CurlUrl(const CurlUrl&) = delete;
  CurlUrl& operator=(const CurlUrl&) = delete;
};

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

bool is_loopback_ip(std::string_view ip) {
  std::string text(ip);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  static constexpr std::array<unsigned char, 16> loopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(v6.s6_addr, loopback6.data(), 16) == 0) return true;
  // ::ffff:127.x.x.x
  static constexpr std::array<unsigned char, 12> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(v6.s6_addr, mapped.data(), 12) == 0 && v6.s6_addr[12] == 127;
}

// The URL's host, lower-cased, as libcurl reads it (an IPv6 address in its brackets).
std::optional<std::string> url_host(const std::string& url) {
  CurlUrl parsed;
  if (!parsed.handle || curl_url_set(parsed.handle, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* host = nullptr;
  if (curl_url_get(parsed.handle, CURLUPART_HOST, &host, 0) != CURLUE_OK || !host) return std::nullopt;
  std::string text = lower_ascii(host);
  curl_free(host);
  return text;
}

bool is_loopback_url(const std::string& url) {
  std::optional<std::string> host = url_host(url);
  if (!host) return false;
  std::string_view text = *host;
  if (text == "localhost") return true;
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  return is_loopback_ip(text);
}

#ifdef VELMOR_TEST_HOOKS
Guarded<std::string> UNRESOLVABLE_HOST;

// A non-zero answer aborts the resolve before any resolver is asked; libcurl fails as for an unknown name.
int refuse_resolve(void*, void*, void*) { return 1; }
#endif

long parse_status(std::string_view status_line) {
  auto space = status_line.find(' ');
  if (space == std::string_view::npos) return 0;
  status_line.remove_prefix(space + 1);
  long status = 0;
  std::from_chars(status_line.data(), status_line.data() + status_line.size(), status);
  return status;
}

// One request in flight: the callbacks' shared state.
struct Transfer {
  const HttpClient& client;
  const HttpRequest& request;
  const std::function<bool(long, const HttpHeaders&)>* on_headers = nullptr;
  const std::function<bool(std::string_view)>* on_data = nullptr;  // none: the body is buffered
  HttpResponse response;
  // The head being read; redirects and interim answers come before the final one.
  long head_status = 0;
  HttpHeaders head_headers;
  bool head_has_location = false;
  std::size_t head_bytes = 0;
  bool final_head = false;
  std::optional<Clock::time_point> head_deadline;
  std::optional<std::string> failure;
  bool connected = false;  // a connection has been ready for a request

  void arm_head_limit() {
    if (client.header_timeout_ms > 0)
      head_deadline = Clock::now() + std::chrono::milliseconds(client.header_timeout_ms);
  }
  // The first failure wins; returning 0 from a libcurl data callback stops the transfer.
  std::size_t fail(std::string text) {
    if (!failure) failure = std::move(text);
    return 0;
  }
};

// The failure of an answer of 400 or above. A 403 whose head says a request limit was reached (GitHub's API
// refuses so: no requests remaining, or a time to retry after) is told apart from a refusal of access.
std::string status_failure(long status, const HttpHeaders& headers) {
  std::string text = "HTTP status " + std::to_string(status);
  bool limit_reached = std::ranges::any_of(headers, [](const auto& header) {
    return (header.first == "x-ratelimit-remaining" && header.second == "0") || header.first == "retry-after";
  });
  if (status == 403 && limit_reached) text += std::string("|") + HTTP_RATE_LIMITED;
  return text;
}

// The blank line after a head. Returns false to stop the transfer.
bool finish_head(Transfer& t) {
  if (t.head_status >= 100 && t.head_status < 200) {
    t.arm_head_limit();  // an interim answer: the final head is still to come
    return true;
  }
  if (t.head_status >= 300 && t.head_status < 400 && t.head_has_location && !t.client.loopback_only) {
    t.head_deadline.reset();  // followed: the next request arms the limit again
    return true;
  }
  t.final_head = true;
  t.head_deadline.reset();
  t.response.status = t.head_status;
  t.response.headers = t.head_headers;
  if (t.head_status >= 400) {
    t.fail(status_failure(t.head_status, t.head_headers));
    return false;
  }
  if (t.on_headers && *t.on_headers) {
    try {
      if (!(*t.on_headers)(t.response.status, t.response.headers)) {
        t.fail(HTTP_ABORTED);
        return false;
      }
    } catch (const std::exception& e) {
      t.fail(e.what());
      return false;
    }
  }
  return true;
}

std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (t.final_head) return n;  // trailers of a chunked body
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t.head_status = parse_status(line);
    t.head_headers.clear();
    t.head_has_location = false;
    t.head_bytes = 0;
  }
  t.head_bytes += n;
  if (t.head_bytes > MAX_HEAD_BYTES) return t.fail("answer head larger than 64 KiB");
  std::string_view content = trim_blanks(line);
  if (content.empty()) return finish_head(t) ? n : 0;
  auto colon = content.find(':');
  if (colon == std::string_view::npos) return n;  // the status line
  std::string name = lower_ascii(trim_blanks(content.substr(0, colon)));
  std::string_view value = trim_blanks(content.substr(colon + 1));
  if (name == "location" && !value.empty()) t.head_has_location = true;
  t.head_headers.emplace_back(std::move(name), std::string(value));
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (!t.final_head) return n;  // the body of a redirect
  std::string_view chunk(data, n);
  if (t.on_data) {
    try {
      if (*t.on_data && !(*t.on_data)(chunk)) return t.fail(HTTP_ABORTED);
    } catch (const std::exception& e) {
      return t.fail(e.what());
    }
    return n;
  }
  if (t.response.body.size() + n > t.request.body_limit)
    return t.fail("body larger than " + std::to_string(t.request.body_limit) + " bytes");
  t.response.body.append(chunk);
  return n;
}

// Called once a connection is ready, just before each request (redirects included) is sent.
int on_request_ready(void* user, char* primary_ip, char*, int, int) {
  auto& t = *static_cast<Transfer*>(user);
  t.connected = true;
  if (t.client.loopback_only && !is_loopback_ip(primary_ip ? primary_ip : "")) {
    t.fail(std::string("not a loopback address: ") + (primary_ip ? primary_ip : ""));
    return CURL_PREREQFUNC_ABORT;
  }
  t.arm_head_limit();
  return CURL_PREREQFUNC_OK;
}

// The head's time counts from the end of sending: while the request body is still going out, keep pushing
// the limit forward.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t upload_total, curl_off_t upload_now) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.head_deadline && upload_total > 0 && upload_now < upload_total) t.arm_head_limit();
  return 0;
}

// The transfer's own text of a failure, after the fixed word of the failures callers tell apart.
std::string transfer_failure(CURLcode result, const char* text, bool connected) {
  switch (result) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      return std::string("unreachable: ") + text;
    case CURLE_OPERATION_TIMEDOUT:
      // Before any connection this is the resolve or the connect running out of time.
      return connected ? std::string(text) : std::string("unreachable: ") + text;
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      // Before any connection was ready this is a proxy that closed on us or refused the tunnel.
      return std::string(connected ? "interrupted: " : "unreachable: ") + text;
    case CURLE_PARTIAL_FILE:
      return std::string("interrupted: ") + text;
    default:
      return text;
  }
}

std::expected<HttpResponse, std::string> perform(Transfer& t) {
  const HttpClient& client = t.client;
  const HttpRequest& request = t.request;
  if (client.offline)
    return std::unexpected(std::string("offline: the request was not sent (proxy ") + OFFLINE_PROXY + ")");
  if (client.loopback_only && !is_loopback_url(request.url))
    return std::unexpected("not a loopback address: " + request.url);

  init_curl_once();
  CurlEasy easy;
  CurlMulti multi;
  if (!easy.handle || !multi.handle) return std::unexpected("out of memory");
  CURL* h = easy.handle;

  CurlHeaderList headers;
  for (const auto& [name, value] : request.headers) {
    // "Name;" is how libcurl sends a header with an empty value ("Name:" would remove it).
    if (!headers.append(value.empty() ? name + ";" : name + ": " + value)) return std::unexpected("out of memory");
  }

  std::array<char, CURL_ERROR_SIZE> errors{};
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errors.data());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, client.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  // A loopback client follows no redirect: its requests must never leave the computer.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, client.loopback_only ? 0L : 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, client.connect_timeout_ms);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, client.total_timeout_ms > 0 ? client.total_timeout_ms : 0L);
  curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, EXPECT_CONTINUE_MS);
#ifdef VELMOR_TEST_HOOKS
  const std::string unresolvable = UNRESOLVABLE_HOST.copy();
  if (!unresolvable.empty() && url_host(request.url) == unresolvable)
    curl_easy_setopt(h, CURLOPT_RESOLVER_START_FUNCTION, refuse_resolve);
#endif

  // The proxy is always set explicitly ("" = none) so that libcurl's own reading of the environment,
  // with other precedence rules, never applies.
  std::string no_proxy = client.no_proxy.empty() ? LOOPBACK_HOSTS : client.no_proxy + "," + LOOPBACK_HOSTS;
  bool proxied = client.proxy && !client.loopback_only;
  curl_easy_setopt(h, CURLOPT_PROXY, proxied ? client.proxy->c_str() : "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_request_ready);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);

  if (request.method == "GET") curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  else if (request.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  else if (request.method == "POST") curl_easy_setopt(h, CURLOPT_POST, 1L);
  else curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.body || request.method == "POST") {
    // libcurl reads the body from the caller's request while the transfer runs.
    std::string_view body = request.body ? std::string_view(*request.body) : std::string_view("");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  }

  MultiMembership membership(multi.handle, h);
  if (!membership.added) return std::unexpected("out of memory");
  for (;;) {
    int running = 0;
    CURLMcode code = curl_multi_perform(multi.handle, &running);
    if (code != CURLM_OK) return std::unexpected(curl_multi_strerror(code));
    if (running == 0) break;
    if (request.cancelled && request.cancelled()) return std::unexpected(HTTP_ABORTED);
    if (t.head_deadline && Clock::now() >= *t.head_deadline)
      return std::unexpected("timeout: no answer head within " + std::to_string(client.header_timeout_ms) + " ms");
    code = curl_multi_poll(multi.handle, nullptr, 0, POLL_MS, nullptr);
    if (code != CURLM_OK) return std::unexpected(curl_multi_strerror(code));
  }

  CURLcode result = CURLE_OK;
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi.handle, &left))
    if (message->msg == CURLMSG_DONE) result = message->data.result;
  if (t.failure) return std::unexpected(*t.failure);
  if (result != CURLE_OK)
    return std::unexpected(transfer_failure(result, errors[0] ? errors.data() : curl_easy_strerror(result), t.connected));
  if (!t.final_head) return std::unexpected("the answer had no head");
  return std::move(t.response);
}

}  // namespace

#ifdef VELMOR_TEST_HOOKS
void set_unresolvable_host_for_tests(std::string host) {
  UNRESOLVABLE_HOST.with([&](std::string& held) { held = lower_ascii(host); });
}
#endif

ProxySettings proxy_from_environment(const std::function<const char*(const char*)>& lookup) {
  ProxySettings out;
  for (const char* name : PROXY_VARIABLES) {
    const char* value = lookup(name);
    if (!value) continue;
    std::string_view proxy = trim_blanks(value);
    if (proxy.empty()) continue;  // set but empty counts as unset
    out.proxy = std::string(proxy);
    break;
  }
  const char* no_proxy = lookup("NO_PROXY");
  if (!no_proxy) no_proxy = lookup("no_proxy");
  if (no_proxy) out.no_proxy = std::string(trim_blanks(no_proxy));
  return out;
}

ProxySettings proxy_from_environment() {
  return proxy_from_environment([](const char* name) -> const char* { return std::getenv(name); });
}

HttpClient new_agent() {
  HttpClient client;
  client.user_agent = std::string("Velmor/") + APP_VERSION;
  client.connect_timeout_ms = AGENT_CONNECT_MS;
  client.header_timeout_ms = AGENT_HEAD_MS;
  if (OFFLINE.load()) {
    client.offline = true;
    client.proxy = OFFLINE_PROXY;
    return client;
  }
  ProxySettings proxy = proxy_from_environment();
  client.proxy = std::move(proxy.proxy);
  client.no_proxy = std::move(proxy.no_proxy);
  return client;
}

HttpClient loopback_client() {
  HttpClient client;
  client.user_agent = std::string("Velmor/") + APP_VERSION;
  client.loopback_only = true;
  client.header_timeout_ms = 0;
  return client;
}

std::optional<std::string> HttpResponse::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers)
    if (name == lower_name) return value;
  return std::nullopt;
}

std::optional<long> http_error_status(std::string_view error) {
  constexpr std::string_view prefix = "HTTP status ";
  if (!error.starts_with(prefix)) return std::nullopt;
  error.remove_prefix(prefix.size());
  error = error.substr(0, error.find('|'));
  long status = 0;
  auto [end, ec] = std::from_chars(error.data(), error.data() + error.size(), status);
  if (ec != std::errc() || end != error.data() + error.size()) return std::nullopt;
  return status;
}

std::expected<HttpResponse, std::string> http_request(const HttpClient& client, const HttpRequest& request) {
  Transfer transfer{.client = client, .request = request};
  return perform(transfer);
}

std::expected<HttpResponse, std::string> http_stream(
    const HttpClient& client, const HttpRequest& request,
    const std::function<bool(long status, const HttpHeaders& headers)>& on_headers,
    const std::function<bool(std::string_view chunk)>& on_data) {
  Transfer transfer{.client = client, .request = request, .on_headers = &on_headers, .on_data = &on_data};
  return perform(transfer);
}

std::string url_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace velmor

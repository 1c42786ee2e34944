// The HTTP worker of a chat request. Its client is its own (libcurl, not the shared agents): no proxy
// whatever the environment says, no offline switch (the engine is local), 10 s to connect and no other
// time limit, error statuses read as answers with their bodies.
#include <curl/curl.h>

#include <algorithm>
#include <array>

#include "base/curl_handles.hpp"
#include "base/json.hpp"
#include "chat/chat_stream.hpp"

namespace velmor {
namespace {

struct WorkerTransfer {
  LineChannel& channel;
  const WorkerLimits& limits;
  CURL* easy;
  long status = 0;
  std::string partial;      // a 200 answer's line still without its "\n"
  std::vector<std::string> ready;  // complete lines of the current read, sent together at its end
  std::string error_body;   // another status's body
  bool error_body_unusable = false;
  bool receiver_gone = false;
  std::optional<std::string> failure;  // to send after the transfer
};

StreamItem failed(std::string text) { return {StreamItem::failure, std::move(text)}; }

constexpr const char* NOT_UTF8 = "E_ENGINE|the answer is not valid UTF-8";

// One complete line: judged as UTF-8 as a whole, so a character split between two reads is fine.
bool take_line(WorkerTransfer& t, std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!valid_utf8(line)) {
    t.failure = NOT_UTF8;
    return false;
  }
  t.ready.push_back(std::move(line));
  return true;
}

// Sends the lines taken so far (all of them were read together, so they go together).
bool send_ready(WorkerTransfer& t) {
  if (t.ready.empty()) return true;
  if (!t.channel.send_lines(t.ready)) {
    t.receiver_gone = true;
    return false;
  }
  return true;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<WorkerTransfer*>(user);
  std::size_t n = size * count;
  if (t.status == 0) curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &t.status);
  std::string_view chunk(data, n);
  if (t.status != 200) {
    if (t.error_body.size() + n > t.limits.error_body_limit) {
      t.error_body_unusable = true;
      return 0;
    }
    t.error_body.append(chunk);
    return n;
  }
  for (;;) {
    auto newline = chunk.find('\n');
    if (newline == std::string_view::npos) {
      t.partial.append(chunk);
      break;
    }
    std::string line;
    if (t.partial.empty()) {
      line.assign(chunk.substr(0, newline));
    } else {
      line = std::move(t.partial);
      t.partial.clear();
      line.append(chunk.substr(0, newline));
    }
    chunk.remove_prefix(newline + 1);
    if (!take_line(t, std::move(line))) {
      // The good lines before a bad one still go out.
      send_ready(t);
      return 0;
    }
  }
  return send_ready(t) ? n : 0;
}

// Polled while the transfer runs: a stopped request closes its connection even while the engine is silent.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<WorkerTransfer*>(user);
  if (t.channel.receiver_gone()) {
    t.receiver_gone = true;
    return 1;
  }
  return 0;
}

// A failure read from an error body: llama-server's {"error": {"message", "type", ...}}, else the whole text.
StreamItem error_body_failure(long status, const std::string& body) {
  auto parsed = parse_json(body);
  if (parsed && parsed->is_object()) {
    auto error = parsed->find("error");
    if (error != parsed->end() && error->is_object()) {
      auto message = error->find("message");
      if (message != error->end() && message->is_string()) {
        std::string type;
        if (auto t = error->find("type"); t != error->end() && t->is_string()) type = t->get<std::string>();
        StreamItem item = failed(engine_error_text(status, type, message->get_ref<const std::string&>()));
        auto prompt = error->find("n_prompt_tokens");
        auto ctx = error->find("n_ctx");
        if (type == "exceed_context_size_error" && prompt != error->end() && prompt->is_number_unsigned() &&
            ctx != error->end() && ctx->is_number_unsigned())
          item.refusal = ContextRefusal{prompt->get<std::size_t>(), ctx->get<std::size_t>()};
        return item;
      }
    }
  }
  return failed("E_ENGINE|" + std::to_string(status) + ": " + body);
}

// The failure to send, or nothing (a clean end, or nobody is listening any more).
std::size_t on_upload(char* into, std::size_t size, std::size_t count, void* user) {
  return static_cast<BodyReader*>(user)->read(into, size * count).value_or(CURL_READFUNC_ABORT);
}

std::optional<StreamItem> transfer(WorkerTransfer& t, const std::optional<std::string>& key, const RequestBody& body,
                                   std::uint16_t port) {
  init_curl_once();
  CurlEasy easy;
  CurlMulti multi;
  if (!easy.handle || !multi.handle) return failed("E_NET|out of memory");
  CURL* h = easy.handle;
  t.easy = h;
  CurlHeaderList headers;
  bool headers_ok = headers.append("Content-Type: application/json; charset=utf-8") && headers.append("Expect:");
  if (key) headers_ok = headers_ok && headers.append("Authorization: Bearer " + *key);
  if (!headers_ok) return failed("E_NET|out of memory");
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions";
  std::array<char, CURL_ERROR_SIZE> errors{};
  BodyReader reader(body);
  set_engine_post(h, url, headers.list, body, reader, t.limits.connect_timeout_ms);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errors.data());
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 8192L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

  CURLcode result = CURLE_OK;
  {
    MultiMembership membership(multi.handle, h);
    if (!membership.added) return failed("E_NET|out of memory");
    for (;;) {
      int running = 0;
      if (curl_multi_perform(multi.handle, &running) != CURLM_OK || running == 0) break;
      if (t.channel.receiver_gone()) return std::nullopt;
      curl_multi_poll(multi.handle, nullptr, 0, 100, nullptr);
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.handle, &left))
      if (message->msg == CURLMSG_DONE) result = message->data.result;
  }
  if (t.receiver_gone) return std::nullopt;
  if (t.failure) return failed(*t.failure);
  if (t.status == 0) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.status);
  std::string description = errors[0] ? std::string(errors.data()) : curl_easy_strerror(result);
  // No answer at all, or a body that breaks off: the connection ended, which a stopped engine explains.
  if (t.status == 0) {
    if (result == CURLE_OK) return failed("E_NET|no answer");
    return StreamItem{StreamItem::broken, "E_NET|" + description};
  }
  if (t.status == 200) {
    // A body that breaks off is not a finished answer: say so, so it is never kept as complete.
    if (result != CURLE_OK) return StreamItem{StreamItem::broken, "E_ENGINE|" + description};
    bool sent = t.partial.empty() || (take_line(t, std::move(t.partial)) && send_ready(t));
    if (!sent && !t.receiver_gone && t.failure) return failed(*t.failure);
    return std::nullopt;
  }
  std::string text = (result != CURLE_OK || t.error_body_unusable || !valid_utf8(t.error_body)) ? std::string() : t.error_body;
  return error_body_failure(t.status, text);
}

}  // namespace

namespace {

void set_engine_request(CURL* easy, const std::string& url, curl_slist* headers, std::size_t size,
                        long connect_timeout_ms) {
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(easy, CURLOPT_PROXY, "");  // "" turns off every proxy, the environment's too
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, connect_timeout_ms);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
}

}  // namespace

void set_engine_post(CURL* easy, const std::string& url, curl_slist* headers, const std::string& body,
                     long connect_timeout_ms) {
  set_engine_request(easy, url, headers, body.size(), connect_timeout_ms);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
}

void set_engine_post(CURL* easy, const std::string& url, curl_slist* headers, const RequestBody& body,
                     BodyReader& reader, long connect_timeout_ms) {
  set_engine_request(easy, url, headers, body.size(), connect_timeout_ms);
  curl_easy_setopt(easy, CURLOPT_READFUNCTION, on_upload);
  curl_easy_setopt(easy, CURLOPT_READDATA, &reader);
  // Larger pieces than the default 64 KB: a picture chat's body is tens of megabytes.
  curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
}

std::string engine_error_text(long status, std::string_view type, std::string_view message) {
  bool named = !type.empty() && std::all_of(type.begin(), type.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
  std::string text = "E_ENGINE|";
  if (named) text.append(type).append("|");
  return text.append(std::to_string(status)).append(": ").append(message);
}

void chat_post_worker(std::shared_ptr<LineChannel> channel, std::optional<std::string> key, RequestBody body,
                      std::uint16_t port, WorkerLimits limits) {
  WorkerTransfer t{.channel = *channel, .limits = limits, .easy = nullptr};
  std::optional<StreamItem> failure;
  try {
    failure = transfer(t, key, body, port);
  } catch (const std::exception& e) {
    failure = failed(std::string("E_NET|") + e.what());
  }
  if (failure) channel->send(std::move(*failure));
  channel->drop_sender();
}

}  // namespace velmor

#include "chat/chat_stream.hpp"

#include <cstring>
#include <system_error>
#include <thread>

#include "lib/app.hpp"
#include "lib/folders.hpp"

namespace velmor {

StoppedRequests STOPPED_REQUESTS;

void stop_request(const std::string& req) {
  std::lock_guard guard(STOPPED_REQUESTS.lock);
  STOPPED_REQUESTS.ids.insert(req);
}

bool take_stop(std::string_view req) {
  std::lock_guard guard(STOPPED_REQUESTS.lock);
  auto it = STOPPED_REQUESTS.ids.find(req);
  if (it == STOPPED_REQUESTS.ids.end()) return false;
  STOPPED_REQUESTS.ids.erase(it);
  return true;
}

bool LineChannel::send(StreamItem item) {
  {
    std::lock_guard guard(lock_);
    if (!receiver_alive_) return false;
    items_.push_back(std::move(item));
  }
  ready_.notify_one();
  return true;
}

StreamItem LineChannel::receive_until(StreamClock::time_point deadline) {
  std::unique_lock guard(lock_);
  ready_.wait_until(guard, deadline, [&] { return !items_.empty() || !sender_alive_; });
  if (!items_.empty()) {
    StreamItem item = std::move(items_.front());
    items_.pop_front();
    return item;
  }
  return StreamItem{sender_alive_ ? StreamItem::timeout : StreamItem::closed, {}};
}

void LineChannel::drop_sender() {
  {
    std::lock_guard guard(lock_);
    sender_alive_ = false;
  }
  ready_.notify_all();
}

void LineChannel::drop_receiver() {
  std::lock_guard guard(lock_);
  receiver_alive_ = false;
  items_.clear();
}

bool LineChannel::receiver_gone() {
  std::lock_guard guard(lock_);
  return !receiver_alive_;
}

namespace {

bool is_done_marker(std::string_view rest) {
  if (rest.find("[DONE]") == std::string_view::npos) return false;
  return trim_unicode(rest) == "[DONE]";
}

const Json* member(const Json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

}  // namespace

LineOutcome apply_stream_line(std::string_view line, StreamState& state) {
  if (line.size() < 6 || !line.starts_with("data: ")) return LineOutcome::skipped;
  std::string_view rest = line.substr(6);
  if (is_done_marker(rest)) return LineOutcome::done;
  auto parsed = parse_json(rest);
  if (!parsed) return LineOutcome::skipped;
  const Json& value = *parsed;
  if (const Json* error = member(value, "error")) {
    const Json* message = member(*error, "message");
    if (message && message->is_string()) {
      state.error = "E_ENGINE|" + message->get<std::string>();
      return LineOutcome::failed;
    }
  }
  const Json* choices = member(value, "choices");
  if (choices && choices->is_array() && !choices->empty()) {
    const Json& choice = choices->front();
    const Json* finish = member(choice, "finish_reason");
    if (finish && finish->is_string()) state.finish = finish->get<std::string>();
    if (const Json* delta = member(choice, "delta")) {
      const Json* content = member(*delta, "content");
      if (content && content->is_string()) state.content += content->get_ref<const std::string&>();
      const Json* reasoning = member(*delta, "reasoning_content");
      if (reasoning && reasoning->is_string()) state.reasoning += reasoning->get_ref<const std::string&>();
    }
  }
  const Json* timings = member(value, "timings");
  const Json* usage = member(value, "usage");
  if (timings || (usage && !usage->is_null())) {
    Json stats = Json::object();
    stats["timings"] = timings ? sorted_keys(*timings) : Json(nullptr);
    stats["usage"] = usage ? sorted_keys(*usage) : Json(nullptr);
    state.stats = std::move(stats);
  }
  return LineOutcome::gathered;
}

void run_chat_stream(const std::string& req, const StreamIo& io, StreamTiming timing) {
  StreamState state;
  bool stopped = false;
  StreamClock::time_point last_emit = io.now();
  auto emit_pending = [&] {
    ChatChunk chunk;
    chunk.req = req;
    chunk.content = std::move(state.content);
    chunk.reasoning = std::move(state.reasoning);
    state.content.clear();
    state.reasoning.clear();
    io.emit(chunk);
  };
  for (;;) {
    if (io.take_stop()) {
      stopped = true;
      break;
    }
    StreamItem item = io.receive(io.now() + timing.wait);
    bool leave = false;
    switch (item.kind) {
      case StreamItem::line:
        switch (apply_stream_line(item.text, state)) {
          case LineOutcome::skipped: continue;
          case LineOutcome::done:
          case LineOutcome::failed: leave = true; break;
          case LineOutcome::gathered: break;
        }
        break;
      case StreamItem::failure:
        state.error = std::move(item.text);
        leave = true;
        break;
      case StreamItem::timeout: break;
      case StreamItem::closed: leave = true; break;
    }
    if (leave) break;
    StreamClock::time_point now = io.now();
    auto elapsed = now > last_emit ? now - last_emit : StreamClock::duration::zero();
    if (elapsed >= timing.emit_every && (!state.content.empty() || !state.reasoning.empty())) {
      emit_pending();
      last_emit = now;
    }
  }
  if (!state.content.empty() || !state.reasoning.empty()) emit_pending();
  io.take_stop();  // a stop that came after the last check is used up, not reported
  ChatChunk last;
  last.req = req;
  last.done = true;
  last.stats = std::move(state.stats);
  last.error = std::move(state.error);
  last.stopped = stopped;
  last.finish = std::move(state.finish);
  io.emit(last);
}

void chat_stream(std::string req, std::optional<std::string> key, std::string body, std::uint16_t port) {
  auto channel = std::make_shared<LineChannel>();
  try {
    std::thread(chat_post_worker, channel, std::move(key), std::move(body), port, WorkerLimits{}).detach();
  } catch (const std::system_error& e) {
    channel->send(StreamItem{StreamItem::failure, "E_NET|" + system_error_text(e.code())});
    channel->drop_sender();
  }
  StreamIo io{
      .now = [] { return StreamClock::now(); },
      .receive = [&](StreamClock::time_point deadline) { return channel->receive_until(deadline); },
      .take_stop = [&] { return take_stop(req); },
      .emit = [](const ChatChunk& chunk) { emit_event("chat-stream", to_json_value(chunk)); },
  };
  run_chat_stream(req, io);
  // The worker's next send fails, or its wait notices: it closes the connection, which stops the engine.
  channel->drop_receiver();
}

bool valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char* end = p + bytes.size();
  while (p < end) {
    // Eight ASCII bytes at a time.
    if (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        p += 8;
        continue;
      }
    }
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int extra;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) extra = 1, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) extra = 2, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) extra = 3, cp = c & 0x07;
    else return false;
    if (end - p <= extra) return false;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    if ((extra == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    p += extra + 1;
  }
  return true;
}

}  // namespace velmor

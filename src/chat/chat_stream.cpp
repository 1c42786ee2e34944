#include "chat/chat_stream.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>

#include "base/app_handle.hpp"
#include "base/folders.hpp"
#include "chat/engine_tokens.hpp"
#include "models/registry.hpp"

namespace velmor {

Guarded<StoppedIds>& STOPPED_REQUESTS = *new Guarded<StoppedIds>;

void stop_request(const std::string& req) {
  STOPPED_REQUESTS.with([&](StoppedIds& ids) { ids.insert(req); });
}

Guarded<StreamingTable>& STREAMING_REQUESTS = *new Guarded<StreamingTable>;

StoppedRequests stop_all_requests() {
  StreamingTable running = STREAMING_REQUESTS.copy();
  StoppedRequests stopped{.count = running.size()};
  for (const auto& [req, request] : running) {
    stop_request(req);
    if (request.has_text) stopped.kept_chats.push_back(request.chat);
  }
  return stopped;
}

bool requests_streaming() {
  return STREAMING_REQUESTS.with([](const StreamingTable& ids) { return !ids.empty(); });
}

std::vector<std::string> chats_not_streaming(std::vector<std::string> chats) {
  STREAMING_REQUESTS.with([&](const StreamingTable& ids) {
    std::erase_if(chats, [&](const std::string& chat) {
      return std::any_of(ids.begin(), ids.end(), [&](const auto& entry) { return entry.second.chat == chat; });
    });
  });
  return chats;
}

bool take_stop(std::string_view req) {
  return STOPPED_REQUESTS.with([&](StoppedIds& ids) {
    auto it = ids.find(req);
    if (it == ids.end()) return false;
    ids.erase(it);
    return true;
  });
}

bool stop_asked(std::string_view req) {
  return STOPPED_REQUESTS.with([&](const StoppedIds& ids) { return ids.contains(req); });
}

bool LineChannel::send(StreamItem item) {
  bool wake;
  {
    std::lock_guard guard(lock_);
    if (!receiver_alive_) return false;
    items_.push_back(std::move(item));
    wake = receiver_waiting_;
  }
  if (wake) ready_.notify_one();
  return true;
}

bool LineChannel::send_lines(std::vector<std::string>& lines) {
  bool wake;
  {
    std::lock_guard guard(lock_);
    if (!receiver_alive_) return false;
    for (auto& line : lines) items_.push_back(StreamItem{StreamItem::line, std::move(line)});
    wake = receiver_waiting_;
  }
  lines.clear();
  if (wake) ready_.notify_one();
  return true;
}

StreamItem LineChannel::receive_until(StreamClock::time_point deadline) {
  if (taken_.empty()) {
    std::unique_lock guard(lock_);
    if (items_.empty() && sender_alive_) {
      receiver_waiting_ = true;
      ready_.wait_until(guard, deadline, [&] { return !items_.empty() || !sender_alive_; });
      receiver_waiting_ = false;
    }
    if (items_.empty()) return StreamItem{sender_alive_ ? StreamItem::timeout : StreamItem::closed, {}};
    taken_.swap(items_);
  }
  StreamItem item = std::move(taken_.front());
  taken_.pop_front();
  return item;
}

void LineChannel::drop_sender() {
  {
    std::lock_guard guard(lock_);
    sender_alive_ = false;
  }
  ready_.notify_all();
}

void LineChannel::drop_receiver() {
  std::deque<StreamItem> dropped;
  {
    std::lock_guard guard(lock_);
    receiver_alive_ = false;
    dropped.swap(items_);
  }
  taken_.clear();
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

// Reads what a data line's JSON value says while it is parsed: only `timings` and `usage` are built as
// values, the rest is looked at and dropped, which keeps a fast answer cheap. A key given twice counts
// with its last value, as when the whole value is read first.
class EventScan {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  std::optional<std::string> error_message;
  std::optional<std::string> error_type;
  std::optional<long long> error_code;
  std::optional<std::string> finish;
  std::optional<std::string> content;
  std::optional<std::string> reasoning;
  std::optional<Json> timings;
  std::optional<Json> usage;

  bool null() { return capturing() ? dom_->null() : scalar(nullptr, [] { return Json(nullptr); }); }
  bool boolean(bool v) { return capturing() ? dom_->boolean(v) : scalar(nullptr, [v] { return Json(v); }); }
  bool number_integer(number_integer_t v) {
    if (capturing()) return dom_->number_integer(v);
    bool in_error = error_key("code");
    bool ok = scalar(nullptr, [v] { return Json(v); });
    if (in_error) error_code = v;
    return ok;
  }
  bool number_unsigned(number_unsigned_t v) {
    if (capturing()) return dom_->number_unsigned(v);
    bool in_error = error_key("code");
    bool ok = scalar(nullptr, [v] { return Json(v); });
    if (in_error && v <= static_cast<number_unsigned_t>(std::numeric_limits<long long>::max()))
      error_code = static_cast<long long>(v);
    return ok;
  }
  bool number_float(number_float_t v, const string_t& text) {
    return capturing() ? dom_->number_float(v, text) : scalar(nullptr, [v] { return Json(v); });
  }
  bool string(string_t& v) { return capturing() ? dom_->string(v) : scalar(&v, [&v] { return Json(v); }); }
  bool binary(binary_t&) { return false; }

  bool key(string_t& k) {
    if (capturing()) return dom_->key(k);
    key_.assign(k);
    return true;
  }
  bool start_object(std::size_t) { return open(false); }
  bool start_array(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  static constexpr std::size_t MAX_DEPTH = 128;
  enum class Role { top, error, choices, choice, delta, capture, other };
  enum class Target { none, timings, usage };
  struct Frame {
    Role role;
    bool array;
    std::size_t index = 0;  // next element of an array
  };

  bool capturing() const { return dom_.has_value(); }
  bool error_key(std::string_view key) const { return !stack_.empty() && stack_.back().role == Role::error && key_ == key; }

  void reset_choice() {
    finish.reset();
    content.reset();
    reasoning.reset();
  }

  // The role a value takes in its parent; `container` says whether it opens an object or array. Clears
  // what an earlier value under the same key said.
  Role role_of(bool container, bool array, const std::string* text, Target& target) {
    target = Target::none;
    if (stack_.empty()) return container && !array ? Role::top : Role::other;
    Frame& parent = stack_.back();
    switch (parent.role) {
      case Role::top:
        if (key_ == "error") {
          error_message.reset();
          error_type.reset();
          error_code.reset();
          return container && !array ? Role::error : Role::other;
        }
        if (key_ == "choices") {
          reset_choice();
          return container && array ? Role::choices : Role::other;
        }
        if (key_ == "timings") target = Target::timings;
        else if (key_ == "usage") target = Target::usage;
        return target != Target::none ? Role::capture : Role::other;
      case Role::error:
        if (key_ == "message") {
          if (text) error_message = *text;
          else error_message.reset();
        } else if (key_ == "type") {
          if (text) error_type = *text;
          else error_type.reset();
        } else if (key_ == "code") {
          error_code.reset();  // a number sets it again once this returns
        }
        return Role::other;
      case Role::choices:
        if (parent.index != 0) return Role::other;
        reset_choice();
        return container && !array ? Role::choice : Role::other;
      case Role::choice:
        if (key_ == "finish_reason") {
          if (text) finish = *text;
          else finish.reset();
        } else if (key_ == "delta") {
          content.reset();
          reasoning.reset();
          return container && !array ? Role::delta : Role::other;
        }
        return Role::other;
      case Role::delta:
        if (key_ == "content") {
          if (text) content = *text;
          else content.reset();
        } else if (key_ == "reasoning_content") {
          if (text) reasoning = *text;
          else reasoning.reset();
        }
        return Role::other;
      default: return Role::other;
    }
  }

  template <class Make> bool scalar(const std::string* text, Make make) {
    Target target;
    role_of(false, false, text, target);
    if (target == Target::timings) timings = make();
    else if (target == Target::usage) usage = make();
    if (!stack_.empty()) ++stack_.back().index;
    return true;
  }

  bool open(bool array) {
    if (stack_.size() >= MAX_DEPTH) return false;
    if (capturing()) {
      stack_.push_back(Frame{Role::capture, array});
      return array ? dom_->start_array(static_cast<std::size_t>(-1)) : dom_->start_object(static_cast<std::size_t>(-1));
    }
    Target target;
    Role role = role_of(true, array, nullptr, target);
    if (target != Target::none) {
      captured_ = Json();
      dom_.emplace(captured_, false);
      capture_target_ = target;
      capture_depth_ = stack_.size();
      stack_.push_back(Frame{Role::capture, array});
      return array ? dom_->start_array(static_cast<std::size_t>(-1)) : dom_->start_object(static_cast<std::size_t>(-1));
    }
    stack_.push_back(Frame{role, array});
    return true;
  }

  bool close() {
    bool was_array = stack_.back().array;
    stack_.pop_back();
    if (capturing()) {
      bool ok = was_array ? dom_->end_array() : dom_->end_object();
      if (stack_.size() == capture_depth_) {
        dom_.reset();
        (capture_target_ == Target::timings ? timings : usage) = std::move(captured_);
      }
      if (!ok) return false;
    }
    if (!stack_.empty()) ++stack_.back().index;
    return true;
  }

  std::vector<Frame> stack_;
  std::string key_;
  std::optional<nlohmann::detail::json_sax_dom_parser<Json>> dom_;
  Json captured_;
  Target capture_target_ = Target::none;
  std::size_t capture_depth_ = 0;
};

}  // namespace

LineOutcome apply_stream_line(std::string_view line, StreamState& state) {
  if (line.size() < 6 || !line.starts_with("data: ")) return LineOutcome::skipped;
  std::string_view rest = line.substr(6);
  if (is_done_marker(rest)) return LineOutcome::done;
  if (json_text_flaw(rest)) return LineOutcome::skipped;
  EventScan scan;
  bool parsed = false;
  try {
    parsed = Json::sax_parse(rest, &scan, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception&) {
    parsed = false;
  }
  if (!parsed) return LineOutcome::skipped;
  if (scan.error_message) {
    state.error = scan.error_type && scan.error_code
                      ? engine_error_text(static_cast<long>(*scan.error_code), *scan.error_type, *scan.error_message)
                      : "E_ENGINE|" + *scan.error_message;
    return LineOutcome::failed;
  }
  if (scan.finish) state.finish = std::move(*scan.finish);
  if (scan.content) state.content += *scan.content;
  if (scan.reasoning) state.reasoning += *scan.reasoning;
  if (scan.timings || (scan.usage && !scan.usage->is_null())) {
    Json stats = Json::object();
    stats["timings"] = scan.timings ? sorted_keys(*scan.timings) : Json(nullptr);
    stats["usage"] = scan.usage ? sorted_keys(*scan.usage) : Json(nullptr);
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
      case StreamItem::broken:
        state.error = (io.why_broken ? io.why_broken() : std::nullopt).value_or(std::move(item.text));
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

std::optional<std::string> ended_engine_error(EngineEnd end) {
  switch (end) {
    case EngineEnd::exited: return "E_ENGINE_EXITED";
    case EngineEnd::replaced: return "E_MODEL_CHANGED";
    case EngineEnd::unloaded: return "E_MODEL_UNLOADED";
    case EngineEnd::removed: return "E_MODEL_REMOVED";
    case EngineEnd::none: break;
  }
  return std::nullopt;
}

StreamingEntry::StreamingEntry(std::string req, std::string chat) {
  place_ = STREAMING_REQUESTS.with([&](StreamingTable& ids) {
    return ids.emplace(std::move(req), StreamingRequest{.chat = std::move(chat)});
  });
}

// Each entry erases its own place: another request's entry of the same identifier is never taken for it.
StreamingEntry::~StreamingEntry() {
  if (place_) STREAMING_REQUESTS.with([&](StreamingTable& ids) { ids.erase(*place_); });
}

void StreamingEntry::note_text() {
  if (noted_ || !place_) return;
  noted_ = true;
  STREAMING_REQUESTS.with([&](StreamingTable&) { (*place_)->second.has_text = true; });
}

namespace {

// Posts beyond the first after refusals of the prompt's length.
constexpr int REFUSAL_RETRIES = 3;

std::shared_ptr<LineChannel> start_worker(const ChatJob& job, const FitResult& fit) {
  Json body = job.frame;
  body["messages"] = encode_messages(job.system, fit.entries);
  auto channel = std::make_shared<LineChannel>();
  try {
    std::thread(chat_post_worker, channel, job.key, to_compact(body), job.port, WorkerLimits{}).detach();
  } catch (const std::system_error& e) {
    channel->send(StreamItem{StreamItem::failure, "E_NET|" + system_error_text(e.code())});
    channel->drop_sender();
  }
  return channel;
}

// A continuation's own prompt and message, about.
constexpr std::size_t CONTINUE_TOKENS = 64;

std::size_t stat_number(const Json& stats, const char* group, const char* key) {
  const Json* value = stats.is_object() && stats.contains(group) ? &stats[group] : nullptr;
  if (!value || !value->is_object() || !value->contains(key)) return 0;
  const Json& n = (*value)[key];
  return n.is_number_unsigned() ? n.get<std::size_t>() : 0;
}

// The finish of an answer cut by length (`stats` on its final event) in the context `ctx` that it shared with
// the prompt: "context" or "context_full" when it reached the context's end (see `chat_stream`), else "length".
std::string length_finish(const Json& stats, std::size_t ctx, const FitResult& fit, std::size_t floor) {
  std::size_t prompt = stat_number(stats, "usage", "prompt_tokens");
  std::size_t answer = stat_number(stats, "usage", "completion_tokens");
  if (prompt == 0) prompt = stat_number(stats, "timings", "prompt_n") + stat_number(stats, "timings", "cache_n");
  if (answer == 0) answer = stat_number(stats, "timings", "predicted_n");
  // The engine stops a token or two short of its context.
  if (ctx == 0 || prompt + answer + 4 < ctx) return "length";
  return fit.question + answer + CONTINUE_TOKENS + floor <= ctx ? "context" : "context_full";
}

std::string too_long_text(const ChatJob& job, std::size_t needed, std::size_t ctx) {
  std::uint64_t trained = 0;
  if (auto model = find_installed(job.model)) trained = model->ctxTrain;
  return "E_TOO_LONG|" + std::to_string(needed) + "|" + std::to_string(ctx) + "|" + std::to_string(trained);
}

}  // namespace

void chat_stream(ChatJob job, StreamingEntry streaming, std::optional<AnswerKeep> keep) {
  EngineTokenizer tokenizer(job.port, job.key, job.model, [&req = job.req] { return stop_asked(req); });
  const TokenCounter count{
      .known = [&](std::string_view text) { return tokenizer.known(text); },
      .count = [&](const std::vector<std::string_view>& texts) { return tokenizer.count(texts); },
  };
  LearnedTokens learned = learned_tokens(job.generation);
  std::size_t ctx = learned.ctx > 0 && (job.ctx == 0 || learned.ctx < job.ctx) ? learned.ctx : job.ctx;
  auto fit_to = [&](std::size_t to) {
    ctx = to;
    FitLimits limits{.ctx = to, .answer_room = answer_room(to, job.max_tokens), .answer_floor = answer_floor(to, job.max_tokens)};
    limits.per_request += learned.per_request;
    limits.per_image += learned.per_image;
    return fit_conversation(job.entries, job.system, limits, count, job.continues);
  };
  FitResult fit = fit_to(ctx);
  // Stopped while it was counted: nothing is posted, the loop below ends it as stopped.
  const bool stopped = stop_asked(job.req);
  if (fit.too_long && !stopped) {
    take_stop(job.req);
    ChatChunk last;
    last.req = job.req;
    last.done = true;
    last.error = too_long_text(job, fit.needed, ctx);
    if (keep) {
      keep->take(last, StreamClock::now());
      last.takenBack = keep->taken_back();
    }
    emit_event("chat-stream", to_json_value(last));
    return;
  }
  std::optional<Json> context;
  if (fit.left_out() && !stopped) context = context_value(fit);
  std::shared_ptr<LineChannel> channel;
  if (stopped) {
    channel = std::make_shared<LineChannel>();
    channel->drop_sender();
  } else {
    channel = start_worker(job, fit);
  }
  int retries = 0;
  bool answered = false;

  // A refusal of the length before any answer posts again with more left out; the loop sees a wait meanwhile.
  auto receive = [&](StreamClock::time_point deadline) {
    StreamItem item = channel->receive_until(deadline);
    if (item.kind == StreamItem::line) answered = true;
    if (item.kind != StreamItem::failure || !item.refusal || answered) return item;
    const ContextRefusal refused = *item.refusal;
    if (retries == REFUSAL_RETRIES || refused.ctx == 0) {
      item.text = too_long_text(job, refused.prompt_tokens + answer_floor(refused.ctx, job.max_tokens), refused.ctx);
      return item;
    }
    ++retries;
    // What the count missed is kept for this engine's later requests: images cost more than allowed for when
    // there were any, else the chat template adds more than allowed for.
    const std::size_t missed = (refused.prompt_tokens > fit.estimate ? refused.prompt_tokens - fit.estimate : 0) + 16;
    if (fit.images > 0) learned.per_image += (missed + fit.images - 1) / fit.images;
    else learned.per_request += missed;
    learned.ctx = refused.ctx;
    learn_tokens(job.generation, learned);
    fit = fit_to(refused.ctx);
    if (fit.too_long) return StreamItem{StreamItem::failure, too_long_text(job, fit.needed, refused.ctx), std::nullopt};
    context = fit.left_out() ? std::optional<Json>(context_value(fit)) : std::nullopt;
    channel->drop_receiver();
    channel = start_worker(job, fit);
    return StreamItem{StreamItem::timeout, {}, std::nullopt};
  };
  StreamIo io{
      .now = [] { return StreamClock::now(); },
      .receive = receive,
      .take_stop = [&] { return take_stop(job.req); },
      .emit =
          [&](const ChatChunk& chunk) {
            const ChatChunk* out = &chunk;
            ChatChunk first;
            if (context) {
              first = chunk;
              first.context = std::move(context);
              context.reset();
              out = &first;
            }
            if (chunk.done && chunk.finish == "length") {
              if (out != &first) first = chunk;
              first.finish = length_finish(chunk.stats, ctx, fit, answer_floor(ctx, job.max_tokens));
              out = &first;
            }
            // Kept before it is emitted: a save the page makes after the final event is the last word.
            if (keep) {
              keep->take(*out, StreamClock::now());
              if (keep->kept()) streaming.note_text();
              if (keep->settled() || keep->taken_back() || keep->unkept()) {
                if (out != &first) first = chunk;
                first.settled = keep->settled();
                first.takenBack = keep->taken_back();
                first.unkept = keep->unkept();
                out = &first;
              }
            }
            emit_event("chat-stream", to_json_value(*out));
          },
      .why_broken = [generation = job.generation] { return ended_engine_error(engine_end(generation)); },
  };
  run_chat_stream(job.req, io);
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

#include "chat/chat_stream.hpp"

#include <system_error>
#include <thread>

#include "base/app_handle.hpp"
#include "base/folders.hpp"
#include "chat/engine_tokens.hpp"
#include "models/registry.hpp"

namespace velmor {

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

namespace {

// Posts beyond the first after refusals of the prompt's length.
constexpr int REFUSAL_RETRIES = 3;

std::shared_ptr<LineChannel> start_worker(const ChatJob& job, const FitResult& fit) {
  RequestBody body = request_body(job.frame, job.system, fit.entries);
  auto channel = std::make_shared<LineChannel>();
  try {
    std::thread(chat_post_worker, channel, job.key, std::move(body), job.port, WorkerLimits{}).detach();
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

void end_unposted(const std::string& req, std::optional<AnswerKeep>& keep, std::string error) {
  take_stop(req);
  ChatChunk last;
  last.req = req;
  last.done = true;
  last.error = std::move(error);
  if (keep) {
    keep->take(last, StreamClock::now());
    last.takenBack = keep->taken_back();
  }
  emit_event("chat-stream", to_json_value(last));
}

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
    end_unposted(job.req, keep, too_long_text(job, fit.needed, ctx));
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
            // Kept before it is emitted: the final event says what was written, with the answer's flags as they
            // settled, for the page to show as they are.
            if (keep) {
              keep->take(*out, StreamClock::now());
              if (keep->kept()) streaming.note_text();
              if (chunk.done) {
                if (out != &first) first = chunk;
                first.settled = keep->settled();
                first.takenBack = keep->taken_back();
                first.unkept = keep->unkept();
                first.cut = !keep->taken_back() && keep->answer().cut;
                first.contextEnd = !keep->taken_back() && keep->answer().contextEnd;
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

}  // namespace velmor

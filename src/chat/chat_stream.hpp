// The stream of one chat answer: the HTTP worker reads the engine's server-sent events line by line and
// passes them over a channel to the stream thread, which gathers the deltas and emits `chat-stream`
// events (at most one every 33 ms) and exactly one final event.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/curl_handles.hpp"
#include "chat/chat_fit.hpp"
#include "chat/chat_keep.hpp"
#include "chat/chat_records.hpp"
#include "chat/line_channel.hpp"
#include "chat/running_requests.hpp"
#include "chat/stream_lines.hpp"
#include "engine/engine_state.hpp"

namespace velmor {

struct StreamTiming {
  std::chrono::milliseconds emit_every{33};
  std::chrono::milliseconds wait{40};
};

// The stream thread's loop over injected functions, so tests can drive it with a scripted source and clock.
struct StreamIo {
  std::function<StreamClock::time_point()> now;
  std::function<StreamItem(StreamClock::time_point deadline)> receive;
  std::function<bool()> take_stop;
  std::function<void(const ChatChunk&)> emit;
  // The error that an answer whose connection broke ends with when its engine was stopped or died; nothing
  // keeps the worker's text.
  std::function<std::optional<std::string>()> why_broken;
};

// Runs one request's loop to its end; the last emitted chunk is the final one.
void run_chat_stream(const std::string& req, const StreamIo& io, StreamTiming timing = {});

// The error of an answer whose engine ended under it: "E_ENGINE_EXITED" (it ended by itself; messages stored
// before say E_ENGINE_STOPPED), "E_MODEL_CHANGED", "E_MODEL_UNLOADED", "E_MODEL_REMOVED"; nothing while it
// is not known to have ended.
std::optional<std::string> ended_engine_error(EngineEnd end);

// One request as `chat_send` hands it to its stream thread: the body without its messages, and the
// conversation that the thread fits into the engine's context before it posts.
struct ChatJob {
  std::string req;
  std::optional<std::string> key;
  std::uint16_t port = 0;
  std::uint64_t generation = 0;  // the engine's that answers, asked how it ended when the connection breaks
  std::string model;             // its model's id, for the trained context a too long question names
  Json frame;                    // the request body with an empty `messages`
  std::optional<std::string> system;
  std::vector<ConversationEntry> entries;
  std::optional<std::uint32_t> max_tokens;
  std::size_t ctx = 0;     // the engine's context size; 0 when unknown
  bool continues = false;  // the last entry asks to continue the answer before it
};

// Thread entry: fits the conversation (a question that cannot fit ends at once with
// "E_TOO_LONG|<tokens needed>|<context size>|<trained context or 0>"), starts the worker and runs the loop with
// the real clock, `STOPPED_REQUESTS` and `emit_event`. A stop while the conversation is counted ends the
// request at once, as stopped, without posting. A refusal of the prompt's length, before any answer, leaves
// out more and posts again, a few times at most. The first event carries `context` when something was left
// out. An answer that ends at the context's end has the final `finish` "context" in place of "length" when a
// continuation, which leaves out the older turns, has room for more, else "context_full".
// With `keep`, every event is applied to the kept answer before it is emitted.
void chat_stream(ChatJob job, StreamingEntry streaming, std::optional<AnswerKeep> keep);

// Ends request `req` before anything was posted, with `error` as its final event (applied to `keep` first).
void end_unposted(const std::string& req, std::optional<AnswerKeep>& keep, std::string error);

// Worker entry: POSTs the body to 127.0.0.1:<port>/v1/chat/completions and sends the answer's lines, or
// one failure text ("E_NET|...", "E_ENGINE|...", as `broken` when the connection broke). Drops the sender when
// it ends.
struct WorkerLimits {
  long connect_timeout_ms = 10'000;
  std::size_t error_body_limit = 10 * 1024 * 1024;
};
void chat_post_worker(std::shared_ptr<LineChannel> channel, std::optional<std::string> key, RequestBody body,
                      std::uint16_t port, WorkerLimits limits = {});

// The options of a POST to the engine on loopback, shared by the worker and the token counter: plain HTTP, no
// proxy whatever the environment says, JSON `body` (kept alive by the caller) with `headers`.
void set_engine_post(CURL* easy, const std::string& url, curl_slist* headers, const std::string& body,
                     long connect_timeout_ms);
// The same with a body read piece after piece by `reader` (kept alive by the caller).
void set_engine_post(CURL* easy, const std::string& url, curl_slist* headers, const RequestBody& body,
                     BodyReader& reader, long connect_timeout_ms);

}  // namespace velmor

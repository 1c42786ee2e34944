// The stream of one chat answer: the HTTP worker reads the engine's server-sent events line by line and
// passes them over a channel to the stream thread, which gathers the deltas and emits `chat-stream`
// events (at most one every 33 ms) and exactly one final event.
//
// Lock rules: `STOPPED_REQUESTS` and `STREAMING_REQUESTS` are each held for one insertion, removal or copy
// only; a channel's lock only inside its own functions. Nothing else is taken under any of them, and no
// event is emitted under them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/curl_handles.hpp"
#include "base/guarded.hpp"
#include "chat/chat_fit.hpp"
#include "chat/chat_keep.hpp"
#include "chat/chat_records.hpp"
#include "engine/engine_state.hpp"

namespace velmor {

using StoppedIds = std::set<std::string, std::less<>>;
// Never destroyed: detached stream threads may still look at it while the process ends.
extern Guarded<StoppedIds>& STOPPED_REQUESTS;

// `chat_stop`: adds the identifier (an identifier no request uses stays for the rest of the run).
void stop_request(const std::string& req);
// Takes the identifier out; true when it was there.
bool take_stop(std::string_view req);
// Whether the identifier is there, leaving it.
bool stop_asked(std::string_view req);

// The requests whose stream runs now, by identifier: a request enters when `chat_send` starts its stream and
// leaves when the stream ends (after its final keep and event). Never destroyed, as STOPPED_REQUESTS.
struct StreamingRequest {
  std::string chat;       // the chat whose answer the stream keeps; "" for a request that keeps none
  bool has_text = false;  // that answer has text, and its chat's side file holds it
};
using StreamingTable = std::multimap<std::string, StreamingRequest, std::less<>>;
extern Guarded<StreamingTable>& STREAMING_REQUESTS;

// A request's place in STREAMING_REQUESTS, from before its stream thread starts (a page that ends in between
// still stops it) until that thread ends. Moving it hands the place over.
class StreamingEntry {
 public:
  StreamingEntry(std::string req, std::string chat);
  ~StreamingEntry();
  StreamingEntry(StreamingEntry&& other) noexcept : place_(std::exchange(other.place_, std::nullopt)) {}
  StreamingEntry(const StreamingEntry&) = delete;
  StreamingEntry& operator=(const StreamingEntry&) = delete;
  StreamingEntry& operator=(StreamingEntry&&) = delete;
  // The answer it keeps has text in its side file (the first call records it; later ones take no lock).
  void note_text();

 private:
  std::optional<StreamingTable::iterator> place_;
  bool noted_ = false;
};

// Stops every request that streams now, as `chat_stop` each (when the page that started them is gone, no
// one else could): how many, and the chats whose answers had text, which their streams keep.
struct StoppedRequests {
  std::size_t count = 0;
  std::vector<std::string> kept_chats;
};
StoppedRequests stop_all_requests();

// Whether any request streams now.
bool requests_streaming();

// `chats` less those whose answer a stream keeps now: their side file grows until the stream's end.
std::vector<std::string> chats_not_streaming(std::vector<std::string> chats);

using StreamClock = std::chrono::steady_clock;

// An engine's refusal of a prompt longer than its context: the prompt's tokens and the context size.
struct ContextRefusal {
  std::size_t prompt_tokens = 0;
  std::size_t ctx = 0;
};

struct StreamItem {
  // `broken`: a failure where the connection ended before the answer did (the engine may have stopped).
  enum Kind { line, failure, broken, timeout, closed };
  Kind kind = closed;
  std::string text;
  std::optional<ContextRefusal> refusal;  // a failure that is the engine's refusal of the prompt's length
};

// The failure text of an engine's error: "E_ENGINE|<type>|<status>: <message>" when it names a type of lower
// case letters and underscores, else "E_ENGINE|<status>: <message>".
std::string engine_error_text(long status, std::string_view type, std::string_view message);

// Unbounded channel from one worker to one stream thread. The worker's sends fail once the receiver is
// gone; the receiver sees `closed` once the sender is gone and every item has been taken. The receiver
// takes everything queued at once and wakes only when it waits, so a fast answer costs few lock rounds.
class LineChannel {
 public:
  bool send(StreamItem item);
  // The lines read together, in order, under one lock.
  bool send_lines(std::vector<std::string>& lines);
  StreamItem receive_until(StreamClock::time_point deadline);
  void drop_sender();
  void drop_receiver();
  bool receiver_gone();

 private:
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<StreamItem> items_;
  bool sender_alive_ = true;
  bool receiver_alive_ = true;
  bool receiver_waiting_ = false;
  std::deque<StreamItem> taken_;  // the receiver's own: items moved out of `items_`, not yet handed out
};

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

// What one data line did to the gathered state.
struct StreamState {
  std::string content;    // pending
  std::string reasoning;  // pending
  Json stats = nullptr;   // {"timings", "usage"} once reported
  std::optional<std::string> finish;
  std::optional<std::string> error;
};
enum class LineOutcome { skipped, done, failed, gathered };
LineOutcome apply_stream_line(std::string_view line, StreamState& state);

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

// Worker entry: POSTs the body to 127.0.0.1:<port>/v1/chat/completions and sends the answer's lines, or
// one failure text ("E_NET|...", "E_ENGINE|...", as `broken` when the connection broke). Drops the sender when
// it ends.
struct WorkerLimits {
  long connect_timeout_ms = 10'000;
  std::size_t error_body_limit = 10 * 1024 * 1024;
};
void chat_post_worker(std::shared_ptr<LineChannel> channel, std::optional<std::string> key, std::string body,
                      std::uint16_t port, WorkerLimits limits = {});

// The options of a POST to the engine on loopback, shared by the worker and the token counter: plain HTTP, no
// proxy whatever the environment says, JSON `body` (kept alive by the caller) with `headers`.
void set_engine_post(CURL* easy, const std::string& url, curl_slist* headers, const std::string& body,
                     long connect_timeout_ms);

// Whether the bytes are valid UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool valid_utf8(std::string_view bytes);

}  // namespace velmor

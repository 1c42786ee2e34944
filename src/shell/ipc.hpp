// The bridge between the page and the native side, apart from WebKit itself.
//
// A call arrives as the text `{"cmd": <name>, "args": {...}}` and is answered once with `{"ok": <result>}`
// or `{"err": <error text>}`. Application commands go to the dispatcher; names "plugin:<family>|<command>"
// go to the shell's own commands, which must be both granted by the hosting configuration and registered.
//
// Replies and events leave through one queue (`OUTBOX`), so they reach the page in the order in which they
// were produced: a command's reply never overtakes an event emitted before it. Events that queued together
// reach the page in one script, at most once per `DeliveryPacing::EVENT_INTERVAL`, so a fast stream costs
// the page one delivery per interval, not one per event.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatcher.hpp"
#include "base/json.hpp"
#include "shell/hosting.hpp"

namespace velmor {

struct IpcCall {
  std::string cmd;
  Json args;  // always an object
};

// Refuses text that is not a JSON object with a string `cmd`; absent or null `args` reads as {}.
std::expected<IpcCall, std::string> parse_ipc_message(std::string_view text);

// The bridge script, injected into the main frame only, puts the frame token first in every message it
// posts (`{"frame":"<token>",...`). Other frames reach the same message handler but never learn the token.
bool carries_frame_token(std::string_view text, std::string_view token);

// The reply text; `payload` is the result's compact JSON when ok, else the error text.
std::string ipc_reply(bool ok, const std::string& payload);

std::string command_not_found(std::string_view name);
std::string command_not_allowed(std::string_view name);

// --- Outgoing queue -------------------------------------------------------------------------------------

struct Outgoing {
  enum class Kind { event, reply } kind;
  std::uint64_t reply_id = 0;  // replies: the call's id
  std::string name;            // events: the event name
  std::string text;            // events: compact payload; replies: the reply text
};

// The script that hands a run of events to the page's listeners, in order, in one evaluation.
std::string events_script(std::span<const Outgoing> events);

// Filled from any thread; emptied on the main thread. Its lock is taken alone and held only to move items
// or the scheduler; the flush is scheduled after it is released.
class OutboxCell {
 public:
  // Set by the shell before the page loads (tests set and clear it between cases). Items queued while none
  // is set are flushed once one is.
  void set_flush_scheduler(std::function<void()> schedule);
  // Appends; schedules a flush when none is pending yet.
  void push(Outgoing item);
  // Everything queued so far, in order; the next push schedules a new flush.
  std::deque<Outgoing> take();

 private:
  std::mutex lock_;
  std::deque<Outgoing> items_;
  bool flush_pending_ = false;
  std::function<void()> schedule_flush_;
};
extern OutboxCell OUTBOX;

// One hand-over to the page: a run of events in one script, or one reply.
struct Delivery {
  enum class Kind { events, reply } kind;
  std::uint64_t reply_id = 0;  // replies: the call's id
  std::string text;            // events: the script; replies: the reply text
};

// Events that follow each other become one delivery; each reply keeps its place between them.
std::vector<Delivery> plan_deliveries(std::deque<Outgoing> items);

// When what the outbox holds reaches the page: a reply at once, with every event queued before it (so it
// overtakes none); other events at most once per EVENT_INTERVAL however fast they come, gathered into one
// delivery. Main thread only: no lock.
class DeliveryPacing {
 public:
  using Clock = std::chrono::steady_clock;
  // Each delivery wakes both WebKit processes, and while an answer streams, each one is also a showing of
  // it: the page draws what a delivery brings at once. A showing's work on every core stalls an engine
  // whose threads wait for each other, so events come about as often as a reader needs the answer to grow.
  static constexpr Clock::duration EVENT_INTERVAL = std::chrono::milliseconds(200);

  struct Due {
    std::vector<Delivery> now;                // hand these over now, in order
    std::optional<Clock::duration> come_back;  // events wait: flush again after this long
  };
  // Takes what the outbox holds and says what is due at `now`.
  Due flush(Clock::time_point now);
  // The page is gone: what waits for it, here or in the outbox, is dropped; the next page starts afresh.
  void drop();

 private:
  std::deque<Outgoing> held_;
  std::optional<Clock::time_point> last_events_;
};

// The answer channel of the page's call `id`: queues its reply text.
Answer reply_channel(std::uint64_t id);

// The application handle's emit: queues the event when the page listens to it (any thread, never blocks).
void queue_event(const std::string& event, const std::string& compact_payload);

// --- Event subscriptions of the current page --------------------------------------------------------------

// Which events the page listens to; cleared when a new document loads. Its lock is taken alone.
class EventSubscriptionsCell {
 public:
  std::uint64_t listen(const std::string& event);
  void unlisten(std::uint64_t id);
  bool wanted(const std::string& event);
  void clear();

 private:
  std::mutex lock_;
  std::map<std::uint64_t, std::string> by_id_;
  std::uint64_t next_id_ = 1;
};
extern EventSubscriptionsCell EVENT_SUBSCRIPTIONS;

// --- Shell commands ---------------------------------------------------------------------------------------

// Runs on the main thread; answers exactly once, now or later.
using PluginHandler = std::function<void(const Args& args, Answer answer)>;

// The shell's registered commands. Registration happens at start (and by the updater, when it arrives);
// its lock is taken alone and never held while a handler runs (`find` hands out a copy).
class PluginCommandsCell {
 public:
  void add(std::string name, PluginHandler handler);
  // The handler registered under `name`, or an empty one.
  PluginHandler find(std::string_view name) const;
  void clear();

 private:
  mutable std::mutex lock_;
  std::map<std::string, PluginHandler, std::less<>> handlers_;
};
extern PluginCommandsCell PLUGIN_COMMANDS;

// Registers a shell command under its full name ("plugin:updater|check"); false, and nothing registered,
// when the hosting configuration does not grant it.
bool register_plugin_command(const HostingConfig& config, std::string name, PluginHandler handler);

// The event family's `listen` and `unlisten`, which every page needs.
void register_event_commands(const HostingConfig& config);

// Routes one call: a shell command when the name begins with "plugin:", else the dispatcher. A granted
// command that is not registered is refused like one that is not granted.
void route_call(const IpcCall& call, Answer answer);

}  // namespace velmor

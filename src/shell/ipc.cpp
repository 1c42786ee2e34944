/*
 * Carries page calls in, and replies and events out. parse_ipc_message turns a message into an
 * IpcCall; route_call hands it to a plugin handler registered under a granted name, or to
 * invoke_handler, and each handler answers through an Answer. Answers from reply_channel and
 * events from queue_event land in the shared OUTBOX, whose scheduler is called once per batch.
 * DeliveryPacing::flush drains the outbox, keeps replies and events in order, sends replies at
 * once and spaces event scripts by EVENT_INTERVAL. Each shared cell guards its state with its own
 * lock.
 */
#include "shell/ipc.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace velmor {

OutboxCell OUTBOX;
EventSubscriptionsCell EVENT_SUBSCRIPTIONS;
PluginCommandsCell PLUGIN_COMMANDS;

namespace {

constexpr std::string_view PLUGIN_PREFIX = "plugin:";

// Page messages are small; anything beyond this is not ours.
constexpr std::size_t MAX_MESSAGE = 16 * 1024 * 1024;

}  // namespace

// Error texts are codes the page reads: "E_TOO_LARGE" for an oversize message, otherwise
// "E_BRIDGE|" plus a detail. Missing or null args become an empty object, so a handler always
// receives an object.
std::expected<IpcCall, std::string> parse_ipc_message(std::string_view text) {
  // Refusals carry codes: the page shows its own words for them, never the bridge's.
  if (text.size() > MAX_MESSAGE) return std::unexpected("E_TOO_LARGE");
  auto parsed = parse_json(text);
  if (!parsed) return std::unexpected("E_BRIDGE|" + parsed.error());
  if (!parsed->is_object()) return std::unexpected("E_BRIDGE|not an object");
  auto cmd = parsed->find("cmd");
  if (cmd == parsed->end() || !cmd->is_string()) return std::unexpected("E_BRIDGE|no `cmd`");
  IpcCall call{cmd->get<std::string>(), Json::object()};
  auto args = parsed->find("args");
  if (args != parsed->end() && !args->is_null()) {
    if (!args->is_object()) return std::unexpected("E_BRIDGE|`args` is not an object");
    call.args = std::move(*args);
  }
  return call;
}

// Checks the raw text, without parsing, begins exactly with {"frame":"<token>", so token "ab"
// accepts {"frame":"ab","cmd":...} but not {"frame":"abc",...}, nor a message whose "frame" key is
// not first. An empty token never matches.
bool carries_frame_token(std::string_view text, std::string_view token) {
  constexpr std::string_view head = R"({"frame":")";
  if (token.empty() || !text.starts_with(head)) return false;
  text.remove_prefix(head.size());
  if (!text.starts_with(token)) return false;
  text.remove_prefix(token.size());
  return text.starts_with("\",");
}

// A successful payload is spliced in unquoted, so it must already be compact JSON; an error
// payload becomes a JSON string under "err".
std::string ipc_reply(bool ok, const std::string& payload) {
  if (ok) return "{\"ok\":" + payload + "}";
  return to_compact(Json{{"err", payload}});
}

std::string events_script(std::span<const Outgoing> events) {
  std::string script = "window.__velmor&&window.__velmor.deliver([";
  for (const Outgoing& e : events) {
    if (&e != events.data()) script += ',';
    script += '[';
    script += to_compact(Json(e.name));
    script += ',';
    script += e.text;
    script += ']';
  }
  script += "])";
  return script;
}

std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

std::string command_not_allowed(std::string_view name) { return "Command " + std::string(name) + " not allowed"; }

// Replacing the scheduler clears the pending flag, then requests a flush at once if items are
// already waiting.
void OutboxCell::set_flush_scheduler(std::function<void()> schedule) {
  std::function<void()> now;
  {
    std::lock_guard guard(lock_);
    schedule_flush_ = std::move(schedule);
    flush_pending_ = false;
    // What came while no scheduler was set has no flush coming yet.
    if (schedule_flush_ && !items_.empty()) {
      flush_pending_ = true;
      now = schedule_flush_;
    }
  }
  // The scheduler is called only after the lock is released.
  if (now) now();
}

void OutboxCell::push(Outgoing item) {
  std::function<void()> schedule;
  {
    std::lock_guard guard(lock_);
    // Only the first push after a take schedules: flush_pending_ turns true then, so three pushes
    // before the flush call the scheduler once.
    items_.push_back(std::move(item));
    // Without a scheduler nothing is marked pending, so the one set later flushes what waits.
    if (schedule_flush_ && !std::exchange(flush_pending_, true)) schedule = schedule_flush_;
  }
  if (schedule) schedule();
}

std::deque<Outgoing> OutboxCell::take() {
  std::lock_guard guard(lock_);
  // Clearing the flag here lets the next push schedule a fresh flush.
  flush_pending_ = false;
  return std::exchange(items_, {});
}

// Keeps the queue's order and folds each run of consecutive events into one script: event A, event
// B, reply 7, event C give [events(A,B), reply 7, events(C)].
std::vector<Delivery> plan_deliveries(std::deque<Outgoing> items) {
  std::vector<Delivery> deliveries;
  std::vector<Outgoing> run;  // events since the last reply
  auto close_run = [&] {
    if (run.empty()) return;
    deliveries.push_back(Delivery{Delivery::Kind::events, 0, events_script(run)});
    run.clear();
  };
  for (Outgoing& item : items) {
    if (item.kind == Outgoing::Kind::event) {
      run.push_back(std::move(item));
      continue;
    }
    close_run();
    deliveries.push_back(Delivery{Delivery::Kind::reply, item.reply_id, std::move(item.text)});
  }
  close_run();
  return deliveries;
}

DeliveryPacing::Due DeliveryPacing::flush(Clock::time_point now) {
  // Items already held from an earlier call stay in front of the newly taken ones, so order is
  // kept across calls.
  for (Outgoing& item : OUTBOX.take()) held_.push_back(std::move(item));
  // Everything up to the last reply goes now; the events after it wait for their interval.
  std::size_t due = 0;
  // Scans back for the last reply: held [e1, r5, e2] gives due = 2, so e1 and r5 go now and e2
  // waits; events ahead of a reply are never held behind it.
  for (std::size_t i = held_.size(); i > 0; --i)
    if (held_[i - 1].kind == Outgoing::Kind::reply) {
      due = i;
      break;
    }
  // With no earlier event delivery the interval counts as passed, so the first flush sends
  // everything.
  bool interval_passed = !last_events_ || now - *last_events_ >= EVENT_INTERVAL;
  if (interval_passed) due = held_.size();
  Due result;
  if (due > 0) {
    std::deque<Outgoing> now_items(std::make_move_iterator(held_.begin()),
                                   std::make_move_iterator(held_.begin() + static_cast<std::ptrdiff_t>(due)));
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(due));
    bool events = std::any_of(now_items.begin(), now_items.end(),
                              [](const Outgoing& o) { return o.kind == Outgoing::Kind::event; });
    if (events) last_events_ = now;
    result.now = plan_deliveries(std::move(now_items));
  }
  // Items remain held only when the interval has not passed, which requires last_events_ to be
  // set; come_back is the time left until events may go.
  if (!held_.empty()) result.come_back = *last_events_ + EVENT_INTERVAL - now;
  return result;
}

// Discards everything queued or held and forgets the last event time, so the next flush sends at
// once.
void DeliveryPacing::drop() {
  OUTBOX.take();
  held_.clear();
  last_events_.reset();
}

// Each answer is queued as a reply tagged with the call's id and goes out through the outbox like
// events.
Answer reply_channel(std::uint64_t id) {
  return [id](bool ok, const std::string& payload) {
    OUTBOX.push(Outgoing{Outgoing::Kind::reply, id, {}, ipc_reply(ok, payload)});
  };
}

// Events no subscription wants are dropped here and never queued.
void queue_event(const std::string& event, const std::string& compact_payload) {
  if (EVENT_SUBSCRIPTIONS.wanted(event)) OUTBOX.push(Outgoing{Outgoing::Kind::event, 0, event, compact_payload});
}

// Ids come from a counter, so listening twice to one event gives two ids, and unlistening one
// leaves the other active.
std::uint64_t EventSubscriptionsCell::listen(const std::string& event) {
  std::lock_guard guard(lock_);
  std::uint64_t id = next_id_++;
  by_id_.emplace(id, event);
  return id;
}

void EventSubscriptionsCell::unlisten(std::uint64_t id) {
  std::lock_guard guard(lock_);
  by_id_.erase(id);
}

// Linear scan over all subscriptions; true if any one names the event.
bool EventSubscriptionsCell::wanted(const std::string& event) {
  std::lock_guard guard(lock_);
  for (const auto& [id, name] : by_id_)
    if (name == event) return true;
  return false;
}

void EventSubscriptionsCell::clear() {
  std::lock_guard guard(lock_);
  by_id_.clear();
}

// A second add under the same name replaces the earlier handler.
void PluginCommandsCell::add(std::string name, PluginHandler handler) {
  std::lock_guard guard(lock_);
  handlers_[std::move(name)] = std::move(handler);
}

// Returns a copy, so the caller runs the handler without holding the lock; an empty PluginHandler
// means no such command.
PluginHandler PluginCommandsCell::find(std::string_view name) const {
  std::lock_guard guard(lock_);
  auto it = handlers_.find(name);
  return it == handlers_.end() ? PluginHandler{} : it->second;
}

void PluginCommandsCell::clear() {
  std::lock_guard guard(lock_);
  handlers_.clear();
}

// Commands absent from granted_commands are not stored, so route_call later answers "not allowed"
// for them.
bool register_plugin_command(const HostingConfig& config, std::string name, PluginHandler handler) {
  if (!is_granted(config, name)) return false;
  PLUGIN_COMMANDS.add(std::move(name), std::move(handler));
  return true;
}

// listen answers with the new subscription id; unlisten answers null, even for an unknown id.
void register_event_commands(const HostingConfig& config) {
  register_plugin_command(config, "plugin:event|listen", [](const Args& args, Answer answer) {
    auto event = args.get<std::string>("event");
    if (!event) return answer(false, event.error());
    answer(true, to_compact(Json(EVENT_SUBSCRIPTIONS.listen(*event))));
  });
  register_plugin_command(config, "plugin:event|unlisten", [](const Args& args, Answer answer) {
    auto id = args.get<std::uint64_t>("id");
    if (!id) return answer(false, id.error());
    EVENT_SUBSCRIPTIONS.unlisten(*id);
    answer(true, "null");
  });
}

// Calls without the "plugin:" prefix go to invoke_handler, and "not found" is answered when it
// returns false; an unregistered plugin command is answered "not allowed".
void route_call(const IpcCall& call, Answer answer) {
  if (!call.cmd.starts_with(PLUGIN_PREFIX)) {
    if (!invoke_handler(call.cmd, call.args, answer)) answer(false, command_not_found(call.cmd));
    return;
  }
  PluginHandler handler = PLUGIN_COMMANDS.find(call.cmd);
  if (!handler) return answer(false, command_not_allowed(call.cmd));
  // A throwing handler becomes an error answer naming the command, instead of an exception leaving
  // route_call.
  try {
    handler(Args{call.args, call.cmd}, answer);
  } catch (const std::exception& ex) {
    answer(false, call.cmd + " failed: " + ex.what());
  } catch (...) {
    answer(false, call.cmd + " failed");
  }
}

}  // namespace velmor

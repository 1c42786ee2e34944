#include "shell/ipc.hpp"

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

std::expected<IpcCall, std::string> parse_ipc_message(std::string_view text) {
  if (text.size() > MAX_MESSAGE) return std::unexpected("invalid IPC message: too long");
  auto parsed = parse_json(text);
  if (!parsed) return std::unexpected("invalid IPC message: " + parsed.error());
  if (!parsed->is_object()) return std::unexpected("invalid IPC message: not an object");
  auto cmd = parsed->find("cmd");
  if (cmd == parsed->end() || !cmd->is_string()) return std::unexpected("invalid IPC message: no `cmd`");
  IpcCall call{cmd->get<std::string>(), Json::object()};
  auto args = parsed->find("args");
  if (args != parsed->end() && !args->is_null()) {
    if (!args->is_object()) return std::unexpected("invalid IPC message: `args` is not an object");
    call.args = std::move(*args);
  }
  return call;
}

bool carries_frame_token(std::string_view text, std::string_view token) {
  constexpr std::string_view head = R"({"frame":")";
  if (token.empty() || !text.starts_with(head)) return false;
  text.remove_prefix(head.size());
  if (!text.starts_with(token)) return false;
  text.remove_prefix(token.size());
  return text.starts_with("\",");
}

std::string ipc_reply(bool ok, const std::string& payload) {
  if (ok) return "{\"ok\":" + payload + "}";
  return to_compact(Json{{"err", payload}});
}

std::string event_script(std::string_view event, std::string_view compact_payload) {
  return "window.__velmor&&window.__velmor.emit(" + to_compact(Json(std::string(event))) + "," +
         std::string(compact_payload) + ")";
}

std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

std::string command_not_allowed(std::string_view name) { return "Command " + std::string(name) + " not allowed"; }

void OutboxCell::push(Outgoing item) {
  bool schedule = false;
  {
    std::lock_guard guard(lock_);
    items_.push_back(std::move(item));
    schedule = !std::exchange(flush_pending_, true);
  }
  if (schedule && schedule_flush_) schedule_flush_();
}

std::deque<Outgoing> OutboxCell::take() {
  std::lock_guard guard(lock_);
  flush_pending_ = false;
  return std::exchange(items_, {});
}

Answer reply_channel(std::uint64_t id) {
  return [id](bool ok, const std::string& payload) {
    OUTBOX.push(Outgoing{Outgoing::Kind::reply, id, {}, ipc_reply(ok, payload)});
  };
}

void queue_event(const std::string& event, const std::string& compact_payload) {
  if (EVENT_SUBSCRIPTIONS.wanted(event)) OUTBOX.push(Outgoing{Outgoing::Kind::event, 0, event, compact_payload});
}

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

void PluginCommandsCell::add(std::string name, PluginHandler handler) {
  std::lock_guard guard(lock_);
  handlers_[std::move(name)] = std::move(handler);
}

PluginHandler PluginCommandsCell::find(std::string_view name) const {
  std::lock_guard guard(lock_);
  auto it = handlers_.find(name);
  return it == handlers_.end() ? PluginHandler{} : it->second;
}

void PluginCommandsCell::clear() {
  std::lock_guard guard(lock_);
  handlers_.clear();
}

bool register_plugin_command(const HostingConfig& config, std::string name, PluginHandler handler) {
  if (!is_granted(config, name)) return false;
  PLUGIN_COMMANDS.add(std::move(name), std::move(handler));
  return true;
}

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

void route_call(const IpcCall& call, Answer answer) {
  if (!call.cmd.starts_with(PLUGIN_PREFIX)) {
    if (!invoke_handler(call.cmd, call.args, answer)) answer(false, command_not_found(call.cmd));
    return;
  }
  PluginHandler handler = PLUGIN_COMMANDS.find(call.cmd);
  if (!handler) return answer(false, command_not_allowed(call.cmd));
  try {
    handler(Args{call.args, call.cmd}, answer);
  } catch (const std::exception& ex) {
    answer(false, call.cmd + " failed: " + ex.what());
  } catch (...) {
    answer(false, call.cmd + " failed");
  }
}

}  // namespace velmor

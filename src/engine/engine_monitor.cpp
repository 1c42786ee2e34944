// The readiness monitor: polls /health until the engine is ready, reads /props (and from it whether the
// answer is the engine's own; when another program took a port that the application chose, it starts the
// engine again on another one), then watches the process and reports its death with the log lines that
// explain it.
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cinttypes>
#include <cstdio>
#include <thread>

#include "engine/engine_internal.hpp"
#include "engine/engine_state.hpp"
#include "base/http.hpp"

namespace velmor {

namespace {

std::mutex timings_lock;
EngineTimings timings_value;

#ifdef VELMOR_TEST_HOOKS
std::mutex hook_lock;
std::function<void(const std::string&)> engine_write_hook;
#endif

std::string lower(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

bool explains_failure(const std::string& line) {
  std::string l = lower(line);
  for (const char* word : {"error", "failed", "unable", "out of memory", "unknown model architecture"})
    if (l.find(word) != std::string::npos) return true;
  return false;
}

// The monitor's own client: loopback only, no proxy, offline mode does not apply.
HttpClient monitor_client(const EngineTimings& t) {
  HttpClient client = loopback_client();
  client.user_agent.clear();  // libcurl's default (none), not the application's
  client.connect_timeout_ms = t.request_timeout_ms;
  client.header_timeout_ms = t.request_timeout_ms;
  client.total_timeout_ms = t.request_timeout_ms;
  return client;
}

std::string engine_url(std::uint16_t port, const char* path) {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

// Writes the status only while `generation` is still current, checked under the status lock, so a monitor
// of an older engine never overwrites the status of a newer one; then announces the status that stands.
template <class Mutate> void write_status_if_current(std::uint64_t generation, const char* state, Mutate mutate) {
  run_engine_write_hook(state);
  bool written = ENGINE_STATUS.write_if_current(generation, mutate);
  run_engine_write_hook(std::string(state) + (written ? " written" : " skipped"));
  if (written) publish_engine_status();
}

// Stops the monitor's own engine and reports `error` for it, with `log_line` (if any) added to the log. Only
// its own: a load that came during the monitor's last request has retired it, and the newer engine, its log
// and its status stand.
void stop_with_error(std::uint64_t generation, const std::string& model_id, const std::string& error,
                     const std::string& hook, const std::string& log_line = "") {
  run_engine_write_hook(hook);
  std::optional<std::uint64_t> stopped = engine_stop_if_current(generation);
  run_engine_write_hook(hook + (stopped ? " written" : " skipped"));
  if (!stopped) return;
  if (!log_line.empty()) ENGINE_LOG.append(log_line);
  write_status_if_current(*stopped, "error", [&](EngineStatus& s) {
    s.state = "error";
    s.model = model_id;
    s.error = error;
  });
}

// The engine exited: "error", with what explains it. One that never became ready failed to start: the lines
// that explain that, else its exit. One that was ready stopped, and its lines rarely tell why (a kill by the
// system's out-of-memory killer writes none): "E_ENGINE_EXITED|<its exit>|<the lines>".
void exit_step(std::uint64_t generation, const ExitStatus& status, const EngineTimings& t, bool was_ready) {
  std::string text = exit_text(status);
  std::this_thread::sleep_for(t.exit_grace);  // lets the readers take the last lines
  std::string detail = failure_detail(ENGINE_LOG.lines());
  ENGINE.reap_if_current(generation);
  std::string error = detail.empty() ? text : detail;
  if (was_ready) error = "E_ENGINE_EXITED|" + text + (detail.empty() ? "" : "|" + detail);
  write_status_if_current(generation, "error", [&](EngineStatus& s) {
    s.state = "error";
    s.error = error;
  });
}

// Stops the engine of `target` and starts it again on a newly chosen port, as a new start of the same model,
// only while its generation is current: a stop or a load that came meanwhile has retired it, and nothing
// starts. The status stays "loading" until the new engine's "loading" replaces it; a port, a spawn or
// output readers that fail end the start in "error". Answers the new engine, for this monitor to watch.
std::optional<EngineMonitorTarget> restart_on_new_port(const EngineMonitorTarget& target, const std::string& seen) {
  const EngineLaunch& old = target.launch;
  run_engine_write_hook("restart");
  std::optional<std::uint64_t> generation = ENGINE.restart_if_current(target.generation, old.model_id, old.variant);
  run_engine_write_hook(generation ? "restart written" : "restart skipped");
  if (!generation) return std::nullopt;
  ENGINE_LOG.clear();
  ENGINE_LOG.append(seen + "; the engine starts again on another port");
  auto launched = [&]() -> std::expected<std::optional<EngineMonitorTarget>, std::string> {
    auto port = choose_engine_port(false, 0);
    if (!port) return std::unexpected(port.error());
    EngineLaunch launch = old;
    launch.port = *port;
    return launch_engine(launch, *generation);
  }();
  if (!launched) {
    ENGINE.abandon_start(*generation);
    write_status_if_current(*generation, "error", [&](EngineStatus& s) {
      s.state = "error";
      s.error = launched.error();
    });
    return std::nullopt;
  }
  if (*launched) (*launched)->restarted = true;
  return *launched;
}

// Another program holds the engine's port (`seen` says how the monitor met it): it bound the port after the
// start chose it, and the engine, unable to bind, exits. A port that the application chose (the local API
// off) is chosen anew, once. Otherwise the start fails with the port in use: "E_PORT" for the API's port,
// which the user chose and can change; "E_ENGINE_PORT" for one that the application chose, which a new load
// chooses again.
std::optional<EngineMonitorTarget> another_program_holds_the_port(const EngineMonitorTarget& target,
                                                                  const std::string& seen) {
  const bool api = target.launch.settings.apiServer;
  const std::string port = std::to_string(target.launch.port);
  if (!api && !target.restarted) return restart_on_new_port(target, seen);
  stop_with_error(target.generation, target.launch.model_id, (api ? "E_PORT|" : "E_ENGINE_PORT|") + port,
                  "foreign", seen + "; the engine is stopped");
  return std::nullopt;
}

// The engine exited before it was ready. Where something else now listens on a port that the application
// chose, the engine could not bind it: the race above, met before the other program answered a request.
std::optional<EngineMonitorTarget> exited_while_loading(const EngineMonitorTarget& target, const ExitStatus& status,
                                                        const EngineTimings& t) {
  const std::uint16_t port = target.launch.port;
  if (!target.launch.settings.apiServer && loopback_listener(port))
    return another_program_holds_the_port(target, "another program listens on 127.0.0.1:" + std::to_string(port));
  exit_step(target.generation, status, t, false);
  return std::nullopt;
}

// What a turn of the monitor leads to.
struct Turn {
  bool watching = false;                    // the engine is still the monitor's to watch
  std::optional<EngineMonitorTarget> next;  // the engine started in its place
};

// /health answered 200: reports "ready" with what /props tells, but only for the monitor's own engine. /props
// names the model file the server runs (`model_path`, which llama-server reports), so a different one is
// another program on the port. Without the field, the answer counts as the engine's while the engine still
// runs; once it has exited, its exit is reported.
Turn ready_step(const EngineMonitorTarget& target, const EngineTimings& t) {
  PropsInfo props;
  HttpRequest request;
  request.url = engine_url(target.launch.port, "/props");
  if (target.key) request.headers.emplace_back("Authorization", "Bearer " + *target.key);
  auto answer = http_request(monitor_client(t), request);
  if (answer && answer->status == 200) props = parse_props(answer->body);
  if (props.model_path && *props.model_path != target.launch.model_path) {
    const std::string seen = "another program answers on 127.0.0.1:" + std::to_string(target.launch.port) +
                             " (it runs " + *props.model_path + ")";
    return {false, another_program_holds_the_port(target, seen)};
  }
  auto engine = ENGINE.check(target.generation);
  if (!engine.current) return {};
  if (engine.exited) return {false, exited_while_loading(target, *engine.exited, t)};
  write_status_if_current(target.generation, "ready", [&](EngineStatus& s) {
    s.state = "ready";
    s.vision = props.vision;
    s.ctx = props.ctx;
    s.progress = 1.0f;
  });
  return {true, std::nullopt};
}

// Watches one engine until it is retired, exits or fails; answers the engine started in its place, if any.
std::optional<EngineMonitorTarget> watch_engine(const EngineMonitorTarget& target, const EngineTimings& t) {
  const std::uint64_t generation = target.generation;
  const auto started = std::chrono::steady_clock::now();
  const HttpClient health_client = monitor_client(t);
  HttpRequest health;
  health.url = engine_url(target.launch.port, "/health");
  bool reported_ready = false;
  for (;;) {
    std::this_thread::sleep_for(reported_ready ? t.poll_ready : t.poll_loading);
    if (ENGINE_GENERATION.load() != generation) return std::nullopt;
    auto engine = ENGINE.check(generation);
    if (!engine.current) {
      // A backstop no path reaches today: every way to drop the process (a stop, a start) also advances the
      // generation, and the monitor's own reap ends it. Were the process gone while its generation is still
      // current, nothing else would correct a "loading" or "ready".
      if (ENGINE_GENERATION.load() == generation)
        write_status_if_current(generation, "stopped", [](EngineStatus& s) { s = stopped_status(); });
      return std::nullopt;
    }
    if (engine.exited) {
      if (!reported_ready) return exited_while_loading(target, *engine.exited, t);
      exit_step(generation, *engine.exited, t, true);
      return std::nullopt;
    }
    if (reported_ready) continue;
    auto answer = http_request(health_client, health);
    if (answer && answer->status == 200) {
      Turn turn = ready_step(target, t);
      if (!turn.watching) return std::move(turn.next);
      reported_ready = true;
      continue;
    }
    if (std::chrono::steady_clock::now() - started > t.ready_timeout) {
      stop_with_error(generation, target.launch.model_id, "E_TIMEOUT", "time-out");
      return std::nullopt;
    }
  }
}

// The monitor's thread forks the engine that a restart starts, so it watches that one too, to its end.
void engine_monitor(EngineMonitorTarget target) {
  const EngineTimings t = engine_timings();
  for (std::optional<EngineMonitorTarget> next = std::move(target); next;) next = watch_engine(*next, t);
}

}  // namespace

EngineTimings engine_timings() {
  std::lock_guard guard(timings_lock);
  return timings_value;
}

void set_engine_timings(const EngineTimings& timings) {
  std::lock_guard guard(timings_lock);
  timings_value = timings;
}

PropsInfo parse_props(std::string_view body) {
  PropsInfo info;
  auto json = parse_json(body);
  if (!json || !json->is_object()) return info;
  if (auto m = json->find("modalities"); m != json->end() && m->is_object()) {
    if (auto v = m->find("vision"); v != m->end() && v->is_boolean()) info.vision = v->get<bool>();
  }
  if (auto p = json->find("model_path"); p != json->end() && p->is_string()) info.model_path = p->get<std::string>();
  if (auto g = json->find("default_generation_settings"); g != json->end() && g->is_object()) {
    // Non-negative integers parse as unsigned; a negative or fractional n_ctx reads as unknown.
    if (auto n = g->find("n_ctx"); n != g->end() && n->is_number_unsigned())
      info.ctx = static_cast<std::uint32_t>(n->get<std::uint64_t>() & 0xffffffffu);
  }
  return info;
}

std::string exit_text(const ExitStatus& status) {
  if (status.signaled) return "signal: " + std::to_string(status.code);
  auto code = static_cast<std::int32_t>(status.code);
  if (code < 0) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%" PRIx32, static_cast<std::uint32_t>(code));
    return std::string("exit code: ") + hex;
  }
  return "exit code: " + std::to_string(code);
}

std::string failure_detail(const std::vector<std::string>& log) {
  std::vector<const std::string*> chosen;
  for (auto it = log.rbegin(); it != log.rend() && chosen.size() < 4; ++it)
    if (explains_failure(*it)) chosen.push_back(&*it);
  if (chosen.empty()) {
    for (auto it = log.rbegin(); it != log.rend() && chosen.size() < 4; ++it) chosen.push_back(&*it);
  }
  std::string joined;
  for (std::size_t i = chosen.size(); i-- > 0;) {
    joined += *chosen[i];
    if (i > 0) joined += '\n';
  }
  return joined;
}

std::expected<void, std::string> start_engine_monitor(EngineMonitorTarget target) {
  return start_engine_thread(EngineThread::monitor,
                             [target = std::move(target)]() mutable { engine_monitor(std::move(target)); });
}

#ifdef VELMOR_TEST_HOOKS
void set_engine_write_hook(std::function<void(const std::string& state)> hook) {
  std::lock_guard guard(hook_lock);
  engine_write_hook = std::move(hook);
}

void run_engine_write_hook(const std::string& state) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard guard(hook_lock);
    hook = engine_write_hook;
  }
  if (hook) hook(state);
}
#endif

}  // namespace velmor

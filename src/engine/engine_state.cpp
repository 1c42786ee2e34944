#include "engine/engine_state.hpp"

#include "engine/engine_internal.hpp"
#include "base/app_handle.hpp"

namespace velmor {

EngineCell& ENGINE = *new EngineCell;
EngineStatusCell& ENGINE_STATUS = *new EngineStatusCell;
EngineLogCell& ENGINE_LOG = *new EngineLogCell;
std::atomic<std::uint64_t> ENGINE_GENERATION{0};

EngineStatus stopped_status() {
  EngineStatus s;
  s.state = "stopped";
  return s;
}

EngineStatus engine_status_snapshot() {
  EngineStatus copy;
  {
    std::lock_guard guard(ENGINE_STATUS.lock);
    copy = ENGINE_STATUS.status;
  }
  if (copy.state.empty()) copy.state = "stopped";
  return copy;
}

void emit_engine_status(const EngineStatus& status) { emit_event("engine", to_json_value(status)); }

std::uint64_t engine_stop_generation() {
  std::uint64_t generation = ENGINE_GENERATION.fetch_add(1) + 1;
  {
    std::lock_guard guard(ENGINE.lock);
    std::optional<EngineProc> proc = std::move(ENGINE.proc);
    ENGINE.proc.reset();
    if (proc) {
      proc->process.kill_now();
      proc->process.wait();
    }
  }
  // A load on another thread may have begun a newer generation meanwhile: its status stands.
#ifdef VELMOR_TEST_HOOKS
  run_monitor_write_hook("stopped");
#endif
  bool written = false;
  {
    std::lock_guard guard(ENGINE_STATUS.lock);
    if (ENGINE_GENERATION.load() == generation) {
      ENGINE_STATUS.status = stopped_status();
      written = true;
    }
  }
#ifdef VELMOR_TEST_HOOKS
  run_monitor_write_hook(written ? "stopped written" : "stopped skipped");
#else
  (void)written;
#endif
  return generation;
}

void engine_stop() { engine_stop_generation(); }

std::optional<std::string> engine_key() {
  std::lock_guard guard(ENGINE.lock);
  if (ENGINE.proc) return ENGINE.proc->key;
  return std::nullopt;
}

void append_engine_log(std::string line) {
  std::lock_guard guard(ENGINE_LOG.lock);
  if (ENGINE_LOG.lines.size() >= ENGINE_LOG_LINES) ENGINE_LOG.lines.pop_front();
  ENGINE_LOG.lines.push_back(std::move(line));
}

std::vector<std::string> engine_log_lines() {
  std::lock_guard guard(ENGINE_LOG.lock);
  return {ENGINE_LOG.lines.begin(), ENGINE_LOG.lines.end()};
}

#ifdef VELMOR_TEST_HOOKS
void set_engine_for_tests(std::uint16_t port, std::optional<std::string> key, std::string model,
                          std::string variant) {
  engine_stop();
  std::uint64_t generation = ENGINE_GENERATION.fetch_add(1) + 1;
  {
    std::lock_guard guard(ENGINE.lock);
    EngineProc proc;
    proc.model = model;
    proc.variant = variant;
    proc.key = std::move(key);
    proc.generation = generation;
    ENGINE.proc = std::move(proc);
  }
  std::lock_guard guard(ENGINE_STATUS.lock);
  EngineStatus& s = ENGINE_STATUS.status;
  s = EngineStatus{};
  s.state = "ready";
  s.model = std::move(model);
  s.variant = std::move(variant);
  s.port = port;
  s.progress = 1.0f;
}
#endif

}  // namespace velmor

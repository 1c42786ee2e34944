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

std::optional<std::string> EngineCell::model() const {
  std::lock_guard guard(lock_);
  if (proc_) return proc_->model;
  return std::nullopt;
}

std::optional<std::string> EngineCell::variant() const {
  std::lock_guard guard(lock_);
  if (proc_) return proc_->variant;
  return std::nullopt;
}

std::optional<std::string> EngineCell::key() const {
  std::lock_guard guard(lock_);
  if (proc_) return proc_->key;
  return std::nullopt;
}

bool EngineCell::start_if_current(EngineProc proc) {
  {
    std::lock_guard guard(lock_);
    if (ENGINE_GENERATION.load() == proc.generation) {
      proc_ = std::move(proc);
      return true;
    }
  }
  proc.process.kill_now();
  proc.process.wait();
  return false;
}

void EngineCell::stop_and_reap(std::optional<std::uint64_t> generation) {
  std::lock_guard guard(lock_);
  if (!proc_ || (generation && proc_->generation != *generation)) return;
  std::optional<EngineProc> proc = std::move(proc_);
  proc_.reset();
  proc->process.kill_now();
  proc->process.wait();
}

EngineCell::Check EngineCell::check(std::uint64_t generation) {
  std::lock_guard guard(lock_);
  if (!proc_ || proc_->generation != generation) return {};
  return {true, proc_->process.has_exited()};
}

void EngineCell::reap_if_current(std::uint64_t generation) {
  std::lock_guard guard(lock_);
  if (!proc_ || proc_->generation != generation) return;
  std::optional<EngineProc> gone = std::move(proc_);
  proc_.reset();
  gone->process.wait();
}

EngineStatus EngineStatusCell::copy() const {
  std::lock_guard guard(lock_);
  return status_;
}

void EngineStatusCell::set(EngineStatus status) {
  std::lock_guard guard(lock_);
  status_ = std::move(status);
}

void EngineLogCell::append(std::string line) {
  std::lock_guard guard(lock_);
  if (lines_.size() >= ENGINE_LOG_LINES) lines_.pop_front();
  lines_.push_back(std::move(line));
}

void EngineLogCell::clear() {
  std::lock_guard guard(lock_);
  lines_.clear();
}

std::vector<std::string> EngineLogCell::lines() const {
  std::lock_guard guard(lock_);
  return {lines_.begin(), lines_.end()};
}

EngineStatus engine_status_snapshot() {
  EngineStatus copy = ENGINE_STATUS.copy();
  if (copy.state.empty()) copy.state = "stopped";
  return copy;
}

void emit_engine_status(const EngineStatus& status) { emit_event("engine", to_json_value(status)); }

namespace {

// The status write of a stop that produced `generation`. A load on another thread may have begun a newer
// generation meanwhile: its status stands.
void write_stopped(std::uint64_t generation) {
  run_engine_write_hook("stopped");
  bool written =
      ENGINE_STATUS.write_if_current(generation, [](EngineStatus& s) { s = stopped_status(); }).has_value();
  run_engine_write_hook(written ? "stopped written" : "stopped skipped");
}

}  // namespace

void engine_stop() {
  std::uint64_t generation = ENGINE_GENERATION.fetch_add(1) + 1;
  ENGINE.stop_and_reap();
  write_stopped(generation);
}

std::optional<std::uint64_t> engine_stop_if_current(std::uint64_t generation) {
  std::uint64_t expected = generation;
  if (!ENGINE_GENERATION.compare_exchange_strong(expected, generation + 1)) return std::nullopt;
  // A start may follow at once and record a newer engine before this takes the lock: that one stays.
  ENGINE.stop_and_reap(generation);
  write_stopped(generation + 1);
  return generation + 1;
}

std::optional<std::string> engine_key() { return ENGINE.key(); }

#ifdef VELMOR_TEST_HOOKS
void set_engine_for_tests(std::uint16_t port, std::optional<std::string> key, std::string model,
                          std::string variant) {
  engine_stop();
  std::uint64_t generation = ENGINE_GENERATION.fetch_add(1) + 1;
  EngineProc proc;
  proc.model = model;
  proc.variant = variant;
  proc.key = std::move(key);
  proc.generation = generation;
  ENGINE.start_if_current(std::move(proc));
  EngineStatus s;
  s.state = "ready";
  s.model = std::move(model);
  s.variant = std::move(variant);
  s.port = port;
  s.progress = 1.0f;
  ENGINE_STATUS.set(std::move(s));
}

int EngineCell::pid_for_tests() const {
  std::lock_guard guard(lock_);
  return proc_ ? proc_->process.pid : -1;
}
#endif

}  // namespace velmor

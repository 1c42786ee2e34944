/*
 * Holds the engine's shared state in three cells that are made once and never freed, plus a
 * generation counter that every start, restart and stop moves on under ENGINE's lock. A start
 * takes a generation and stays pending until its process is recorded. A stop advances the counter,
 * drops the pending start, kills and reaps the process and keeps its end in a short history that
 * engine_end reads. Status writes tied to a generation land only while the counter still equals
 * it, and the stop helpers here write "stopped" that way, leaving the announcement to
 * publish_engine_status.
 */
#include "engine/engine_state.hpp"

#include <thread>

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

// Each of ENGINE's locking methods goes through here rather than locking lock_ directly, so
// waiters_ can count the threads waiting for it.
std::unique_lock<std::mutex> EngineCell::hold() const { return waiters_.take<std::unique_lock<std::mutex>>(lock_); }

std::optional<std::string> EngineCell::key() const {
  auto guard = hold();
  if (proc_) return proc_->key;
  return std::nullopt;
}

std::uint64_t EngineCell::begin_start(std::string model, std::string variant) {
  auto guard = hold();
  // fetch_add answers the old value, so +1 is the value now stored: from 5 the start takes 6 and
  // the counter reads 6.
  std::uint64_t generation = ENGINE_GENERATION.fetch_add(1) + 1;
  pending_ = Pending{generation, std::move(model), std::move(variant)};
  return generation;
}

bool EngineCell::start_if_current(EngineProc proc) {
  {
    auto guard = hold();
    // Only the start that is still pending may record its process; a stop since begin_start has
    // reset pending_, or a newer begin_start has replaced it.
    if (pending_ && pending_->generation == proc.generation) {
      pending_.reset();
      proc_ = std::move(proc);
      return true;
    }
  }
  // The kill and wait run after the guard's scope has closed, so an overtaken start never holds
  // the lock while its process dies.
  proc.process.kill_now();
  proc.process.wait();
  return false;
}

void EngineCell::abandon_start(std::uint64_t generation) {
  auto guard = hold();
  // Matching the generation keeps an older failure from dropping a newer pending start begun on
  // another thread.
  if (pending_ && pending_->generation == generation) pending_.reset();
}

std::optional<std::uint64_t> EngineCell::restart_if_current(std::uint64_t generation, std::string model,
                                                            std::string variant) {
  auto guard = hold();
  // Compared with the counter, not with proc_: any start or stop since has moved it on, so a stale
  // monitor cannot restart.
  if (ENGINE_GENERATION.load() != generation) return std::nullopt;
  stop_locked(EngineEnd::replaced);
  // stop_locked has already taken one value, so this takes a second: from 6 the stop makes 7 and
  // the restart's start takes 8.
  std::uint64_t next = ENGINE_GENERATION.fetch_add(1) + 1;
  pending_ = Pending{next, std::move(model), std::move(variant)};
  return next;
}

void EngineCell::record_end(std::uint64_t generation, EngineEnd why) {
  // Only the last eight ends are kept; a ninth pushes out the oldest, and end_of then answers none
  // for it.
  constexpr std::size_t kept = 8;
  if (ended_.size() >= kept) ended_.pop_front();
  ended_.push_back({generation, why});
}

std::uint64_t EngineCell::stop_locked(EngineEnd why) {
  // Either may be set, so each is recorded under its own generation.
  if (pending_) record_end(pending_->generation, why);
  if (proc_) record_end(proc_->generation, why);
  // The counter moves on before the kill, under the lock, so write_if_current for the old
  // generation fails from here on.
  std::uint64_t generation = ENGINE_GENERATION.fetch_add(1) + 1;
  pending_.reset();
  run_engine_write_hook("stop bumped");
  // Moving out of an optional leaves it engaged with a moved-from value, hence the explicit reset.
  std::optional<EngineProc> proc = std::move(proc_);
  proc_.reset();
  if (proc) {
    proc->process.kill_now();
    proc->process.wait();
  }
  return generation;
}

std::uint64_t EngineCell::stop(EngineEnd why) {
  auto guard = hold();
  return stop_locked(why);
}

std::optional<std::uint64_t> EngineCell::stop_if(
    const std::function<bool(const std::string& model, const std::string& variant)>& match, EngineEnd why) {
  auto guard = hold();
  // A pending start counts as running, so a removal cannot miss a load that has its generation but
  // no process yet.
  bool matches =
      (proc_ && match(proc_->model, proc_->variant)) || (pending_ && match(pending_->model, pending_->variant));
  if (!matches) return std::nullopt;
  return stop_locked(why);
}

std::optional<std::uint64_t> EngineCell::stop_if_current(std::uint64_t generation, EngineEnd why) {
  auto guard = hold();
  if (ENGINE_GENERATION.load() != generation) return std::nullopt;
  return stop_locked(why);
}

EngineCell::Check EngineCell::check(std::uint64_t generation) {
  auto guard = hold();
  // A default Check (not current, no exit) covers both no engine and another generation's engine.
  if (!proc_ || proc_->generation != generation) return {};
  return {true, proc_->process.has_exited()};
}

void EngineCell::reap_if_current(std::uint64_t generation) {
  auto guard = hold();
  // Another generation, or none, means a stop has already reaped this engine.
  if (!proc_ || proc_->generation != generation) return;
  std::optional<EngineProc> gone = std::move(proc_);
  proc_.reset();
  gone->process.wait();
  record_end(generation, EngineEnd::exited);
}

EngineEnd EngineCell::end_of(std::uint64_t generation) {
  auto guard = hold();
  // An exited but unreaped process already reads as exited here.
  if (proc_ && proc_->generation == generation)
    return proc_->process.has_exited() ? EngineEnd::exited : EngineEnd::none;
  // Searched newest first.
  for (auto it = ended_.rbegin(); it != ended_.rend(); ++it)
    if (it->generation == generation) return it->why;
  return EngineEnd::none;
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

void EngineStatusCell::publish() const {
  // Holding publish_lock_ across both the copy and the emit keeps two publishers from emitting
  // their copies in the reverse order of taking them.
  std::lock_guard order(publish_lock_);
  EngineStatus status = copy();
  if (status.state.empty()) status.state = "stopped";
  emit_event("engine", to_json_value(status));
}

void publish_engine_status() { ENGINE_STATUS.publish(); }

namespace {

// The status write of a stop that produced `generation`; true when it replaced a status other than "stopped".
// A load on another thread may have begun a newer generation meanwhile: its status stands.
bool write_stopped(std::uint64_t generation) {
  run_engine_write_hook("stopped");
  bool changed = false;
  bool written = ENGINE_STATUS.write_if_current(generation, [&](EngineStatus& s) {
    // False for "" and for "stopped", so a second stop reports no change; also false when a newer
    // generation skipped the write.
    changed = !s.state.empty() && s.state != "stopped";
    s = stopped_status();
  });
  run_engine_write_hook(written ? "stopped written" : "stopped skipped");
  return changed;
}

}  // namespace

bool engine_stop(EngineEnd why) { return write_stopped(ENGINE.stop(why)); }

void engine_unload() {
  // Its answer is ignored: the unload announces in every case.
  engine_stop();
  publish_engine_status();
}

bool engine_stop_for_model(const std::string& model) {
  auto stopped =
      ENGINE.stop_if([&](const std::string& m, const std::string&) { return m == model; }, EngineEnd::removed);
  // The answer tells whether a stop happened, not whether the status changed.
  if (stopped) write_stopped(*stopped);
  return stopped.has_value();
}

bool engine_stop_for_variant(std::string_view variant) {
  auto stopped =
      ENGINE.stop_if([&](const std::string&, const std::string& v) { return v == variant; }, EngineEnd::unloaded);
  if (stopped) write_stopped(*stopped);
  return stopped.has_value();
}

std::optional<std::uint64_t> engine_stop_if_current(std::uint64_t generation) {
  auto stopped = ENGINE.stop_if_current(generation, EngineEnd::unloaded);
  if (stopped) write_stopped(*stopped);
  return stopped;
}

std::optional<std::string> engine_key() { return ENGINE.key(); }

EngineEnd engine_end(std::uint64_t generation, std::chrono::milliseconds patience) {
  const auto give_up = std::chrono::steady_clock::now() + patience;
  for (;;) {
    EngineEnd end = ENGINE.end_of(generation);
    if (end != EngineEnd::none) return end;
    run_engine_write_hook("end read");
    // A stop may have come between the two reads: it records the end and moves the generation on in one step
    // under the lock, so once the change is seen the end is there to be read.
    if (ENGINE_GENERATION.load() != generation) return ENGINE.end_of(generation);
    // Past the deadline the last answer, none, is returned.
    if (std::chrono::steady_clock::now() >= give_up) return end;
    // With the default second of patience this is about a hundred reads.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

#ifdef VELMOR_TEST_HOOKS
void set_engine_for_tests(std::uint16_t port, std::optional<std::string> key, std::string model,
                          std::string variant, std::uint32_t ctx) {
  // The fake engine goes through begin_start and start_if_current like a real one, so stops and
  // engine_key treat it the same way.
  engine_stop();
  std::uint64_t generation = ENGINE.begin_start(model, variant);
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
  s.ctx = ctx;
  s.progress = 1.0f;
  // Set directly, without the generation check that start and monitor writes go through.
  ENGINE_STATUS.set(std::move(s));
}

int EngineCell::pid_for_tests() const {
  auto guard = hold();
  return proc_ ? proc_->process.pid : -1;
}
#endif

}  // namespace velmor

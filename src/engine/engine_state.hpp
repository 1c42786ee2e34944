// The engine's shared state: the running process (`ENGINE`), the status shown to the user (`ENGINE_STATUS`),
// the newest output lines (`ENGINE_LOG`) and the generation counter (`ENGINE_GENERATION`).
//
// Lock rules (each cell's lock is private to it; its methods are the only way in):
// - No method of one cell calls another cell, so no code holds two of their locks at once.
// - `ENGINE_GENERATION` changes only under `ENGINE`'s lock: a start takes the next value and records itself
//   as pending (`ENGINE.begin_start`), and a stop advances it in the same step in which it kills and reaps the
//   process (`ENGINE.stop`, `stop_if`, `stop_if_current`). A monitor that starts its engine again on another
//   port does both in one step, only while its own generation is current (`ENGINE.restart_if_current`). A
//   stop decided on the running model or variant decides under that lock too, and a start that has taken its
//   generation counts as running it. A stop that comes first thus retires the start: its process is not
//   recorded (`start_if_current` kills it).
// - An engine process dies with the thread that forked it (its parent-death signal). A load forks on the main
//   thread; a monitor's restart forks on the monitor's thread, which then watches that engine and ends only
//   once a stop or a start has retired it, or it has exited.
// - The stops hold `ENGINE`'s lock while they kill the process and wait for it without a time limit, and
//   `reap_if_current` holds it while it reaps a process that has already exited. `check` and `end_of` ask the
//   process without waiting; every other method only copies or sets a field. (A start that a stop overtook kills and
//   reaps its own process after it has let go of the lock.)
// - Status writes that belong to a start or a monitor happen only while the counter equals their generation,
//   checked under `ENGINE_STATUS`'s lock (`write_if_current`). A stop or start may still follow such a write
//   at once: the write stands until that one writes its own.
// - Every status write is announced afterwards with `publish_engine_status`, by the writer or by the command
//   that stopped (a load announces its own stop with its outcome; the exit's stop is announced to nobody).
//   It copies the status that stands and emits it while holding a publish lock of its own: the copies are
//   emitted in the order they were taken, so the last event is the last status. That lock is taken only
//   around the copy and the emit, and never while another lock is held. Under it the status's own lock is
//   taken for the copy, and the emit takes the short locks of the application handle and the event queue
//   (emitting queues and never waits for the page).
//
// Test-only (VELMOR_TEST_HOOKS): `EngineCell::pid_for_tests`, `EngineCell::waiting_for_tests` and
// `set_engine_for_tests` below.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/record.hpp"
#include "base/waiter_count.hpp"
#include "platform/child_process.hpp"

namespace velmor {

struct EngineStatus {
  static constexpr const char* record_name = "EngineStatus";
  std::string state;  // "stopped", "loading", "ready", "error" ("" before the first start reads "stopped")
  std::string model;
  std::string variant;
  std::uint16_t port = 0;
  bool vision = false;
  std::uint32_t ctx = 0;
  std::optional<std::string> error;
  float progress = 0.0f;
  bool api = false;
};

template <class V> void describe(EngineStatus& r, V& v) {
  v("state", r.state, Req);
  v("model", r.model, Req);
  v("variant", r.variant, Req);
  v("port", r.port, Req);
  v("vision", r.vision, Req);
  v("ctx", r.ctx, Req);
  v("error", r.error, Req);
  v("progress", r.progress, Req);
  v("api", r.api, Req);
}

// How the engine of one generation ended, as a reader of its answers learns it.
enum class EngineEnd {
  none,      // not known to have ended: it still runs, or its generation is unknown
  exited,    // it ended by itself (a crash, the system's out-of-memory killer)
  replaced,  // a load stopped it to start a model
  unloaded,  // an unload, or a stop of the application's own (a variant's removal, the updater, the exit)
  removed,   // its model was removed
};

// The running engine. `process` is empty (pid -1) only for the test seam below.
struct EngineProc {
  ChildProcess process;
  std::string model;
  std::string variant;
  std::optional<std::string> key;  // the API key the engine was given, absent when none
  std::uint64_t generation = 0;
};

class EngineCell {
 public:
  // The running engine's API key; nothing when none runs or it has none.
  std::optional<std::string> key() const;

  // Takes the next generation for a start of `model` on `variant` and records the start as pending: a stop
  // of that model or variant counts it as running from here on.
  std::uint64_t begin_start(std::string model, std::string variant);
  // Records `proc` as the running engine while its start is still pending. False when a stop came first: the
  // process is then killed and reaped.
  bool start_if_current(EngineProc proc);
  // Forgets the pending start of `generation` (its process could not be made).
  void abandon_start(std::uint64_t generation);
  // While `generation` is current: stops its engine as `stop` does and takes the next generation for a start
  // of `model` on `variant`, pending as `begin_start` records it, all in one step. Answers the new generation;
  // nothing when a stop or a start has retired `generation`.
  std::optional<std::uint64_t> restart_if_current(std::uint64_t generation, std::string model, std::string variant);

  // Each stop advances the generation, drops a pending start and kills and reaps the running engine, in one
  // step under the lock, records `why` as the end of the engine it stopped, and answers the generation it
  // made. `stop_if` does so only when the running or the pending engine matches (its model, its variant);
  // `stop_if_current` only while `generation` is current.
  std::uint64_t stop(EngineEnd why);
  std::optional<std::uint64_t> stop_if(
      const std::function<bool(const std::string& model, const std::string& variant)>& match, EngineEnd why);
  std::optional<std::uint64_t> stop_if_current(std::uint64_t generation, EngineEnd why);

  struct Check {
    bool current = false;              // the engine of that generation still runs
    std::optional<ExitStatus> exited;  // it has exited (not yet reaped)
  };
  // How the engine of `generation` fares, without waiting.
  Check check(std::uint64_t generation);
  // Reaps the engine of `generation` after its exit, recording it as exited; nothing when another one runs.
  void reap_if_current(std::uint64_t generation);
  // How the engine of `generation` ended, without waiting: `exited` as soon as its process has, even before
  // its monitor reaps it.
  EngineEnd end_of(std::uint64_t generation);

#ifdef VELMOR_TEST_HOOKS
  // The running engine's process id, -1 when none runs.
  int pid_for_tests() const;
  // How many threads wait for the lock now.
  int waiting_for_tests() const { return waiters_.waiting(); }
#endif

 private:
  struct Pending {
    std::uint64_t generation = 0;
    std::string model;
    std::string variant;
  };
  std::unique_lock<std::mutex> hold() const;
  struct Ended {
    std::uint64_t generation = 0;
    EngineEnd why = EngineEnd::none;
  };
  // The stop's step, with the lock held.
  std::uint64_t stop_locked(EngineEnd why);
  void record_end(std::uint64_t generation, EngineEnd why);

  mutable std::mutex lock_;
  mutable WaiterCount waiters_;
  std::optional<EngineProc> proc_;
  std::optional<Pending> pending_;  // a start that has its generation but no process yet
  std::deque<Ended> ended_;         // the latest ends, newest last: a reader asks soon after its engine ended
};
// The engine state objects live for the whole process (never destroyed, so detached readers and monitors
// can touch them until the very end).
extern EngineCell& ENGINE;

// Read anywhere; changed only by ENGINE's methods, under its lock.
extern std::atomic<std::uint64_t> ENGINE_GENERATION;

class EngineStatusCell {
 public:
  EngineStatus copy() const;
  void set(EngineStatus status);
  // Runs `mutate` on the status only while ENGINE_GENERATION equals `generation`, both under the lock; true
  // when it ran. `mutate` only changes the status.
  template <class Mutate> bool write_if_current(std::uint64_t generation, Mutate&& mutate) {
    std::lock_guard guard(lock_);
    if (ENGINE_GENERATION.load() != generation) return false;
    mutate(status_);
    return true;
  }
  // Emits a copy of the status that stands, in the order of the copies (see the lock rules above).
  void publish() const;

 private:
  mutable std::mutex publish_lock_;  // taken before lock_, only around the copy and the emit
  mutable std::mutex lock_;
  mutable WaiterCount waiters_;
  EngineStatus status_;
};
extern EngineStatusCell& ENGINE_STATUS;

inline constexpr std::size_t ENGINE_LOG_LINES = 400;

class EngineLogCell {
 public:
  // Appends one output line, dropping the oldest beyond ENGINE_LOG_LINES.
  void append(std::string line);
  void clear();
  // Oldest first.
  std::vector<std::string> lines() const;

 private:
  mutable std::mutex lock_;
  mutable WaiterCount waiters_;
  std::deque<std::string> lines_;  // at most ENGINE_LOG_LINES
};
extern EngineLogCell& ENGINE_LOG;

// A copy of the status; an empty state reads "stopped".
EngineStatus engine_status_snapshot();

// Emits the event "engine" with the status that stands (see the lock rules above).
void publish_engine_status();

// A model resolved for loading.
struct ModelToLoad {
  std::string id;
  std::string path;
  std::optional<std::string> projector;  // used only while the file exists
  // Asked again once the start is pending, when a removal can no longer miss it; absent: always true.
  std::function<bool()> still_installed;
};

// Stops any running engine and starts the active variant on the model (`model_load`'s body after the
// look-up): records the model as the default, announces "loading" and starts the monitor. Errors, in this
// order: "E_MISSING" (no model file), "E_ENGINE_MISSING" (no variant installed), then, once the start is
// pending, "E_ENGINE_MISSING" (its variant was removed meanwhile) and "E_NOT_FOUND" (the model was removed
// meanwhile), "E_PORT|<port>" or the system's text, "E_SPAWN|..." (the engine, its output readers or its
// monitor could not be started: no engine is left and the status is "stopped"). A stop from another thread
// that overtakes the start (an unload, a removal, an update) ends it as an unload would: no engine is left,
// the status that stands is announced and the answer is success.
std::expected<void, std::string> engine_load(const ModelToLoad& model);

// Kills and reaps the running engine, if any, recording `why` as its end, and sets the status to "stopped".
// Announces nothing (a load's own stop, the exit); true when the status was not "stopped" before. Any thread.
bool engine_stop(EngineEnd why = EngineEnd::unloaded);
// engine_stop, then announces the status that stands (the unload, the updater).
void engine_unload();
// engine_stop when the running or starting engine runs this model (its end: `removed`), or this variant
// (`unloaded`), decided in one step with the stop; true when it stopped. Announces nothing.
bool engine_stop_for_model(const std::string& model);
bool engine_stop_for_variant(std::string_view variant);

// The running engine's API key (the chat requests' Authorization), absent when none runs or it has no key.
std::optional<std::string> engine_key();

// How the engine of `generation` ended, for a reader whose connection to it just broke. The connection of an
// engine that dies closes an instant before its process counts as exited, so while it still seems to run
// this asks again for up to `patience`.
EngineEnd engine_end(std::uint64_t generation, std::chrono::milliseconds patience = std::chrono::seconds(1));

#ifdef VELMOR_TEST_HOOKS
// Marks an engine "ready" on `port` without a process, so chat tests can run against a fake server.
// `engine_stop` clears it like a real engine. `ctx` is the context size its status reports.
void set_engine_for_tests(std::uint16_t port, std::optional<std::string> key, std::string model = "test-model",
                          std::string variant = "cpu", std::uint32_t ctx = 0);
#endif

}  // namespace velmor

// The engine's shared state: the running process (`ENGINE`), the status shown to the user (`ENGINE_STATUS`),
// the newest output lines (`ENGINE_LOG`) and the generation counter (`ENGINE_GENERATION`).
//
// Lock rules (each cell's lock is private to it; its methods are the only way in):
// - No method of one cell calls another cell, so no code holds two of their locks at once.
// - `ENGINE.stop_and_reap` and `ENGINE.reap_if_current` hold `ENGINE`'s lock while they wait for the process
//   without a time limit; every other method only copies or sets a field. Callers that stop the engine only
//   for a given variant or model read it (`ENGINE.variant()`, `ENGINE.model()`), then call `engine_stop`.
// - No method emits: a status that is to be announced is copied out and emitted after the method returns.
// - `ENGINE_GENERATION` grows by one on every stop and every start. A start records its process and its
//   status, and a monitor writes the status, only while the counter equals their start value, checked under
//   the cell's lock (`ENGINE.start_if_current`, `ENGINE_STATUS.write_if_current`): a stop that comes first
//   always wins.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/record.hpp"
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
  // Copies of the running engine's fields; nothing when none runs (`key` also when it has none).
  std::optional<std::string> model() const;
  std::optional<std::string> variant() const;
  std::optional<std::string> key() const;

  // Makes `proc` the running engine while ENGINE_GENERATION still equals its generation (the caller has
  // stopped the previous one). False when a stop came first: the process is then killed and reaped.
  bool start_if_current(EngineProc proc);
  // Kills the running engine, if any, and waits for it, holding the lock throughout. With a generation, only
  // the engine of that start: one of another start is left running.
  void stop_and_reap(std::optional<std::uint64_t> generation = std::nullopt);

  struct Check {
    bool current = false;              // the engine of that generation still runs
    std::optional<ExitStatus> exited;  // it has exited (not yet reaped)
  };
  // How the engine of `generation` fares, without waiting.
  Check check(std::uint64_t generation);
  // Reaps the engine of `generation` after its exit; nothing when another one runs.
  void reap_if_current(std::uint64_t generation);

#ifdef VELMOR_TEST_HOOKS
  // The running engine's process id, -1 when none runs.
  int pid_for_tests() const;
#endif

 private:
  mutable std::mutex lock_;
  std::optional<EngineProc> proc_;
};
// The engine state objects live for the whole process (never destroyed, so detached readers and monitors
// can touch them until the very end).
extern EngineCell& ENGINE;

extern std::atomic<std::uint64_t> ENGINE_GENERATION;

class EngineStatusCell {
 public:
  EngineStatus copy() const;
  void set(EngineStatus status);
  // Runs `mutate` on the status only while ENGINE_GENERATION equals `generation`, both under the lock;
  // answers the status written, for the caller to emit. `mutate` only changes the status.
  template <class Mutate> std::optional<EngineStatus> write_if_current(std::uint64_t generation, Mutate&& mutate) {
    std::lock_guard guard(lock_);
    if (ENGINE_GENERATION.load() != generation) return std::nullopt;
    mutate(status_);
    return status_;
  }

 private:
  mutable std::mutex lock_;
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
  std::deque<std::string> lines_;  // at most ENGINE_LOG_LINES
};
extern EngineLogCell& ENGINE_LOG;

// A copy of the status; an empty state reads "stopped".
EngineStatus engine_status_snapshot();

// Emits the event "engine" with the status (never while holding a lock).
void emit_engine_status(const EngineStatus& status);

// A model resolved for loading.
struct ModelToLoad {
  std::string id;
  std::string path;
  std::optional<std::string> projector;  // used only while the file exists
};

// Stops any running engine and starts the active variant on the model (`model_load`'s body after the
// look-up): records the model as the default, emits "engine" with "loading" and starts the monitor.
// Errors, in this order: "E_MISSING" (no model file), "E_ENGINE_MISSING", "E_PORT|<port>" or the system's
// text, "E_SPAWN|...", and "E_ENGINE|..." when a stop from another thread overtook the start (the status
// that stands is emitted then).
std::expected<void, std::string> engine_load(const ModelToLoad& model);

// Kills and reaps the running engine, if any, and sets the status to "stopped". Emits nothing; any thread.
void engine_stop();

// The running engine's API key (the chat requests' Authorization), absent when none runs or it has no key.
std::optional<std::string> engine_key();

#ifdef VELMOR_TEST_HOOKS
// Marks an engine "ready" on `port` without a process, so chat tests can run against a fake server.
// `engine_stop` clears it like a real engine.
void set_engine_for_tests(std::uint16_t port, std::optional<std::string> key, std::string model = "test-model",
                          std::string variant = "cpu");
#endif

}  // namespace velmor

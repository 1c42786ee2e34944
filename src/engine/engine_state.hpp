// The engine's shared state: the running process (`ENGINE`), the status shown to the user (`ENGINE_STATUS`),
// the newest output lines (`ENGINE_LOG`) and the generation counter (`ENGINE_GENERATION`).
//
// Lock rules:
// - `ENGINE`, `ENGINE_STATUS` and `ENGINE_LOG` each have their own mutex; no code holds two of them at once.
// - `engine_stop` holds `ENGINE.lock` while it kills the process and waits for it without a time limit, so
//   every other holder keeps its hold short: copy the field you need (variant, model, key) and release.
//   Callers that stop the engine only for a given variant or model copy it under `ENGINE.lock`, release it,
//   then call `engine_stop` (which locks again).
// - No lock of this header is held while an event is emitted.
// - `ENGINE_GENERATION` grows by one on every stop and every start; a monitor writes the status only while
//   the counter equals its start value, checked under `ENGINE_STATUS.lock`.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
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

struct EngineCell {
  std::mutex lock;
  std::optional<EngineProc> proc;
};
// The engine state objects live for the whole process (never destroyed, so detached readers and monitors
// can touch them until the very end).
extern EngineCell& ENGINE;

struct EngineStatusCell {
  std::mutex lock;
  EngineStatus status;
};
extern EngineStatusCell& ENGINE_STATUS;

inline constexpr std::size_t ENGINE_LOG_LINES = 400;

struct EngineLogCell {
  std::mutex lock;
  std::deque<std::string> lines;  // oldest first, at most ENGINE_LOG_LINES
};
extern EngineLogCell& ENGINE_LOG;

extern std::atomic<std::uint64_t> ENGINE_GENERATION;

// A copy of the status; an empty state reads "stopped".
EngineStatus engine_status_snapshot();

// Emits the event "engine" with the status (never while holding a lock).
void emit_engine_status(const EngineStatus& status);

// Kills and reaps the running engine, if any, and sets the status to "stopped". Emits nothing; any thread.
void engine_stop();

// The running engine's API key (the chat requests' Authorization), absent when none runs or it has no key.
std::optional<std::string> engine_key();

// Appends one output line, dropping the oldest beyond ENGINE_LOG_LINES.
void append_engine_log(std::string line);
std::vector<std::string> engine_log_lines();

#ifdef VELMOR_TEST_HOOKS
// Marks an engine "ready" on `port` without a process, so chat tests can run against a fake server.
// `engine_stop` clears it like a real engine.
void set_engine_for_tests(std::uint16_t port, std::optional<std::string> key, std::string model = "test-model",
                          std::string variant = "cpu");
#endif

}  // namespace velmor

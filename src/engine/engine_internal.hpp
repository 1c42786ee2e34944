// Pieces of the engine subsystem shared between its own files and its tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/engine_state.hpp"
#include "base/settings.hpp"
#include "platform/child_process.hpp"

namespace velmor {

// --- archives ---
// The entry name when it is a safe relative path, else nothing.
std::optional<std::string> safe_entry_name(std::string_view name);
// Where a safe entry lands inside the destination folder: its last component when that is a normal one.
std::string flat_target_name(std::string_view safe_name);

// --- command line ---
struct EngineLaunch {
  std::string model_path;
  std::string model_id;
  std::string variant;
  std::uint16_t port = 0;
  std::optional<std::string> projector;
  Settings settings;
  std::uint64_t total_memory = 0;  // bytes
};
// The engine's arguments (without the program). The API key is not among them: it travels in the
// child's environment as LLAMA_API_KEY, which any local user could not read from /proc.
std::vector<std::string> engine_arguments(const EngineLaunch& launch);
std::uint64_t total_memory_bytes();

// --- port ---
// apiServer: the API port when it can be bound on 127.0.0.1 ("E_PORT|<port>" otherwise); else a free
// loopback port (the system's text when none).
std::expected<std::uint16_t, std::string> choose_engine_port(bool api_server, std::uint16_t api_port);
#ifdef VELMOR_TEST_HOOKS
// Replaces the free port that a start without the API server asks the system for: test processes running
// side by side hand out ports reserved among themselves, which no bind(0) of another process can take before
// the engine binds. nullptr restores the system's choice.
void set_engine_port_source_for_tests(std::function<std::uint16_t()> source);
#endif

// --- threads ---
// The engine's own threads, each started detached: its two output readers and its monitor.
enum class EngineThread { readers, monitor };
// Starts `body` on a thread of its own. "E_SPAWN|<the system's text>" when the system has no thread left.
std::expected<void, std::string> start_engine_thread(EngineThread role, std::move_only_function<void()> body);
#ifdef VELMOR_TEST_HOOKS
// While set, threads of `role` fail to start as when the system has none left.
void set_engine_thread_start_failure_for_tests(EngineThread role, bool fail);
#endif

// --- log ---
// Reads one output stream to its end into ENGINE_LOG (lines split at LF, a CR before the LF dropped,
// bad UTF-8 replaced). Owns and closes the descriptor.
void engine_log_reader(UniqueFd stream);

// --- monitor ---
struct EngineTimings {
  std::chrono::milliseconds poll_loading{300};
  std::chrono::milliseconds poll_ready{1000};
  std::chrono::milliseconds ready_timeout{600000};
  std::chrono::milliseconds exit_grace{200};
  long request_timeout_ms = 10000;
};
// Read by each monitor when it starts; tests shorten them before a load.
EngineTimings engine_timings();
void set_engine_timings(const EngineTimings& timings);

struct PropsInfo {
  bool vision = false;
  std::uint32_t ctx = 0;
  std::optional<std::string> model_path;  // the model file the server runs, when it says
};
PropsInfo parse_props(std::string_view body);

// "exit code: N" (negative 32-bit codes in hex, "0xc0000005"), or "signal: N".
std::string exit_text(const ExitStatus& status);
// The lines that explain an engine's death: up to four matching lines, else the last four.
std::string failure_detail(const std::vector<std::string>& log);

// True when something accepts connections on 127.0.0.1:`port` (or the answer cannot be had).
bool loopback_listener(std::uint16_t port);

// What a monitor watches: the engine that one start launched.
struct EngineMonitorTarget {
  EngineLaunch launch;  // how it was started: its model as it got it with -m, its port, the settings
  std::optional<std::string> key;
  std::uint64_t generation = 0;
  bool restarted = false;  // it replaces an engine whose port another program took
};
// Starts the monitor's thread; "E_SPAWN|<the system's text>" when it cannot be had, and then nothing watches
// the engine.
std::expected<void, std::string> start_engine_monitor(EngineMonitorTarget target);

// Spawns the engine for the pending start `generation` and its output readers, records it and writes
// "loading" while the start is current, then announces the status that stands. Answers what the monitor is
// to watch, or nothing when a stop came first (the process is gone then). A failed spawn answers
// "E_SPAWN|..." with the start still pending and nothing announced; so do output readers that cannot be
// started, once the process is gone. The calling thread must outlive the process (see child_process.hpp):
// the main thread, or the monitor that watches it.
std::expected<std::optional<EngineMonitorTarget>, std::string> launch_engine(const EngineLaunch& launch,
                                                                            std::uint64_t generation);

// engine_stop for the engine of `generation` alone, while that generation is current; answers the generation
// that the stop produced. Nothing when a later stop or start has retired it: a newer engine is never touched.
std::optional<std::uint64_t> engine_stop_if_current(std::uint64_t generation);

EngineStatus stopped_status();

// Serialises installs and removals of one variant: `with` runs `fn` while no other install or removal of
// that variant runs. The table's own lock is held only to find the variant's lock, never across `fn`.
class VariantLocksCell {
 public:
  template <class Fn> auto with(std::string_view variant, Fn&& fn) {
    std::lock_guard serial(lock_of(variant));
    return std::forward<Fn>(fn)();
  }

 private:
  std::mutex& lock_of(std::string_view variant);
  std::mutex table_lock_;
  std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> locks_;
};
// Lives for the whole process, like the engine state.
extern VariantLocksCell& VARIANT_LOCKS;

// Called by a start, a monitor or a stop right before it writes a cell that the generation guards, with what
// it is about to write ("start" for the process, "loading", "ready", "error", "stopped", "time-out" and
// "foreign" for the monitor's stops, "restart" for its start on another port), and after the decision with
// " written" or " skipped" appended; the announcement follows the second call. Also "stop bumped" by every
// stop, between advancing the generation and the kill, with ENGINE's lock held, "before start" by a load that
// has looked its model and variant up but not yet taken its generation, "port chosen" by a load between
// its choice of the port and the spawn, and "end read" by `engine_end` between its read of the end and its
// read of the generation. Nothing in a release build.
#ifdef VELMOR_TEST_HOOKS
void set_engine_write_hook(std::function<void(const std::string& state)> hook);
void run_engine_write_hook(const std::string& state);
#else
inline void run_engine_write_hook(const std::string&) {}
#endif

}  // namespace velmor

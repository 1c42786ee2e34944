// Everything a test build honours that a release build does not, in one place.
//
// Environment variables, read once on first use (`reload_test_overrides` re-reads them for unit tests that
// change them between cases). Each points an outside address or a machine fact at a fixture:
//   VELMOR_TEST_HUB_ORIGIN=<origin>      the model hub (a loopback fake)
//   VELMOR_TEST_MAKER_ORIGIN=<origin>    the maker's endpoints: version ping, feedback, update manifest
//   VELMOR_TEST_RELEASE_API=<base>       the engine publisher's release API
//   VELMOR_TEST_RELEASE_BASE=<base>      where engine archives are downloaded from
//   VELMOR_TEST_ENGINE_ARCHIVES=<json>   {"<variant>": [{"name":..,"sha256":..,"size":..}, ...], ...} replaces
//                                        the engine archive table
//   VELMOR_TEST_HARDWARE_ROOT=<folder>   a fixture tree read in place of the machine's /proc and /sys
//   VELMOR_TEST_UPDATE_PUBKEY=<key>      the key update manifests are checked against
//   VELMOR_TEST_PAGES=<folder>           serve the pages from this folder instead of the embedded interface
//   VELMOR_TEST_DIALOGS=<file>           a JSON array; the n-th file dialog answers its n-th element (null when
//                                        the array is exhausted, as if cancelled)
//   VELMOR_TEST_DIALOG_LOG=<file>        each scripted dialog's request, one JSON line per dialog
//   VELMOR_TEST_OPENER_LOG=<file>        each opener call that passed its checks, one JSON line; nothing launched
//   VELMOR_TEST_PAGE_ENDS_SPAN=<seconds> how long an end of the page's process counts towards asking to quit
//   VELMOR_TEST_CHAT_READ_GATE=<file>    every read of a chat waits until this file exists
//   VELMOR_TEST_STARTUP_TRACE=<file>     each step of the start, one JSON line with its time (base/startup_trace)
// Command line: `--automation` allows WebDriver to drive the web view. Test builds also turn on the web view's
// developer extras and console output (`test_hooks_compiled`).
//
// Test-only setters kept by the owners of the cells they change (declared under VELMOR_TEST_HOOKS there):
//   base/http.hpp              set_unresolvable_host_for_tests
//   base/tasks.hpp             task_worker_count, set_task_idle_limit_for_tests, set_task_start_failure_for_tests,
//                              task_pool_lock_held_for_tests
//   engine/engine_state.hpp    set_engine_for_tests, EngineCell::pid_for_tests, EngineCell::waiting_for_tests
//   engine/engine_internal.hpp set_engine_write_hook, run_engine_write_hook, set_engine_port_source_for_tests,
//                              set_engine_thread_start_failure_for_tests
//   download/jobs.hpp          set_free_space_probe_for_tests, set_save_pause_for_tests
//   download/transfer.hpp      set_download_timing_for_tests, download_workers_running
//   download/downloads.hpp     replace_finish_steps_for_tests
//   chat/chat_store.hpp        ChatWritesCell::restart_for_tests, ChatWritesCell::waiting_for_tests,
//                              set_chat_kill_after_for_tests, chat_killed_for_tests
//
// A release build compiles none of the reading: every field is empty, `automation_requested` is false.
#pragma once

#include <optional>
#include <string>

namespace velmor {

struct TestOverrides {
  std::optional<std::string> hub_origin;       // VELMOR_TEST_HUB_ORIGIN
  std::optional<std::string> maker_origin;     // VELMOR_TEST_MAKER_ORIGIN
  std::optional<std::string> release_api;      // VELMOR_TEST_RELEASE_API
  std::optional<std::string> release_base;     // VELMOR_TEST_RELEASE_BASE
  std::optional<std::string> engine_archives;  // VELMOR_TEST_ENGINE_ARCHIVES
  std::optional<std::string> hardware_root;    // VELMOR_TEST_HARDWARE_ROOT
  std::optional<std::string> update_pubkey;    // VELMOR_TEST_UPDATE_PUBKEY
  std::optional<std::string> pages;            // VELMOR_TEST_PAGES
  std::optional<std::string> dialogs;          // VELMOR_TEST_DIALOGS
  std::optional<std::string> dialog_log;       // VELMOR_TEST_DIALOG_LOG
  std::optional<std::string> opener_log;       // VELMOR_TEST_OPENER_LOG
  std::optional<std::string> page_ends_span;   // VELMOR_TEST_PAGE_ENDS_SPAN
  std::optional<std::string> chat_read_gate;   // VELMOR_TEST_CHAT_READ_GATE
  std::optional<std::string> startup_trace;    // VELMOR_TEST_STARTUP_TRACE
};

constexpr bool test_hooks_compiled() {
#ifdef VELMOR_TEST_HOOKS
  return true;
#else
  return false;
#endif
}

#ifdef VELMOR_TEST_HOOKS
// A copy: a reload on another thread never changes what a caller holds. A variable set to "" counts as unset.
TestOverrides test_overrides();
// Re-reads the environment (unit tests that set a variable between cases).
void reload_test_overrides();
// Whether the command line asks for WebDriver automation.
bool automation_requested(int argc, char** argv);
#else
inline TestOverrides test_overrides() { return {}; }
inline bool automation_requested(int, char**) { return false; }
#endif

}  // namespace velmor

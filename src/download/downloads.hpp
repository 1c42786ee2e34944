// The download manager: the job table, job creation, restore at start and the completion step.
//
// Lock rules for `DOWNLOADS` (its lock is private; its methods are the only way in):
// - Held only for short look-ups, updates, copies and removals: the functions given to `with` and `update`
//   do no network work, start no thread, call neither `save_downloads` nor the finish step and emit nothing.
//   One exception: a cancellation or a dismissal deletes the job's partial files while holding it.
// - Job events are emitted under a separate ordering lock (jobs.cpp), taken before `DOWNLOADS`: the view is
//   copied under `DOWNLOADS`, which is released before the emission, so a job's events reach the page in
//   the order of its states.
// - `installed_models` takes it while holding `MODELS`; nothing that holds `DOWNLOADS` takes `MODELS`
//   (the finish step runs with `DOWNLOADS` released).
// - The save lock of `save_downloads` (store.cpp) is taken before `DOWNLOADS`, never inside it.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/guarded.hpp"
#include "base/json.hpp"
#include "base/record.hpp"

namespace velmor {

// One file of a job. `size` 0 means unknown; `sha256` absent means no digest check.
struct FileSpec {
  static constexpr const char* record_name = "FileSpec";
  std::string url;
  std::string dest;
  std::uint64_t size = 0;
  std::optional<std::string> sha256;
};

template <class V> void describe(FileSpec& r, V& v) {
  v("url", r.url, Req);
  v("dest", r.dest, Req);
  v("size", r.size, Req);
  v("sha256", r.sha256, Def);
}

enum class DownloadState { running, verifying, installing, paused, error, done };

// "running", "verifying", "installing", "paused", "error", "done".
const char* download_state_text(DownloadState state);

// The control byte shared by an entry and its worker.
inline constexpr std::uint8_t CONTROL_RUN = 0;
inline constexpr std::uint8_t CONTROL_PAUSE = 1;
inline constexpr std::uint8_t CONTROL_CANCEL = 2;
using ControlValue = std::shared_ptr<std::atomic<std::uint8_t>>;
ControlValue new_control(std::uint8_t value);

// One job of `DOWNLOADS`.
struct DownloadEntry {
  std::string id;
  std::string kind;    // "model" or "engine"
  std::string target;  // with `kind`, the job's identity while it is neither "done" nor "error"
  std::string label;
  std::uint64_t total = 0;
  std::uint64_t done = 0;
  std::uint64_t speed = 0;
  DownloadState state = DownloadState::running;
  std::optional<std::string> error;
  // While "running", why no bytes flow: `retry` holds the failure of the attempt the worker waits to try
  // again, `stalled` tells that the server has sent nothing for a while. Both clear when bytes flow.
  std::optional<std::string> retry;
  bool stalled = false;
  std::vector<FileSpec> files;
  Json finish;  // the `DownloadFinish` value, not interpreted here
  ControlValue control;
};

// What the interface sees of a job: the payload of `download` and the elements of the `downloads` answer.
struct DownloadView {
  static constexpr const char* record_name = "DownloadView";
  std::string id;
  std::string kind;
  std::string target;
  std::string label;
  std::uint64_t total = 0;
  std::uint64_t done = 0;
  std::uint64_t speed = 0;
  std::string state;
  std::optional<std::string> error;
  std::optional<std::string> retry;
  bool stalled = false;
};

template <class V> void describe(DownloadView& r, V& v) {
  v("id", r.id, Req);
  v("kind", r.kind, Req);
  v("target", r.target, Req);
  v("label", r.label, Req);
  v("total", r.total, Req);
  v("done", r.done, Req);
  v("speed", r.speed, Req);
  v("state", r.state, Req);
  v("error", r.error, Def);
  v("retry", r.retry, Def);
  v("stalled", r.stalled, Def);
}

DownloadView download_view(const DownloadEntry& entry);

using DownloadTable = std::map<std::string, DownloadEntry>;  // job id -> entry

class DownloadsCell {
 public:
  // Runs `fn(table)` under the lock: the changes of several entries that must happen in one hold (a job's
  // creation, resume, cancellation). Its result must not refer into the table.
  template <class Fn> auto with(Fn&& fn) { return table_.with(std::forward<Fn>(fn)); }
  // Runs `fn(entry)` on the job's entry under the lock; false when there is no such job.
  template <class Fn> bool update(const std::string& id, Fn&& fn) {
    return table_.with([&](DownloadTable& table) {
      auto it = table.find(id);
      if (it == table.end()) return false;
      fn(it->second);
      return true;
    });
  }

  std::optional<DownloadEntry> copy(const std::string& id) const;
  std::optional<DownloadView> view(const std::string& id) const;
  std::vector<DownloadView> views() const;
  // Every job whose state is not "done".
  std::vector<DownloadEntry> unfinished() const;

 private:
  Guarded<DownloadTable> table_;
};
extern DownloadsCell DOWNLOADS;

// The `dest` of every file of every job whose state is not "done" (takes `DOWNLOADS` itself).
std::vector<std::string> unfinished_download_dests();

// Emits `download` with the entry's current view; nothing when the id is unknown.
void emit_download(const std::string& id);

// Creates a job and starts its worker. Errors, in this order: "E_OFFLINE", "E_BUSY",
// "E_SPACE|<needed>|<free>". Also "E_BUSY" when a file's destination belongs to another unfinished job.
std::expected<std::string, std::string> start_download(const std::string& kind, const std::string& target,
                                                       const std::string& label, std::vector<FileSpec> files,
                                                       Json finish);

// Puts the jobs of `downloads.json` back as paused jobs; run once at start, before any other thread.
void restore_downloads();

// Rewrites `downloads.json` with every job that is not "done"; failures are dropped.
void save_downloads();

// What a finished job's kind does with its files (installs an engine, registers a model...). Each subsystem
// that queues jobs registers the steps of its kinds once at start, before any job is restored.
using FinishStep = std::expected<void, std::string> (*)(const Json& finish);
// False when `kind` already has a step (it keeps the first).
bool register_finish_step(std::string_view kind, FinishStep step);

// The completion step: runs the step registered for the finish value's "type" outside every lock of this
// folder. "E_NOT_READY" while no step is registered at all, "E_NOT_FOUND" for a value without a text "type"
// or of a kind without a step.
std::expected<void, std::string> finish_download(const Json& finish);

#ifdef VELMOR_TEST_HOOKS
// Replaces every registered step (an empty list: none, as before start).
void replace_finish_steps_for_tests(const std::vector<std::pair<std::string, FinishStep>>& steps);
#endif

// "<dest>.part".
std::string part_path(std::string_view dest);

}  // namespace velmor

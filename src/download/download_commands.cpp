// The five job commands. They change entries and control values; only workers emit `download`.
#include <array>

#include "download/downloads.hpp"
#include "download/jobs.hpp"
#include "download/transfer.hpp"
#include "download/commands.hpp"
#include "base/settings.hpp"

namespace velmor {
namespace {

CommandResult downloads(const Args&) { return to_json_value(DOWNLOADS.views()); }

CommandResult download_pause(const Args& args) {
  auto id = args.get<std::string>("id");
  if (!id) return std::unexpected(id.error());
  DOWNLOADS.update(*id, [](DownloadEntry& entry) { entry.control->exchange(CONTROL_PAUSE); });
  return Json(nullptr);
}

CommandResult download_resume(const Args& args) {
  auto id = args.get<std::string>("id");
  if (!id) return std::unexpected(id.error());
  if (OFFLINE.load()) return std::unexpected("E_OFFLINE");
  enum class Resume { started, unchanged, unknown, busy };
  Resume resume = DOWNLOADS.with([&](DownloadTable& jobs) {
    auto it = jobs.find(*id);
    if (it == jobs.end()) return Resume::unknown;
    auto& entry = it->second;
    if (entry.state != DownloadState::paused && entry.state != DownloadState::error) return Resume::unchanged;
    // One writer per file: a job restored twice, or another job on the same files, may be running.
    if (job_conflicts(jobs, entry.kind, entry.target, dest_keys(entry.files), entry.id, ConflictScope::with_worker))
      return Resume::busy;
    entry.control = new_control(CONTROL_RUN);
    entry.state = DownloadState::running;
    entry.error.reset();
    return Resume::started;
  });
  if (resume == Resume::unknown) return std::unexpected("E_NOT_FOUND");
  if (resume == Resume::busy) return std::unexpected("E_BUSY");
  if (resume == Resume::started) launch_download_worker(*id);
  return Json(nullptr);
}

CommandResult download_cancel(const Args& args) {
  auto id = args.get<std::string>("id");
  if (!id) return std::unexpected(id.error());
  bool removed = DOWNLOADS.with([&](DownloadTable& jobs) {
    auto it = jobs.find(*id);
    if (it == jobs.end()) return false;
    it->second.control->exchange(CONTROL_CANCEL);
    // A job with a worker on its files is removed by that worker at its next check point.
    if (it->second.state == DownloadState::running || it->second.state == DownloadState::verifying) return false;
    remove_job(jobs, it);
    return true;
  });
  if (!removed) return Json(nullptr);
  save_downloads();
  emit_job_event("download-removed", *id);
  return Json(nullptr);
}

CommandResult download_dismiss(const Args& args) {
  auto id = args.get<std::string>("id");
  if (!id) return std::unexpected(id.error());
  bool removed = DOWNLOADS.with([&](DownloadTable& jobs) {
    auto it = jobs.find(*id);
    if (it == jobs.end() || !is_settled(it->second.state)) return false;
    // A failed job's partial files would otherwise stay behind with no job left to resume or delete them.
    remove_job(jobs, it);
    return true;
  });
  if (!removed) return Json(nullptr);
  save_downloads();
  emit_job_event("download-removed", *id);
  return Json(nullptr);
}

constexpr std::array<Command, 5> COMMANDS{{
    {"downloads", Runs::main, downloads},
    {"download_pause", Runs::main, download_pause},
    {"download_resume", Runs::main, download_resume},
    {"download_cancel", Runs::main, download_cancel},
    {"download_dismiss", Runs::main, download_dismiss},
}};

}  // namespace

std::span<const Command> download_commands() { return COMMANDS; }

}  // namespace velmor

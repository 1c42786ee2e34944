// The five job commands. They change entries and control values; only workers emit `download`.
#include <array>

#include "download/downloads.hpp"
#include "download/jobs.hpp"
#include "download/transfer.hpp"
#include "download/commands.hpp"
#include "base/settings.hpp"

namespace velmor {
namespace {

CommandResult downloads(const Args&) {
  std::vector<DownloadView> views;
  {
    std::lock_guard guard(DOWNLOADS.lock);
    views.reserve(DOWNLOADS.jobs.size());
    for (const auto& [id, entry] : DOWNLOADS.jobs) views.push_back(download_view(entry));
  }
  return to_json_value(views);
}

CommandResult download_pause(const Args& args) {
  auto id = args.get<std::string>("id");
  if (!id) return std::unexpected(id.error());
  std::lock_guard guard(DOWNLOADS.lock);
  auto it = DOWNLOADS.jobs.find(*id);
  if (it != DOWNLOADS.jobs.end()) it->second.control->exchange(CONTROL_PAUSE);
  return Json(nullptr);
}

CommandResult download_resume(const Args& args) {
  auto id = args.get<std::string>("id");
  if (!id) return std::unexpected(id.error());
  if (OFFLINE.load()) return std::unexpected("E_OFFLINE");
  {
    std::lock_guard guard(DOWNLOADS.lock);
    auto it = DOWNLOADS.jobs.find(*id);
    if (it == DOWNLOADS.jobs.end()) return std::unexpected("E_NOT_FOUND");
    auto& entry = it->second;
    if (entry.state != DownloadState::paused && entry.state != DownloadState::error) return Json(nullptr);
    // One writer per file: a job restored twice, or another job on the same files, may be running.
    if (job_conflicts_locked(entry.kind, entry.target, dest_keys(entry.files), entry.id, ConflictScope::with_worker))
      return std::unexpected("E_BUSY");
    entry.control = new_control(CONTROL_RUN);
    entry.state = DownloadState::running;
    entry.error.reset();
  }
  launch_download_worker(*id);
  return Json(nullptr);
}

CommandResult download_cancel(const Args& args) {
  auto id = args.get<std::string>("id");
  if (!id) return std::unexpected(id.error());
  {
    std::lock_guard guard(DOWNLOADS.lock);
    auto it = DOWNLOADS.jobs.find(*id);
    if (it == DOWNLOADS.jobs.end()) return Json(nullptr);
    it->second.control->exchange(CONTROL_CANCEL);
    // A job with a worker on its files is removed by that worker at its next check point.
    if (it->second.state == DownloadState::running || it->second.state == DownloadState::verifying)
      return Json(nullptr);
    auto files = std::move(it->second.files);
    DOWNLOADS.jobs.erase(it);
    delete_partials_locked(files, *id);
  }
  save_downloads();
  emit_job_event("download-removed", *id);
  return Json(nullptr);
}

CommandResult download_dismiss(const Args& args) {
  auto id = args.get<std::string>("id");
  if (!id) return std::unexpected(id.error());
  {
    std::lock_guard guard(DOWNLOADS.lock);
    auto it = DOWNLOADS.jobs.find(*id);
    if (it == DOWNLOADS.jobs.end() || !is_settled(it->second.state)) return Json(nullptr);
    DOWNLOADS.jobs.erase(it);
  }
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

// The job table, job creation and the `download` event.
#include "download/jobs.hpp"

#include <algorithm>
#include <mutex>

#include "download/transfer.hpp"
#include "base/app_handle.hpp"
#include "base/folders.hpp"
#include "base/saturating.hpp"
#include "base/settings.hpp"
#include "base/uuid.hpp"

namespace velmor {

DownloadsCell DOWNLOADS;

namespace {

// Orders every emission of the job events: a snapshot of an entry and its emission happen under this lock,
// so a later state of a job is never overtaken by an earlier one. Taken before `DOWNLOADS`, never inside it.
std::mutex EVENTS_LOCK;

#ifdef VELMOR_TEST_HOOKS
// Atomic so that a test can swap the probe while workers read it; nullptr means the real query.
std::atomic<FreeSpaceProbe> free_space_probe{nullptr};
#endif

}  // namespace

const char* download_state_text(DownloadState state) {
  switch (state) {
    case DownloadState::running: return "running";
    case DownloadState::verifying: return "verifying";
    case DownloadState::installing: return "installing";
    case DownloadState::paused: return "paused";
    case DownloadState::error: return "error";
    case DownloadState::done: return "done";
  }
  // Reached only for a value outside the enumerators.
  return "error";
}

// Shared between the entry and its worker; a resume installs a new one rather than resetting the
// old.
ControlValue new_control(std::uint8_t value) { return std::make_shared<std::atomic<std::uint8_t>>(value); }

std::string part_path(std::string_view dest) { return std::string(dest) + ".part"; }

bool is_settled(DownloadState state) { return state == DownloadState::done || state == DownloadState::error; }

DownloadView download_view(const DownloadEntry& e) {
  // Positional initialisation: the order must follow the fields of `DownloadView`.
  return DownloadView{e.id, e.kind, e.target, e.label, e.total, e.done, e.speed, download_state_text(e.state),
                      e.error, e.retry, e.stalled};
}

std::optional<DownloadEntry> DownloadsCell::copy(const std::string& id) const {
  return table_.with([&](const DownloadTable& table) -> std::optional<DownloadEntry> {
    auto it = table.find(id);
    if (it == table.end()) return std::nullopt;
    // The copy shares the entry's control value with the table.
    return it->second;
  });
}

std::optional<DownloadView> DownloadsCell::view(const std::string& id) const {
  return table_.with([&](const DownloadTable& table) -> std::optional<DownloadView> {
    auto it = table.find(id);
    if (it == table.end()) return std::nullopt;
    return download_view(it->second);
  });
}

std::vector<DownloadView> DownloadsCell::views() const {
  return table_.with([](const DownloadTable& table) {
    std::vector<DownloadView> views;
    views.reserve(table.size());
    // In id order, as the table is a map keyed by id.
    for (const auto& [id, entry] : table) views.push_back(download_view(entry));
    return views;
  });
}

std::vector<DownloadEntry> DownloadsCell::unfinished() const {
  return table_.with([](const DownloadTable& table) {
    std::vector<DownloadEntry> entries;
    // Paused and failed jobs are included.
    for (const auto& [id, entry] : table)
      if (entry.state != DownloadState::done) entries.push_back(entry);
    return entries;
  });
}

std::vector<std::string> unfinished_download_dests() {
  std::vector<std::string> dests;
  for (const auto& entry : DOWNLOADS.unfinished())
    for (const auto& file : entry.files) dests.push_back(file.dest);
  return dests;
}

void emit_download(const std::string& id) {
  // The snapshot is taken under this lock, so of two emitters the later one sends the later state;
  // `view` returns a copy, so `DOWNLOADS` is free again before the emission.
  std::lock_guard order(EVENTS_LOCK);
  if (auto view = DOWNLOADS.view(id)) emit_event("download", to_json_value(*view));
}

void emit_job_event(const std::string& event, const std::string& id) {
  // Taken here too, so a removal is not overtaken by a `download` event of the same job.
  std::lock_guard order(EVENTS_LOCK);
  emit_event(event, Json(id));
}

std::vector<std::string> dest_keys(const std::vector<FileSpec>& files) {
  std::vector<std::string> keys;
  keys.reserve(files.size());
  // Lexical only, with no file system access and no link resolving: "models/./a.bin" and
  // "models/sub/../a.bin" both become "models/a.bin".
  for (const auto& file : files) keys.push_back(std::filesystem::path(file.dest).lexically_normal().string());
  return keys;
}

bool job_conflicts(const DownloadTable& jobs, const std::string& kind, const std::string& target,
                   const std::vector<std::string>& keys, const std::string& except_id, ConflictScope scope) {
  for (const auto& [id, entry] : jobs) {
    if (id == except_id || is_settled(entry.state)) continue;
    if (scope == ConflictScope::with_worker && entry.state == DownloadState::paused) continue;
    // Either the same kind and target or any one shared file is a conflict; each entry's keys are
    // normalised again on every call.
    if (entry.kind == kind && entry.target == target) return true;
    for (const auto& key : dest_keys(entry.files))
      if (std::find(keys.begin(), keys.end(), key) != keys.end()) return true;
  }
  return false;
}

void remove_job(DownloadTable& jobs, DownloadTable::iterator job) {
  // Moved out before the erase, which destroys the entry.
  std::vector<FileSpec> files = std::move(job->second.files);
  jobs.erase(job);
  // Built after the erase, so the job's own files do not count as shared; paused jobs count, since
  // they are unsettled.
  std::vector<std::string> shared;
  for (const auto& [id, entry] : jobs)
    if (!is_settled(entry.state))
      for (auto& key : dest_keys(entry.files)) shared.push_back(std::move(key));
  for (const auto& file : files) {
    auto key = std::filesystem::path(file.dest).lexically_normal().string();
    if (std::find(shared.begin(), shared.end(), key) != shared.end()) continue;
    std::error_code ec;
    // Only the partial file is removed; a missing one or a failed removal is passed over through
    // `ec`.
    std::filesystem::remove(part_path(file.dest), ec);
  }
}

std::optional<std::uint64_t> download_free_space(const std::filesystem::path& folder) {
#ifdef VELMOR_TEST_HOOKS
  // A probe that is set answers instead of the real query.
  if (auto probe = free_space_probe.load()) return probe(folder);
#endif
  return free_space(folder);
}

#ifdef VELMOR_TEST_HOOKS
void set_free_space_probe_for_tests(FreeSpaceProbe probe) { free_space_probe.store(probe); }
#endif

namespace {

// Bytes still missing: files whose `dest` is absent count their size less their partial file.
std::uint64_t needed_bytes(const std::vector<FileSpec>& files) {
  std::uint64_t needed = 0;
  for (const auto& file : files) {
    std::error_code ec;
    // A finished file needs nothing; when `exists` itself fails, the file is counted as missing.
    if (std::filesystem::exists(file.dest, ec) && !ec) continue;
    std::uint64_t partial = 0;
    auto length = std::filesystem::file_size(part_path(file.dest), ec);
    if (!ec) partial = length;
    // A size of 1000 with a 400-byte partial adds 600; an unknown size (0) or a partial at least
    // as large adds nothing.
    if (file.size > partial) needed = saturating_add(needed, file.size - partial);
  }
  return needed;
}

}  // namespace

std::expected<std::string, std::string> start_download(const std::string& kind, const std::string& target,
                                                       const std::string& label, std::vector<FileSpec> files,
                                                       Json finish) {
  if (OFFLINE.load()) return std::unexpected("E_OFFLINE");
  const auto keys = dest_keys(files);
  // An early answer before the disk checks; the same test is repeated under the lock at insertion.
  bool busy = DOWNLOADS.with([&](const DownloadTable& jobs) {
    return job_conflicts(jobs, kind, target, keys, "", ConflictScope::unsettled);
  });
  if (busy) return std::unexpected("E_BUSY");
  if (!files.empty()) {
    std::filesystem::path first(files.front().dest);
    // Only the first file's folder is measured, and only when its `dest` names one; an unknown
    // free space lets the job start.
    if (first.has_parent_path()) {
      std::uint64_t needed = needed_bytes(files);
      auto free = download_free_space(first.parent_path());
      // With 104857600 bytes needed and 314572800 free, 314572800 is below 104857600 + 268435456,
      // so the answer is "E_SPACE|104857600|314572800".
      if (free && *free < saturating_add(needed, SPACE_MARGIN))
        return std::unexpected("E_SPACE|" + std::to_string(needed) + "|" + std::to_string(*free));
    }
  }
  std::uint64_t total = 0;
  // Unknown sizes add 0, so the total can fall below the real size.
  for (const auto& file : files) total = saturating_add(total, file.size);
  std::string id;
  try {
    // A failure here is returned as the exception's text.
    id = new_uuid_v4();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }

  // The busy check, the removal of settled jobs of the pair and the insertion happen in one hold, so two
  // creators racing for the same kind and target (or the same files) cannot both start a worker.
  DownloadEntry entry;
  entry.id = id;
  entry.kind = kind;
  entry.target = target;
  entry.label = label;
  entry.total = total;
  entry.state = DownloadState::running;
  entry.files = std::move(files);
  entry.finish = std::move(finish);
  entry.control = new_control(CONTROL_RUN);
  auto removed = DOWNLOADS.with([&](DownloadTable& jobs) -> std::optional<std::vector<std::string>> {
    if (job_conflicts(jobs, kind, target, keys, "", ConflictScope::unsettled)) return std::nullopt;
    std::vector<std::string> settled;
    for (auto it = jobs.begin(); it != jobs.end();) {
      // Any job of the pair left here is settled, as `job_conflicts` just passed; it is erased
      // directly, not through `remove_job`, so its partial files stay on disk.
      if (it->second.kind == kind && it->second.target == target) {
        settled.push_back(it->first);
        it = jobs.erase(it);
      } else {
        ++it;
      }
    }
    jobs.emplace(id, std::move(entry));
    return settled;
  });
  if (!removed) return std::unexpected("E_BUSY");
  // Emitted after the lock is released, one event per erased job.
  for (const auto& old : *removed) emit_job_event("download-removed", old);
  // The table is saved with the new job before its worker starts.
  save_downloads();
  launch_download_worker(id);
  return id;
}

}  // namespace velmor

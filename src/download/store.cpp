// `downloads.json`: every job that has not finished, kept across restarts.
//
// Lock rules: `SAVE_LOCK` is held from the snapshot of `DOWNLOADS` to the end of the write, so snapshots
// reach the file in the order they were taken. It is taken before `DOWNLOADS` and never while holding it.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>

#include "download/downloads.hpp"
#include "download/jobs.hpp"
#include "download/saved.hpp"
#include "base/folders.hpp"
#include "base/saturating.hpp"

namespace velmor {

namespace {

std::mutex SAVE_LOCK;
// Set by a restore that found a file it could not read as jobs; the next save moves that file aside
// first, so the partial files it describes can still be found.
bool unreadable_file_pending = false;  // guarded by SAVE_LOCK

#ifdef VELMOR_TEST_HOOKS
std::atomic<void (*)()> save_pause{nullptr};
#endif

std::filesystem::path downloads_file() { return data_dir() / "downloads.json"; }

bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Caller holds SAVE_LOCK. False when the unreadable file could not be moved aside (it is then kept as is).
bool move_unreadable_aside() {
  if (!unreadable_file_pending) return true;
  auto path = downloads_file();
  auto stamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  auto aside = path;
  aside += ".";
  aside += std::to_string(stamp) + ".bad";
  std::error_code ec;
  std::filesystem::rename(path, aside, ec);
  if (ec && std::filesystem::exists(path)) return false;
  unreadable_file_pending = false;
  return true;
}

}  // namespace

void save_downloads() {
  std::lock_guard save(SAVE_LOCK);
  std::vector<Saved> records;
  for (auto& entry : DOWNLOADS.unfinished())
    records.push_back(Saved{entry.id, entry.kind, entry.target, entry.label, std::move(entry.files),
                            std::move(entry.finish)});
#ifdef VELMOR_TEST_HOOKS
  if (auto pause = save_pause.load()) pause();
#endif
  try {
    Json list = saved_jobs_json(records);
    if (!move_unreadable_aside()) return;
    (void)write_atomic(downloads_file(), list);
  } catch (const std::exception&) {
    // A path that is not UTF-8 cannot be written as JSON; the previous file stays.
  }
}

#ifdef VELMOR_TEST_HOOKS
void set_save_pause_for_tests(void (*pause)()) { save_pause.store(pause); }
#endif

void restore_downloads() {
  auto text = read_file(downloads_file(), LIST_FILE_CAP);
  if (!text) return;
  auto records = read_saved_jobs(*text);
  if (!records) {
    if (!blank(*text)) {
      std::lock_guard save(SAVE_LOCK);
      unreadable_file_pending = true;
    }
    return;
  }
  std::vector<DownloadEntry> entries;
  for (auto& record : *records) {
    DownloadEntry entry;
    entry.id = record.id;
    entry.kind = std::move(record.kind);
    entry.target = std::move(record.target);
    entry.label = std::move(record.label);
    for (const auto& file : record.files) {
      entry.total = saturating_add(entry.total, file.size);
      std::error_code ec;
      auto length = std::filesystem::file_size(file.dest, ec);
      if (ec) length = std::filesystem::file_size(part_path(file.dest), ec);
      if (!ec) entry.done = saturating_add(entry.done, length);
    }
    entry.state = DownloadState::paused;
    entry.files = std::move(record.files);
    entry.finish = std::move(record.finish);
    entry.control = new_control(CONTROL_PAUSE);
    entries.push_back(std::move(entry));
  }
  DOWNLOADS.with([&](DownloadTable& jobs) {
    for (auto& entry : entries) {
      std::string id = entry.id;
      jobs.insert_or_assign(std::move(id), std::move(entry));
    }
  });
}

}  // namespace velmor

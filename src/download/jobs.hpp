// Internals shared by job creation, the commands and the worker.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "download/downloads.hpp"

namespace velmor {

// Free space asked for beyond the missing bytes before a job starts.
inline constexpr std::uint64_t SPACE_MARGIN = 268435456;  // 256 MiB

// True for "done" and "error": the states in which a job no longer owns its kind, target and files.
bool is_settled(DownloadState state);

// Normalised destination paths of a job's files, for the one-writer-per-file rule.
std::vector<std::string> dest_keys(const std::vector<FileSpec>& files);

// Which other jobs a job must not overlap with: every unsettled job (a new job), or only those with a
// worker ("running", "verifying", "installing": a resumed job; a paused job writes nothing).
enum class ConflictScope { unsettled, with_worker };

// Inside `DOWNLOADS.with`. True when a job other than `except_id`, within `scope`, has the same kind and
// target, or one of the files named by `keys`.
bool job_conflicts(const DownloadTable& jobs, const std::string& kind, const std::string& target,
                   const std::vector<std::string>& keys, const std::string& except_id, ConflictScope scope);

// Inside `DOWNLOADS.with`. Takes the job out of the table and deletes the partial file of each of its files,
// except those that an unsettled job also names (restored duplicates share them); failures are ignored. Its
// finished files stay.
void remove_job(DownloadTable& jobs, DownloadTable::iterator job);

std::optional<std::uint64_t> download_free_space(const std::filesystem::path& folder);
#ifdef VELMOR_TEST_HOOKS
using FreeSpaceProbe = std::optional<std::uint64_t> (*)(const std::filesystem::path&);
// nullptr restores the real query.
void set_free_space_probe_for_tests(FreeSpaceProbe probe);
// Called by `save_downloads` between its snapshot and its write; nullptr for none.
void set_save_pause_for_tests(void (*pause)());
#endif

}  // namespace velmor

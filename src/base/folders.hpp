// The data folder, the models folder, the atomic JSON writer and the free-space query.
#pragma once

#include <fcntl.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/unique_fd.hpp"

struct stat;

namespace velmor {

namespace fs = std::filesystem;

// Process-wide counter behind temporary file names; the first write of a run uses 0.
extern std::atomic<std::uint64_t> TMP_COUNTER;

// `LOCALAPPDATA`, else `XDG_DATA_HOME`, else `$HOME/.local/share`, joined with "KorvoAI"; created 0700 when
// missing (failure ignored). Worked out anew on every call.
fs::path data_dir();

// Creates `dir` 0700 when missing, and takes the group's and others' rights away when it exists with them
// (failures ignored: a folder of another owner stays as it is).
void make_private_folder(const fs::path& dir);

// The `modelsDir` setting trimmed of Unicode white space when that leaves text, else the data folder's
// "models"; created when missing (failure ignored).
fs::path models_dir(std::string_view models_dir_setting);

// Bytes available to this user on the volume of the nearest existing ancestor of `path`.
std::optional<std::uint64_t> free_space(const fs::path& path);

// Writes `value` as pretty JSON to a temporary file beside `target`, then moves it over `target`.
// The file is created 0600. Error: `write_failure` of the failed step.
std::expected<void, std::string> write_atomic(const fs::path& target, const Json& value);
// The same with the file's text given.
std::expected<void, std::string> write_atomic_text(const fs::path& target, std::string_view bytes);
// The same with the file's text written by `fill` to the new file's descriptor: 0, or the errno of what failed.
std::expected<void, std::string> write_atomic_with(const fs::path& target, const std::function<int(int fd)>& fill);

// Writes bytes directly (files that are not JSON), mode 0600. Error: `write_failure` of the failed step.
std::expected<void, std::string> write_file_direct(const fs::path& target, std::string_view bytes);

// Largest files read back, by kind: anything larger is not one the application wrote.
// Settings, the engine choice and marker, the install id:
inline constexpr std::size_t SMALL_FILE_CAP = std::size_t{1} << 20;
// The model registry and ignore list, saved downloads, translations:
inline constexpr std::size_t LIST_FILE_CAP = std::size_t{64} << 20;
// One chat with its attachments:
inline constexpr std::size_t CHAT_FILE_CAP = std::size_t{256} << 20;
// Files of /proc, /sys and /etc, and pci.ids:
inline constexpr std::size_t SYSTEM_FILE_CAP = std::size_t{16} << 20;

// A descriptor open for reading (or with `flags`, such as O_WRONLY | O_CREAT | O_TRUNC), empty (errno set)
// unless `path` names a regular file (a link to one is followed). The open never blocks: a FIFO or device in
// a file's place is refused at once.
UniqueFd open_regular_file(const fs::path& path, struct stat& st, int flags = O_RDONLY);

// Writes all of `bytes` to `fd`, going on after interrupted and short writes. 0, or the errno of the write
// that failed (ENOSPC when the system takes nothing).
int write_fully(int fd, std::string_view bytes);

// Appends `length` bytes at `offset` of `from` to `to`, copied by the kernel where it can. 0, or the errno of
// what failed (EIO when `from` ends first).
int copy_fully(int from, std::uint64_t offset, std::uint64_t length, int to);

// Reads exactly `length` bytes at `offset` of `fd` into `into`, going on after interrupted and short reads;
// false on an error or at the file's end.
bool read_at(int fd, char* into, std::uint64_t length, std::uint64_t offset);

// Flushes the folder's list of names, so a rename in it survives a crash (failure ignored).
void sync_folder(const fs::path& folder);

// The whole file, or nothing when it cannot be read, is not a regular file (a link to one is followed, unless
// `flags` add O_NOFOLLOW) or holds more than `max_bytes`.
std::optional<std::string> read_file(const fs::path& path, std::size_t max_bytes, int flags = O_RDONLY);

// "Permission denied (os error 13)": how system errors reach the interface.
std::string system_error_text(int error_number);
std::string system_error_text(const std::error_code& ec);

// A file that could not be written: "E_WRITE|" and the system's text. A full disk or a spent quota (ENOSPC,
// EDQUOT) puts DISK_FULL between the two, so that the interface can say so in the user's language without
// reading the system's English: "E_WRITE|disk full|No space left on device (os error 28)".
inline constexpr std::string_view DISK_FULL = "disk full";
std::string write_failure(int error_number);
std::string write_failure(const std::error_code& ec);

// Path as text for answers: bytes that are not UTF-8 become U+FFFD.
std::string path_text(const fs::path& path);

// Unicode White_Space trimmed at both ends.
std::string trim_unicode(std::string_view text);

}  // namespace velmor

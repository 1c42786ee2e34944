/*
 * Works out the data and models folders, writes files whole, and reads them back under size caps.
 * Every writer goes through write_all, which opens a non-blocking 0600 descriptor, lets a fill
 * callback write, optionally fsyncs and then closes. write_atomic_with wraps it with a numbered
 * temporary beside the target and a rename over the target. Failed steps become write_failure
 * text, which marks a full disk or a spent quota. Readers open only regular files through
 * open_regular_file, and then loop over interrupted and short reads.
 */
#include "base/folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/unique_fd.hpp"

namespace velmor {

// Shared by every writer in the process, so two threads writing the same target never pick the
// same temporary name.
std::atomic<std::uint64_t> TMP_COUNTER{0};

namespace {

// The mode is set only on a folder created here, and only on its last component; an existing
// folder, or one that create_directories failed on, keeps its mode.
void create_folder(const fs::path& path, fs::perms perms) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return;
  fs::create_directories(path, ec);
  if (!ec) fs::permissions(path, perms, fs::perm_options::replace, ec);
}

// A variable set to the empty string counts as unset, so data_dir moves on to its next fallback.
const char* env_value(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

// fill returns 0 or an errno, and a non-zero value ends the write. O_TRUNC empties an existing
// file, and the 0600 mode applies only when the file is created here.
std::expected<void, std::string> write_all(const fs::path& path, const std::function<int(int fd)>& fill, bool sync) {
  // Non-blocking: opening a FIFO left in a file's place would otherwise wait for a reader for ever.
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600));
  if (file.fd < 0) return std::unexpected(write_failure(errno));
  if (int error = fill(file.fd)) return std::unexpected(write_failure(error));
  // A crash right after the move must not leave an empty file in place of a user's chat or settings.
  if (sync && ::fsync(file.fd) != 0) return std::unexpected(write_failure(errno));
  // The close is checked as well, because a write can still be reported as failed when the
  // descriptor is closed.
  if (file.close() != 0) return std::unexpected(write_failure(errno));
  return {};
}

}  // namespace

std::string system_error_text(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

// Other categories carry no errno, so their own message is used without the "(os error N)" suffix.
std::string system_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return system_error_text(ec.value());
  return ec.message();
}

std::string write_failure(int error_number) {
  std::string text = "E_WRITE|";
  // An example without the tag: EACCES gives "E_WRITE|Permission denied (os error 13)".
  if (error_number == ENOSPC || error_number == EDQUOT) text.append(DISK_FULL).append("|");
  return text + system_error_text(error_number);
}

std::string write_failure(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return write_failure(ec.value());
  return "E_WRITE|" + ec.message();
}

std::string path_text(const fs::path& path) { return lossy_utf8(path.native()); }

// Walks UTF-8 code points with U8_NEXT. An ill-formed sequence yields a negative code point, which
// counts as not space, so invalid bytes are kept. For example, NBSP, space, "ab", space and U+3000
// trim to "ab".
std::string trim_unicode(std::string_view text) {
  auto is_space_at = [&](std::size_t i, std::size_t& next) {
    UChar32 c;
    int32_t pos = static_cast<int32_t>(i);
    U8_NEXT(text.data(), pos, static_cast<int32_t>(text.size()), c);
    next = static_cast<std::size_t>(pos);
    return c >= 0 && u_isUWhiteSpace(c);
  };
  std::size_t begin = 0, next = 0;
  while (begin < text.size() && is_space_at(begin, next)) begin = next;
  // end starts at begin, so an all-space text yields "". end then follows the byte after the last
  // non-space code point, while scan runs to the end of the text.
  std::size_t end = begin, scan = begin;
  while (scan < text.size()) {
    bool space = is_space_at(scan, next);
    scan = next;
    if (!space) end = scan;
  }
  return std::string(text.substr(begin, end - begin));
}

// Falls back to the current directory when no variable is set. create_folder runs on every call,
// so a folder removed meanwhile is made again.
fs::path data_dir() {
  fs::path base;
  if (const char* local = env_value("LOCALAPPDATA")) base = local;
  else if (const char* xdg = env_value("XDG_DATA_HOME")) base = xdg;
  else if (const char* home = env_value("HOME")) base = fs::path(home) / ".local" / "share";
  else base = fs::current_path() / ".local" / "share";
  fs::path dir = base / "KorvoAI";
  create_folder(dir, fs::perms::owner_all);
  return dir;
}

// Masking with 07700 keeps the owner's bits and the setuid, setgid and sticky bits, and clears
// those of group and others: 0755 becomes 0700, and 02775 becomes 02700.
void make_private_folder(const fs::path& dir) {
  create_folder(dir, fs::perms::owner_all);
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 077) != 0)
    ::chmod(dir.c_str(), st.st_mode & 07700);
}

// A folder made here gets 0755, unlike the data folder's 0700.
fs::path models_dir(std::string_view models_dir_setting) {
  std::string trimmed = trim_unicode(models_dir_setting);
  fs::path dir = trimmed.empty() ? data_dir() / "models" : fs::path(trimmed);
  create_folder(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                         fs::perms::others_read | fs::perms::others_exec);
  return dir;
}

// Climbs parent by parent until stat succeeds, so a path not yet created reports the volume it
// will land on. A relative path stops after its first component, whose parent is empty, and "/" is
// its own parent. For example, 1000 available blocks of 4096 bytes give 4096000.
std::optional<std::uint64_t> free_space(const fs::path& path) {
  fs::path current = path;
  while (!current.empty()) {
    struct stat st {};
    if (::stat(current.c_str(), &st) == 0) {
      struct statvfs vfs {};
      if (::statvfs(current.c_str(), &vfs) != 0) return std::nullopt;
      return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
    }
    fs::path parent = current.parent_path();
    if (parent == current) break;
    current = parent;
  }
  return std::nullopt;
}

std::expected<void, std::string> write_atomic(const fs::path& target, const Json& value) {
  return write_atomic_text(target, to_pretty(value));
}

std::expected<void, std::string> write_atomic_text(const fs::path& target, std::string_view bytes) {
  return write_atomic_with(target, [&](int fd) { return write_fully(fd, bytes); });
}

// The temporary takes the target's name with its extension replaced: "settings.json" with counter
// 7 gives "settings.7.tmp", and "install-id" gives "install-id.7.tmp".
std::expected<void, std::string> write_atomic_with(const fs::path& target, const std::function<int(int fd)>& fill) {
  std::error_code ec;
  if (target.has_parent_path()) {
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(write_failure(ec));
  }
  std::uint64_t n = TMP_COUNTER.fetch_add(1);
  fs::path temporary = target;
  temporary.replace_extension(std::to_string(n) + ".tmp");
  // The target is untouched until the rename, so a failed write leaves the old file and removes
  // the partial temporary.
  if (auto written = write_all(temporary, fill, true); !written) {
    fs::remove(temporary, ec);
    return written;
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    int error_number = errno;
    fs::remove(temporary, ec);
    return std::unexpected(write_failure(error_number));
  }
  return {};
}

// No temporary and no fsync: the target is truncated first, so a failure midway leaves it short or
// empty.
std::expected<void, std::string> write_file_direct(const fs::path& target, std::string_view bytes) {
  return write_all(target, [&](int fd) { return write_fully(fd, bytes); }, false);
}

int write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // A write that takes zero bytes would otherwise loop for ever.
    if (n == 0) return ENOSPC;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// The kernel copies first, advancing `at`; whatever it did not copy continues through memory from
// where it stopped. Writes go to the current position of `to`. Example: 3 MiB asked, the kernel
// stops after 1 MiB, and two 1 MiB reads finish it.
int copy_fully(int from, std::uint64_t offset, std::uint64_t length, int to) {
  auto at = static_cast<off_t>(offset);
  while (length > 0) {
    ssize_t n = ::copy_file_range(from, &at, to, nullptr, length, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a pair the kernel cannot copy between, or the source's end: through memory below
    length -= static_cast<std::uint64_t>(n);
  }
  // Sized to what remains, so nothing is allocated when the kernel copied everything.
  std::string buffer(std::min<std::uint64_t>(length, 1 << 20), '\0');
  while (length > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
    errno = 0;
    // read_at at the source's end leaves errno at 0, which becomes EIO.
    if (!read_at(from, buffer.data(), n, static_cast<std::uint64_t>(at))) return errno && errno != EINTR ? errno : EIO;
    if (int error = write_fully(to, std::string_view(buffer.data(), n))) return error;
    at += static_cast<off_t>(n);
    length -= n;
  }
  return 0;
}

void sync_folder(const fs::path& folder) {
  // An empty folder means the current directory, as for a target with no folder part.
  UniqueFd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) (void)::fsync(dir.fd);
}

// The type is checked on the descriptor actually opened rather than on the path. Mode 0666 matters
// only with O_CREAT and is narrowed by the umask.
UniqueFd open_regular_file(const fs::path& path, struct stat& st, int flags) {
  UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666));
  if (!fd) return fd;
  int error = 0;
  if (::fstat(fd.fd, &st) != 0) error = errno;
  else if (!S_ISREG(st.st_mode)) error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  if (error == 0) return fd;
  fd.reset();
  // Set after the reset, so the caller sees the type error rather than anything the reset did to
  // errno.
  errno = error;
  return fd;
}

bool read_at(int fd, char* into, std::uint64_t length, std::uint64_t offset) {
  while (length > 0) {
    ssize_t n = ::pread(fd, into, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte pread means the file ended before `length` bytes, and it is reported like an
    // error.
    if (n <= 0) return false;
    into += n;
    length -= static_cast<std::uint64_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

std::optional<std::string> read_file(const fs::path& path, std::size_t max_bytes, int flags) {
  struct stat st {};
  UniqueFd file(open_regular_file(path, st, flags));
  if (file.fd < 0) return std::nullopt;
  // The size from fstat turns away a large file before reading, and a file of exactly max_bytes is
  // accepted.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return std::nullopt;
  std::string out;
  // Room past the end for readers that scan in wide blocks (the chat list's): they need not copy the text.
  out.reserve(static_cast<std::size_t>(st.st_size) + 64);
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    // Files of /proc report no size; one that grows while it is read is held to the cap too.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) return std::nullopt;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace velmor

// Unpacking engine release archives (ZIP and tar.gz) flat into one folder.
//
// Entry rules: a name must be a safe relative path (no NUL, no drive or UNC prefix, no leading separator,
// never climbing above its top; "/" and "\" both separate) or the entry is skipped; the target is the
// name's last component; folder entries are skipped. Regular files keep their exec bits. A symbolic link
// is kept only when its target is a plain file name (the release's versioned libraries); other links and
// special files are skipped. A target that exists is replaced, never written through.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include "engine/engine_internal.hpp"
#include "engine/variants.hpp"
#include "base/folders.hpp"
#include "base/unique_fd.hpp"

namespace velmor {

namespace {

// Release archives hold a few dozen files; a directory with more is not one.
constexpr std::size_t MAX_ARCHIVE_ENTRIES = 10000;

constexpr const char* UNPACK_LIMIT_TEXT = "E_ZIP|the archive unpacks to more than the size allowed";

struct ArchiveReader {
  archive* a = archive_read_new();
  ArchiveReader() = default;
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;
  ~ArchiveReader() {
    if (a) archive_read_free(a);
  }
};

std::string reader_text(archive* a) {
  const char* text = archive_error_string(a);
  return text ? std::string(text) : std::string("archive read error");
}

std::vector<std::string_view> split_components(std::string_view name) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/' || name[i] == '\\') {
      parts.push_back(name.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name)
    if (c == '/' || c == '\\' || c == '\0') return false;
  return true;
}

// Copies the entry's data, holding what it unpacks to (holes included) to `room`, the bytes the limits
// still allow for it. Result: the file's length.
std::expected<std::uint64_t, std::string> copy_entry_data(archive* a, int fd, la_int64_t entry_size,
                                                          std::uint64_t room) {
  const void* block = nullptr;
  std::size_t size = 0;
  la_int64_t offset = 0;
  la_int64_t written_to = 0;
  for (;;) {
    int rc = archive_read_data_block(a, &block, &size, &offset);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return std::unexpected(reader_text(a));
    if (offset < 0 || static_cast<std::uint64_t>(offset) + size > room) return std::unexpected(UNPACK_LIMIT_TEXT);
    if (offset > written_to && ::lseek(fd, offset, SEEK_SET) < 0) return std::unexpected(system_error_text(errno));
    if (int error = write_fully(fd, std::string_view(static_cast<const char*>(block), size)))
      return std::unexpected(system_error_text(error));
    written_to = offset + static_cast<la_int64_t>(size);
  }
  // A sparse tail: the file still gets its full length.
  if (entry_size > written_to && ::ftruncate(fd, entry_size) != 0) return std::unexpected(system_error_text(errno));
  return static_cast<std::uint64_t>(std::max(entry_size, written_to));
}

// Removes whatever is at `target` (a file or a link from an earlier entry) so nothing is written through it.
std::expected<void, std::string> clear_target(const fs::path& target) {
  if (::unlink(target.c_str()) != 0 && errno != ENOENT) return std::unexpected(system_error_text(errno));
  return {};
}

}  // namespace

std::optional<std::string> safe_entry_name(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
  if (name.front() == '/' || name.front() == '\\') return std::nullopt;
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
    return std::nullopt;
  int depth = 0;
  for (std::string_view part : split_components(name)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (depth == 0) return std::nullopt;
      --depth;
    } else {
      ++depth;
    }
  }
  return std::string(name);
}

std::string flat_target_name(std::string_view safe_name) {
  auto parts = split_components(safe_name);
  std::string_view last = parts.back();
  if (!last.empty() && last != "." && last != "..") return std::string(last);
  return std::string(safe_name);
}

std::expected<void, std::string> extract_archive(const fs::path& archive_path, const fs::path& dest,
                                                 const ArchiveLimits& limits) {
  struct stat st {};
  UniqueFd file(open_regular_file(archive_path, st));
  if (!file) return std::unexpected(system_error_text(errno));

  ArchiveReader reader;
  archive* a = reader.a;
  if (!a) return std::unexpected("E_ZIP|out of memory");
  archive_read_support_format_zip(a);
  archive_read_support_format_tar(a);
  archive_read_support_format_gnutar(a);
  archive_read_support_filter_gzip(a);
  if (archive_read_open_fd(a, file.fd, 64 * 1024) != ARCHIVE_OK) return std::unexpected("E_ZIP|" + reader_text(a));

  std::size_t entries = 0;
  std::uint64_t unpacked = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return std::unexpected("E_ZIP|" + reader_text(a));
    if (++entries > MAX_ARCHIVE_ENTRIES) return std::unexpected("E_ZIP|too many entries");
    if (archive_entry_is_encrypted(entry)) return std::unexpected("E_ZIP|encrypted entries are not supported");

    const char* raw_name = archive_entry_pathname(entry);
    if (!raw_name) raw_name = archive_entry_pathname_utf8(entry);
    if (!raw_name) continue;
    std::string_view name(raw_name);
    auto safe = safe_entry_name(name);
    if (!safe) continue;
    if (name.back() == '/' || name.back() == '\\') continue;
    auto type = archive_entry_filetype(entry);
    if (type == AE_IFDIR) continue;
    fs::path target = dest / flat_target_name(*safe);

    if (type == AE_IFLNK) {
      const char* link = archive_entry_symlink(entry);
      if (!link || !is_plain_file_name(link)) continue;
      if (auto cleared = clear_target(target); !cleared) return cleared;
      if (::symlink(link, target.c_str()) != 0) return std::unexpected(system_error_text(errno));
      continue;
    }
    // Hard links, devices, fifos and sockets are not part of a release.
    if (type != AE_IFREG || archive_entry_hardlink(entry)) continue;

    la_int64_t declared = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    std::uint64_t room = std::min(limits.entry_bytes, limits.total_bytes - unpacked);
    if (declared < 0 || static_cast<std::uint64_t>(declared) > room) return std::unexpected(UNPACK_LIMIT_TEXT);
    if (auto cleared = clear_target(target); !cleared) return cleared;
    mode_t mode = (archive_entry_perm(entry) & 0111) ? 0755 : 0644;
    UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!out) return std::unexpected(system_error_text(errno));
    auto length = copy_entry_data(a, out.fd, declared, room);
    if (!length) return std::unexpected(length.error());
    if (out.close() != 0) return std::unexpected(system_error_text(errno));
    unpacked += *length;
  }
  return {};
}

}  // namespace velmor

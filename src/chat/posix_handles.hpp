// The owner of the directory streams the chat files use (file descriptors: base/unique_fd.hpp).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace velmor {

struct DirHandle {
  DIR* dir;
  explicit DirHandle(DIR* d) : dir(d) {}
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;
  ~DirHandle() {
    if (dir) ::closedir(dir);
  }
};

// A folder opened for listing without following a link in its place: a `chats` link leads to files the store
// never wrote. A null stream, with errno set, when it cannot be opened.
inline DirHandle open_folder_nofollow(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return DirHandle(nullptr);
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    int error = errno;
    ::close(fd);
    errno = error;
  }
  return DirHandle(dir);
}

}  // namespace velmor

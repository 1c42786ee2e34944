// The owners of a file descriptor and of a directory stream: each closes its handle when it goes.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <utility>

namespace velmor {

struct UniqueFd {
  int fd = -1;
  UniqueFd() = default;
  explicit UniqueFd(int f) : fd(f) {}
  UniqueFd(UniqueFd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  void reset(int f = -1) {
    if (fd >= 0) ::close(fd);
    fd = f;
  }
  int release() { return std::exchange(fd, -1); }
  // Closes now and answers close's result: a writer checks it, as a delayed write error shows up there.
  int close() { return ::close(release()); }
  explicit operator bool() const { return fd >= 0; }
};

// A directory stream, as `opendir` gives it (null when the folder cannot be opened, errno set).
struct DirHandle {
  DIR* dir = nullptr;
  explicit DirHandle(DIR* d) : dir(d) {}
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;
  ~DirHandle() {
    if (dir) ::closedir(dir);
  }
};

}  // namespace velmor

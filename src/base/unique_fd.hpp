// The one owner of a file descriptor: move-only, closed when it goes.
#pragma once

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

}  // namespace velmor

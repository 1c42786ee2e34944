// Owners of the POSIX handles the chat files use.
#pragma once

#include <dirent.h>
#include <unistd.h>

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

struct FileDescriptor {
  int fd;
  explicit FileDescriptor(int f) : fd(f) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
  // Closes now and reports the result (a delayed write error shows up here).
  int close() {
    int f = fd;
    fd = -1;
    return ::close(f);
  }
};

}  // namespace velmor

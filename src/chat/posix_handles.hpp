// The owner of the directory streams the chat files use (file descriptors: base/unique_fd.hpp).
#pragma once

#include <dirent.h>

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

}  // namespace velmor

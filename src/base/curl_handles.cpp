#include "base/curl_handles.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <tuple>
#include <vector>

namespace velmor {
namespace {

curl_socket_t open_close_on_exec(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// An open descriptor and the file it names: a number closed and opened again meanwhile names another file.
using Descriptor = std::tuple<int, dev_t, ino_t>;

std::vector<Descriptor> open_descriptors() {
  std::vector<Descriptor> out;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return out;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    struct stat info{};
    if (end == entry->d_name || *end != '\0' || fd == own || ::fstat(static_cast<int>(fd), &info) != 0) continue;
    out.emplace_back(static_cast<int>(fd), info.st_dev, info.st_ino);
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CURL* CurlEasy::new_handle() {
  CURL* handle = curl_easy_init();
  if (handle) curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, open_close_on_exec);
  return handle;
}

// Another thread's descriptor opened meanwhile may be marked as well; every descriptor of ours is opened
// close-on-exec anyway.
CURLM* CurlMulti::new_handle() {
  const std::vector<Descriptor> before = open_descriptors();
  CURLM* handle = curl_multi_init();
  for (const Descriptor& d : open_descriptors()) {
    if (std::binary_search(before.begin(), before.end(), d)) continue;
    const int fd = std::get<0>(d);
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  return handle;
}

}  // namespace velmor

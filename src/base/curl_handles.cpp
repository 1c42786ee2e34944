#include "base/curl_handles.hpp"

#include <sys/socket.h>

#include <mutex>

namespace velmor {
namespace {

curl_socket_t open_close_on_exec(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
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

}  // namespace velmor

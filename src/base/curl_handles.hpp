// The libcurl handles of our HTTP clients (base/http.cpp and the chat worker), each owned for a scope.
#pragma once

#include <curl/curl.h>

#include <string>

namespace velmor {

// curl_global_init, once for the process.
void init_curl_once();

// An easy handle whose connection sockets are close-on-exec: a process started while a request runs (the page's
// process, which WebKit starts with every descriptor not marked so) must not hold the connection open after we
// close it, or the engine would keep answering into it, its slot taken.
struct CurlEasy {
  CURL* handle = new_handle();
  CurlEasy() = default;
  ~CurlEasy() {
    if (handle) curl_easy_cleanup(handle);
  }
  CurlEasy(const CurlEasy&) = delete;
  CurlEasy& operator=(const CurlEasy&) = delete;

 private:
  static CURL* new_handle();
};

// A multi handle whose wake-up socket pair is close-on-exec too, for the same processes: libcurl (7.88) opens
// it without the flag and offers no hook, so the descriptors that appear while it is made are given the flag.
struct CurlMulti {
  CURLM* handle = new_handle();
  CurlMulti() = default;
  ~CurlMulti() {
    if (handle) curl_multi_cleanup(handle);
  }
  CurlMulti(const CurlMulti&) = delete;
  CurlMulti& operator=(const CurlMulti&) = delete;

 private:
  static CURLM* new_handle();
};

// The easy handle's membership in the multi handle; it must end before either handle is cleaned up (removing
// a transfer that has not finished closes its connection).
struct MultiMembership {
  CURLM* multi;
  CURL* easy;
  bool added;
  MultiMembership(CURLM* m, CURL* e) : multi(m), easy(e), added(curl_multi_add_handle(m, e) == CURLM_OK) {}
  ~MultiMembership() {
    if (added) curl_multi_remove_handle(multi, easy);
  }
  MultiMembership(const MultiMembership&) = delete;
  MultiMembership& operator=(const MultiMembership&) = delete;
};

struct CurlHeaderList {
  curl_slist* list = nullptr;
  CurlHeaderList() = default;
  ~CurlHeaderList() { curl_slist_free_all(list); }
  CurlHeaderList(const CurlHeaderList&) = delete;
  CurlHeaderList& operator=(const CurlHeaderList&) = delete;
  bool append(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) return false;
    list = next;
    return true;
  }
};

}  // namespace velmor

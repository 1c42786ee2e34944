// A one-request-at-a-time HTTP server on 127.0.0.1 written on raw sockets, so a test controls every byte
// of the answer and when it arrives: split characters, broken bodies, silent connections.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.hpp"

namespace velmor::testing {

// `head` stops before the blank line that ends the headers; `body` is everything read after that
// blank line.
struct ReceivedRequest {
  std::string head;  // request line and headers
  std::string body;
  // Starts after the first CRLF, so the request line is never taken for a header. Each header name
  // is lowered before comparing, so `lower_name` must already be lower case. The first match wins.
  // Leading spaces are stripped from the value but trailing ones are kept: "Content-Length: 12"
  // gives "12".
  std::optional<std::string> header(const std::string& lower_name) const {
    std::size_t pos = 0;
    while ((pos = head.find("\r\n", pos)) != std::string::npos) {
      pos += 2;
      auto end = head.find("\r\n", pos);
      // The last header has no CRLF after it, because `head` stops before the blank line; npos
      // takes the rest of `head`.
      std::string line = head.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      auto colon = line.find(':');
      // A line with no colon is skipped rather than ending the search.
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (name == lower_name) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(value.begin());
        return value;
      }
    }
    return std::nullopt;
  }
};

// The open connection of one request, handed to the test's script.
struct Connection {
  int fd;
  // False once the client has gone.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
      // would end the test process. The loop handles partial writes.
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // One chunk of a chunked body.
  bool chunk(std::string_view data) {
    char size[32];
    // The size is written in lower-case hex, so 26 bytes give "1a\r\n". An empty `data` sends
    // "0\r\n\r\n", the same bytes as end_chunks.
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return send(size) && send(data) && send("\r\n");
  }
  // The zero-size chunk that ends a chunked body, with no trailers.
  bool end_chunks() { return send("0\r\n\r\n"); }
  void pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
  // Waits until the client closes its end (true) or `ms` pass (false).
  bool client_closed_within(int ms) {
    // Polls in 20 ms slices until the deadline. Whatever the client still sends is read and thrown
    // away. A recv result of 0 (orderly close) or an error counts as closed.
    pollfd p{fd, POLLIN, 0};
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
      if (::poll(&p, 1, 20) > 0) {
        char buffer[256];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return true;
      }
    }
    return false;
  }
};

class LoopbackServer {
 public:
  using Script = std::function<void(Connection&, const ReceivedRequest&)>;

  explicit LoopbackServer(Script script) : script_(std::move(script)) {
    // The port in `addr` is left at zero, so the system picks a free port; getsockname then reads
    // back the one chosen.
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The thread starts last, after port_ is set, so callers can connect as soon as the
    // constructor returns.
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    // Setting the flag and shutting down the listener makes a blocked accept fail, so serve
    // returns. join waits for any script that is still running. The listener is closed only after
    // join, so its descriptor is not reused while the thread might still use it.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }

  // Returns a copy taken under the lock, because the serving thread appends to the list.
  std::vector<ReceivedRequest> requests() {
    std::lock_guard guard(lock_);
    return requests_;
  }
  // True once the script of a request has returned.
  bool wait_scripts(std::size_t count, int ms = 20000) {
    std::unique_lock guard(lock_);
    return finished_cv_.wait_for(guard, std::chrono::milliseconds(ms), [&] { return finished_ >= count; });
  }

  // A status line, headers for a chunked event stream, and nothing else yet.
  static std::string stream_head(int status = 200) {
    // The reason phrase is always "X". With no Content-Length, the body must follow through chunk
    // and end_chunks.
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
  }
  static std::string plain_answer(int status, const std::string& body, const std::string& type = "text/plain") {
    // Content-Length plus Connection: close give the client a complete, self-contained answer.
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }

 private:
  // Serves one connection at a time and runs the script on this thread. A second client waits in
  // the listen backlog of 8 until the current script returns and the socket is closed.
  void serve() {
    while (!stopping_) {
      int fd = ::accept(listener_, nullptr, nullptr);
      // After shutdown in the destructor, accept fails and the thread ends here.
      if (fd < 0) return;
      ReceivedRequest request;
      if (read_request(fd, request)) {
        {
          std::lock_guard guard(lock_);
          // The request is stored before the script runs, so requests() shows it even while the
          // answer is still being sent.
          requests_.push_back(request);
        }
        Connection connection{fd};
        script_(connection, request);
      }
      ::close(fd);
      std::lock_guard guard(lock_);
      ++finished_;
      finished_cv_.notify_all();
    }
  }

  // Reads until the blank line, then until `body` holds at least Content-Length bytes; a missing
  // header means an empty body. Bytes from one recv may run past the head: if the blank line
  // starts at 100 and 110 bytes have arrived, `body` already has 6 bytes. Returns false if the
  // client closes or fails first.
  static bool read_request(int fd, ReceivedRequest& out) {
    std::string data;
    char buffer[65536];
    std::size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    out.head = data.substr(0, head_end);
    auto length = out.header("content-length");
    std::size_t want = length ? std::stoul(*length) : 0;
    out.body = data.substr(head_end + 4);
    while (out.body.size() < want) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      out.body.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

  Script script_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  // Atomic because the destructor's thread writes it while serve reads it.
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable finished_cv_;
  std::vector<ReceivedRequest> requests_;
  // Guarded by lock_ and signalled through finished_cv_ for wait_scripts.
  std::size_t finished_ = 0;
};

}  // namespace velmor::testing

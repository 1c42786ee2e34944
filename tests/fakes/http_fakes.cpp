/*
 * Implements the loopback fakes declared in the header. FakeHttpServer binds, then listens on its
 * own thread. RequestLog guards its vector with a mutex and wakes waiters on each add. TcpFake's
 * acceptor hands every connection to the `serve` callback on a new thread and keeps each fd; the
 * destructor raises `stopping_`, shuts the listener down to end `accept4`, and shuts every client
 * down to unblock workers before joining them. ScopedEnv and CleanNetwork set environment
 * variables and undo them in reverse order.
 */
#include "fakes/http_fakes.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "base/settings.hpp"
#include "base/test_overrides.hpp"

namespace velmor::testing {

FakeHttpServer::FakeHttpServer(const std::function<void(httplib::Server&)>& routes, int at) {
  routes(server);
  // With `at` 0 the kernel picks the port; a failed bind to a given port yields -1, so either
  // failure reaches the throw below.
  port = at == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", at) ? at : -1);
  if (port <= 0) throw std::runtime_error("fake server could not bind");
  thread = std::thread([this] { server.listen_after_bind(); });
  // `stop` does nothing until the loop runs, so a server stopped before that would never end.
  for (int i = 0; i < 10000 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeHttpServer::~FakeHttpServer() {
  server.stop();
  if (thread.joinable()) thread.join();
}

std::string SeenRequest::header(const char* name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

void RequestLog::add(const httplib::Request& request) {
  std::lock_guard guard(lock);
  seen.push_back(SeenRequest{request.method, request.target, request.version, request.body, request.headers});
  changed.notify_all();
}

std::vector<SeenRequest> RequestLog::all() {
  std::lock_guard guard(lock);
  return seen;
}

std::size_t RequestLog::count() {
  std::lock_guard guard(lock);
  return seen.size();
}

bool RequestLog::wait_for_count(std::size_t n, int timeout_ms) {
  std::unique_lock guard(lock);
  // Returns true at once when `n` is already reached, and false when the time runs out first.
  return changed.wait_for(guard, std::chrono::milliseconds(timeout_ms), [&] { return seen.size() >= n; });
}

TcpFake::TcpFake(Serve serve) : serve_(std::move(serve)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname reads back below.
  address.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("bind failed");
  }
  socklen_t length = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

void TcpFake::accept_loop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // The destructor's shutdown of the listener makes accept fail, and `stopping_` tells that
      // apart from a real error; any other error also ends the loop.
      if (stopping_.load()) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard guard(lock_);
    // Checked again under the lock, so no worker is added once the destructor has swapped
    // `workers_` out.
    if (stopping_.load()) {
      ::close(fd);
      return;
    }
    ++accepted;
    client_fds_.push_back(fd);
    // The fd stays owned by TcpFake and is closed only in the destructor, so a `serve` callback
    // must not close it.
    workers_.emplace_back([this, fd] { serve_(fd); });
  }
}

TcpFake::~TcpFake() {
  stopping_.store(true);
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard guard(lock_);
    // Wakes every worker blocked on its connection.
    for (int fd : client_fds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  for (auto& worker : workers) worker.join();
  // Closing only after every worker has joined means no worker can see its fd number reused by
  // another socket.
  for (int fd : client_fds_) ::close(fd);
  ::close(listen_fd_);
}

FullListener::FullListener() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  socklen_t length = sizeof address;
  if (!listener || ::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.fd, 0) != 0 || ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("full listener: no listening socket");
  port = ntohs(address.sin_port);
  // Backlog 0 queues one connection; this one takes the place for good.
  waiting.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The connect completes even though the listener never accepts, because the kernel finishes the
  // handshake into the backlog.
  if (!waiting || ::connect(waiting.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("full listener: the waiting connection failed");
}

std::string read_request_head(int fd) {
  std::string head;
  char c;
  // Reading one byte at a time leaves any body unread. A head over 65536 bytes, a peer close or an
  // error all yield an empty string.
  while (head.size() < 65536) {
    ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    head.push_back(c);
    if (head.ends_with("\r\n\r\n")) return head;
  }
  return {};
}

bool send_text(int fd, std::string_view text) {
  while (!text.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the test process.
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void wait_for_close(int fd) {
  char buffer[1024];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    // Returns on the peer's close (0) or on an error; a shutdown from the TcpFake destructor also
    // makes recv return 0.
    if (n <= 0) return;
  }
}

TcpFake::Serve stall_after_request(std::atomic<bool>& seen) {
  // `seen` is captured by reference, so it must outlive the TcpFake.
  return [&seen](int fd) {
    if (read_request_head(fd).empty()) return;
    seen.store(true);
    wait_for_close(fd);
  };
}

TcpFake::Serve endless_body() {
  return [](int fd) {
    if (read_request_head(fd).empty()) return;
    if (!send_text(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                       "Transfer-Encoding: chunked\r\n\r\n"))
      return;
    const std::string chunk = "1000\r\n" + std::string(0x1000, 'x') + "\r\n";
    while (send_text(fd, chunk)) {
    }
  };
}

TcpFake::Serve proxy_answering(std::mutex& lock, std::vector<std::string>& request_lines) {
  return [&lock, &request_lines](int fd) {
    std::string head = read_request_head(fd);
    if (head.empty()) return;
    // The head always holds a CRLF, since it ends with a blank line.
    std::string line = head.substr(0, head.find("\r\n"));
    {
      std::lock_guard guard(lock);
      request_lines.push_back(line);
    }
    if (line.starts_with("CONNECT ")) {
      send_text(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nproxied");
    wait_for_close(fd);
  };
}

ScopedEnv::ScopedEnv(std::string variable, std::optional<std::string> value) : name(std::move(variable)) {
  // A variable that is set but empty is saved as "" and restored as set, not unset.
  if (const char* old = std::getenv(name.c_str())) saved = old;
  if (value) ::setenv(name.c_str(), value->c_str(), 1);
  else ::unsetenv(name.c_str());
  reload_test_overrides();
}

ScopedEnv::~ScopedEnv() {
  if (saved) ::setenv(name.c_str(), saved->c_str(), 1);
  else ::unsetenv(name.c_str());
  reload_test_overrides();
}

CleanNetwork::CleanNetwork() {
  // Both spellings are cleared, so no proxy variable leaks in from the test's environment.
  for (const char* name : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                           "NO_PROXY", "no_proxy"})
    env.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
  OFFLINE.store(false);
}

CleanNetwork::~CleanNetwork() {
  OFFLINE.store(false);
  while (!env.empty()) env.pop_back();  // newest first, so a variable set twice ends as it began
}

void CleanNetwork::set(const char* name, const std::string& value) {
  // For example, after `set("HTTP_PROXY", "a")` the destructor first undoes this guard, which
  // leaves the variable unset. It then undoes the constructor's guard, which restores the original
  // value.
  env.push_back(std::make_unique<ScopedEnv>(name, value));
}

}  // namespace velmor::testing

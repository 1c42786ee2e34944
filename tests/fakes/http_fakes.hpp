// Loopback HTTP fakes: an httplib server for ordinary answers and a raw TCP listener for what httplib
// cannot do on purpose (count connections, stall, answer without end, act as a proxy).
#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"

namespace velmor::testing {

// An httplib server on 127.0.0.1 and a free port, or on `at` when given; routes are set before it starts.
struct FakeHttpServer {
  httplib::Server server;
  int port = 0;
  std::thread thread;
  explicit FakeHttpServer(const std::function<void(httplib::Server&)>& routes, int at = 0);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// What a fake saw of one request.
struct SeenRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string version;
  std::string body;
  httplib::Headers headers;
  std::string header(const char* name) const;
};

// A thread-safe record of requests.
struct RequestLog {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<SeenRequest> seen;
  void add(const httplib::Request& request);
  std::vector<SeenRequest> all();
  std::size_t count();
  // Waits (bounded) until at least `n` requests were seen.
  bool wait_for_count(std::size_t n, int timeout_ms = 20000);
};

// A raw loopback TCP listener; each connection is served by `serve` on a thread of its own.
struct TcpFake {
  using Serve = std::function<void(int fd)>;
  explicit TcpFake(Serve serve);
  ~TcpFake();
  TcpFake(const TcpFake&) = delete;
  TcpFake& operator=(const TcpFake&) = delete;
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
  int connections() const { return accepted.load(); }

  int port = 0;

 private:
  void accept_loop();
  Serve serve_;
  int listen_fd_ = -1;
  std::atomic<int> accepted{0};
  std::atomic<bool> stopping_{false};
  std::mutex lock_;
  std::vector<int> client_fds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// A loopback listener that never accepts, its queue of one waiting connection taken: the kernel drops
// every further connection attempt, which runs out of time without an answer.
struct FullListener {
  UniqueFd listener;
  UniqueFd waiting;
  int port = 0;
  FullListener();
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// Reads a request head up to its blank line; empty when the peer closed first.
std::string read_request_head(int fd);
bool send_text(int fd, std::string_view text);
// Blocks until the peer closes the connection (or the fake stops).
void wait_for_close(int fd);

// Serves: reads the request, flags `seen`, then never answers.
TcpFake::Serve stall_after_request(std::atomic<bool>& seen);
// Serves: a 200 head, then a chunked body without end.
TcpFake::Serve endless_body();
// Serves as a plain HTTP proxy: records each request line, answers "proxied" (CONNECT gets 403).
TcpFake::Serve proxy_answering(std::mutex& lock, std::vector<std::string>& request_lines);

// Sets (or unsets, with nullopt) an environment variable while it lives; the test overrides are re-read both
// times, so a VELMOR_TEST_ variable takes effect at once.
struct ScopedEnv {
  std::string name;
  std::optional<std::string> saved;
  ScopedEnv(std::string variable, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
};

// Clears every proxy variable and the offline switch while it lives; `set` adds variables on top.
struct CleanNetwork {
  std::vector<std::unique_ptr<ScopedEnv>> env;
  CleanNetwork();
  ~CleanNetwork();
  CleanNetwork(const CleanNetwork&) = delete;
  CleanNetwork& operator=(const CleanNetwork&) = delete;
  void set(const char* name, const std::string& value);
};

}  // namespace velmor::testing

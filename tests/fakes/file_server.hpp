// A loopback HTTP/1.1 file server for download tests: serves byte ranges ("bytes=<n>-") and plays scripted
// faults per request (statuses, ignored ranges, wrong lengths, odd Content-Range headers, cut or stalled
// bodies, slow bodies). One request per connection ("Connection: close").
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmor::testing {

// How one answer departs from a plain, range-honouring answer.
struct Behaviour {
  int status = 0;                            // non-zero: answer only this status (404, 416, 500, 302...)
  std::string location;                      // Location of a 3xx answer
  bool ignore_range = false;                 // answer 200 with the whole file even to a range request
  std::optional<std::uint64_t> announce;     // Content-Length (200) or the total of Content-Range (206)
  std::optional<std::string> content_range;  // replaces the Content-Range header of a 206 answer
  bool omit_length = false;                  // no Content-Length header (the end is the closed connection)
  bool content_encoding = false;             // adds "Content-Encoding: identity"
  std::optional<std::uint64_t> cut_after;    // closes the connection after this many body bytes
  std::optional<std::uint64_t> stall_after;  // sends nothing more after this many body bytes until released
  std::size_t chunk = 65536;                 // bytes per send
  std::chrono::milliseconds delay{0};        // pause before each send (slow bodies)
  std::chrono::milliseconds head_delay{0};   // pause before the answer's head
};

struct LoggedRequest {
  std::string path;
  std::optional<std::string> range;  // the Range header as received
  std::optional<std::string> accept_encoding;
};

class FakeFileServer {
 public:
  FakeFileServer();
  ~FakeFileServer();
  FakeFileServer(const FakeFileServer&) = delete;
  FakeFileServer& operator=(const FakeFileServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path) const;

  // Serves bytes held in memory, or a file read from disk (large files).
  void put(const std::string& path, std::string bytes);
  void put_file(const std::string& path, const std::filesystem::path& file);
  // The next requests of `path` take these behaviours in turn; afterwards `fallback` applies.
  void script(const std::string& path, std::vector<Behaviour> next);
  void set_fallback(const std::string& path, Behaviour fallback);

  std::vector<LoggedRequest> requests();
  std::size_t request_count(const std::string& path);
  // Waits (bounded) until at least `count` requests of `path` have arrived.
  bool wait_requests(const std::string& path, std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Lets every stalled body go on.
  void release_stalls();

 private:
  struct Resource {
    std::string bytes;
    std::optional<std::filesystem::path> file;
    std::uint64_t size = 0;
    std::deque<Behaviour> next;
    Behaviour fallback;
  };
  void accept_loop();
  void serve(int fd);
  // Stalls while the releases are still at `stall_generation`.
  bool send_body(int fd, const Resource& resource, std::uint64_t offset, std::uint64_t length, const Behaviour& b,
                 std::uint64_t stall_generation);

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex lock_;
  std::condition_variable changed_;
  std::map<std::string, Resource> resources_;
  std::vector<LoggedRequest> log_;
  std::uint64_t stall_generation_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> connections_;
};

}  // namespace velmor::testing

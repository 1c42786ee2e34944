/*
 * Serves files over raw HTTP/1.1 on a loopback port the kernel picks, so tests can shape each
 * answer down to the byte: ranges, stalls, cut bodies and false lengths. An accept thread starts
 * one thread per connection; each reads one request, logs it, takes the resource's next scripted
 * Behaviour or else its fallback, answers and closes. Resources, the request log, the threads and
 * the stall generation are shared under lock_, and changed_ is notified when a request is logged,
 * when stalls are released and when the server stops. The destructor stops the acceptor before
 * joining connection threads.
 */
#include "fakes/file_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <stdexcept>

namespace velmor::testing {

namespace {

std::string lower(std::string text) {
  for (auto& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE; a zero-byte send
// also counts as failure.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// True once the peer has closed its side (nothing else is expected from it after the request).
bool peer_closed(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char byte;
  // Peeking leaves any pending byte unread; zero means an orderly close.
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 302: return "Found";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

FakeFileServer::FakeFileServer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick; getsockname reads the chosen port back.
  address.sin_port = 0;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 64) != 0)
    throw std::runtime_error("bind failed");
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeFileServer::~FakeFileServer() {
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  {
    std::lock_guard guard(lock_);
    // Wakes stalled bodies and wait_requests callers so they notice stopping_.
    changed_.notify_all();
  }
  // The acceptor is joined before connections_ is swapped out, so no thread is added afterwards
  // and each one is joined; connection threads notice stopping_ within their 100 ms poll or at
  // their next chunk.
  acceptor_.join();
  ::close(listener_);
  std::vector<std::thread> threads;
  {
    std::lock_guard guard(lock_);
    threads.swap(connections_);
  }
  for (auto& t : threads) t.join();
}

std::string FakeFileServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void FakeFileServer::put(const std::string& path, std::string bytes) {
  std::lock_guard guard(lock_);
  auto& r = resources_[path];
  r.size = bytes.size();
  r.bytes = std::move(bytes);
  // Bytes replace any file; the script and fallback stay.
  r.file.reset();
}

void FakeFileServer::put_file(const std::string& path, const std::filesystem::path& file) {
  std::lock_guard guard(lock_);
  auto& r = resources_[path];
  // The size is fixed now, while the file itself is read on each request.
  r.size = std::filesystem::file_size(file);
  r.bytes.clear();
  r.file = file;
}

void FakeFileServer::script(const std::string& path, std::vector<Behaviour> next) {
  std::lock_guard guard(lock_);
  auto& r = resources_[path];
  // Replaces the queue; each request takes one from the front.
  r.next.assign(next.begin(), next.end());
}

void FakeFileServer::set_fallback(const std::string& path, Behaviour fallback) {
  std::lock_guard guard(lock_);
  resources_[path].fallback = std::move(fallback);
}

std::vector<LoggedRequest> FakeFileServer::requests() {
  std::lock_guard guard(lock_);
  return log_;
}

std::size_t FakeFileServer::request_count(const std::string& path) {
  std::lock_guard guard(lock_);
  return static_cast<std::size_t>(
      std::count_if(log_.begin(), log_.end(), [&](const LoggedRequest& r) { return r.path == path; }));
}

bool FakeFileServer::wait_requests(const std::string& path, std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock guard(lock_);
  // The count is checked again on every notify; false means the limit passed first.
  return changed_.wait_for(guard, limit, [&] {
    return static_cast<std::size_t>(std::count_if(log_.begin(), log_.end(), [&](const LoggedRequest& r) {
             return r.path == path;
           })) >= count;
  });
}

void FakeFileServer::release_stalls() {
  std::lock_guard guard(lock_);
  // Bodies stalled under an older generation see it change and go on.
  ++stall_generation_;
  changed_.notify_all();
}

void FakeFileServer::accept_loop() {
  while (!stopping_) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Any other error ends accepting for good.
      return;
    }
    std::lock_guard guard(lock_);
    connections_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

void FakeFileServer::serve(int fd) {
  std::string head;
  char buffer[4096];
  // Reads until the blank line that ends the headers, or 64 KiB; the 100 ms poll lets a quiet
  // connection notice stopping_ instead of blocking in recv.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) == 0) {
      if (stopping_) return;
      continue;
    }
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  auto line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  auto first_space = request_line.find(' ');
  auto second_space = request_line.find(' ', first_space + 1);
  if (first_space == std::string::npos || second_space == std::string::npos) return;
  LoggedRequest logged;
  // The target is kept as sent, query included, and matched exactly against resources_.
  logged.path = request_line.substr(first_space + 1, second_space - first_space - 1);
  for (std::size_t at = line_end + 2; at < head.size();) {
    auto end = head.find("\r\n", at);
    if (end == std::string::npos || end == at) break;
    std::string header = head.substr(at, end - at);
    at = end + 2;
    auto colon = header.find(':');
    if (colon == std::string::npos) continue;
    // Names are lowercased; only Range and Accept-Encoding are kept.
    std::string name = lower(header.substr(0, colon));
    std::string value = header.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    if (name == "range") logged.range = value;
    if (name == "accept-encoding") logged.accept_encoding = value;
  }

  Resource resource;
  Behaviour b;
  bool found = false;
  // Taken with the request, before the client sees anything of the answer: a release that follows what the
  // client saw (the request logged, the headers) lets this body go on too.
  std::uint64_t stall_generation = 0;
  {
    std::lock_guard guard(lock_);
    stall_generation = stall_generation_;
    // Logged even for unknown paths, which then answer 404.
    log_.push_back(logged);
    changed_.notify_all();
    auto it = resources_.find(logged.path);
    if (it != resources_.end()) {
      found = true;
      if (!it->second.next.empty()) {
        b = it->second.next.front();
        it->second.next.pop_front();
      } else {
        b = it->second.fallback;
      }
      // Copied so the answer and body are sent without holding lock_.
      resource.bytes = it->second.bytes;
      resource.file = it->second.file;
      resource.size = it->second.size;
    }
  }
  if (!found) b.status = 404;
  // Sleeps in 5 ms steps so a stopping server is not held up.
  for (auto waited = std::chrono::milliseconds(0); waited < b.head_delay && !stopping_; waited += std::chrono::milliseconds(5))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));

  // A nonzero status gives a bodiless answer; 416 also reports the resource's size.
  if (b.status != 0) {
    std::string answer = "HTTP/1.1 " + std::to_string(b.status) + " " + reason(b.status) + "\r\n";
    if (!b.location.empty()) answer += "Location: " + b.location + "\r\n";
    if (b.status == 416) answer += "Content-Range: bytes */" + std::to_string(resource.size) + "\r\n";
    answer += "Content-Length: 0\r\nConnection: close\r\n\r\n";
    send_all(fd, answer);
    return;
  }

  std::uint64_t offset = 0;
  bool partial = false;
  // Only the start is used: "bytes=100-199" on 1000 bytes serves 100 to 999 with "Content-Range:
  // bytes 100-999/1000". A spec that is not digits then '-', such as "bytes=-500", falls back to
  // the whole body with 200.
  if (logged.range && !b.ignore_range && logged.range->starts_with("bytes=")) {
    std::string_view spec = std::string_view(*logged.range).substr(6);
    std::uint64_t start = 0;
    auto [end, ec] = std::from_chars(spec.data(), spec.data() + spec.size(), start);
    if (ec == std::errc() && end != spec.data() + spec.size() && *end == '-') {
      if (start >= resource.size) {
        send_all(fd, "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + std::to_string(resource.size) +
                         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
      }
      offset = start;
      partial = true;
    }
  }
  std::uint64_t length = resource.size - offset;
  std::string answer = partial ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
  if (partial) {
    // announce replaces the total here, or the whole Content-Length for 200, while the real length
    // is still sent.
    std::string total = b.announce ? std::to_string(*b.announce) : std::to_string(resource.size);
    std::string range = b.content_range.value_or("bytes " + std::to_string(offset) + "-" +
                                                 std::to_string(resource.size - 1) + "/" + total);
    answer += "Content-Range: " + range + "\r\n";
    if (!b.omit_length) answer += "Content-Length: " + std::to_string(length) + "\r\n";
  } else if (!b.omit_length) {
    answer += "Content-Length: " + std::to_string(b.announce.value_or(length)) + "\r\n";
  }
  // Only the header; the body stays as stored.
  if (b.content_encoding) answer += "Content-Encoding: identity\r\n";
  answer += "Content-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
  if (!send_all(fd, answer)) return;
  send_body(fd, resource, offset, length, b, stall_generation);
}

bool FakeFileServer::send_body(int fd, const Resource& resource, std::uint64_t offset, std::uint64_t length,
                               const Behaviour& b, std::uint64_t stall_generation) {
  int file = -1;
  if (resource.file) {
    file = ::open(resource.file->c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) return false;
  }
  struct CloseFile {
    int fd;
    ~CloseFile() {
      if (fd >= 0) ::close(fd);
    }
  } close_file{file};
  // Chunks are b.chunk bytes, with zero raised to one.
  std::string buffer(std::max<std::size_t>(b.chunk, 1), '\0');
  std::uint64_t sent = 0;
  bool stall_over = false;
  while (sent < length) {
    if (stopping_) return false;
    // Returning false closes the connection mid-body; cut_after counts bytes of this answer, not
    // file offsets.
    if (b.cut_after && sent >= *b.cut_after) return false;
    // A stall happens once per answer; with lock_ released, peer_closed is checked every 20 ms so
    // a client that hangs up ends it.
    if (b.stall_after && sent >= *b.stall_after && !stall_over) {
      std::unique_lock guard(lock_);
      while (!stopping_ && stall_generation_ == stall_generation) {
        guard.unlock();
        if (peer_closed(fd)) return false;
        guard.lock();
        changed_.wait_for(guard, std::chrono::milliseconds(20));
      }
      stall_over = true;
      if (stopping_) return false;
    }
    if (b.delay.count() > 0) std::this_thread::sleep_for(b.delay);
    std::uint64_t limit = length - sent;
    if (b.cut_after) limit = std::min(limit, *b.cut_after - sent);
    // Chunks end at the cut or stall point: with chunk 4096 and stall_after 1000, the first piece
    // is 1000 bytes, then the stall, then pieces of up to 4096.
    if (b.stall_after && !stall_over && *b.stall_after > sent) limit = std::min(limit, *b.stall_after - sent);
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(limit, buffer.size()));
    std::string_view piece;
    if (file >= 0) {
      // A short read sends what it got; zero means the file ended early.
      ssize_t got = ::pread(file, buffer.data(), n, static_cast<off_t>(offset + sent));
      if (got <= 0) return false;
      piece = std::string_view(buffer.data(), static_cast<std::size_t>(got));
    } else {
      piece = std::string_view(resource.bytes).substr(static_cast<std::size_t>(offset + sent), n);
    }
    if (!send_all(fd, piece)) return false;
    sent += piece.size();
  }
  return true;
}

}  // namespace velmor::testing

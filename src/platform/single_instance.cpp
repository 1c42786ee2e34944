/*
 * Lets one running copy per user receive the arguments of later starts. claim_instance decides the
 * role: the holder of the exclusive flock also owns a listening socket, and any other start is
 * second. A second start calls send_hand_over, which connects, sends one JSON HandOver, closes its
 * writing side and waits for a one-byte acknowledgement. The first instance runs accept_hand_over,
 * then read_hand_over until the peer's end of stream, then decode_hand_over and
 * acknowledge_hand_over. All sockets are non-blocking, so both sides are bounded by polls or
 * deadlines rather than blocking reads.
 */
#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/folders.hpp"
#include "base/json.hpp"
#include "base/record.hpp"

namespace velmor {

// Names the three HandOver fields for the JSON record used by encode_hand_over and
// decode_hand_over.
template <class V> void describe(HandOver& h, V& v) {
  v("args", h.args, Def);
  v("cwd", h.cwd, Def);
  v("startupId", h.startupId, Def);
}

namespace {

using Clock = std::chrono::steady_clock;

// Refuses a path of sizeof sun_path bytes or more, because the copy below also stores the
// terminating NUL.
bool fill_address(const std::filesystem::path& socket, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const std::string& text = socket.native();
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Clamped at zero so an expired deadline makes poll return at once instead of waiting forever on
  // a negative timeout.
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `events` on `fd` until the deadline; false on time-out or error.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  // The timeout is recomputed on each pass, so a signal interruption does not extend the wait past
  // the deadline.
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, remaining_ms(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

bool send_all(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    if (!wait_for(fd, POLLOUT, deadline)) return false;
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE that would end
    // the process; partial sends loop on the rest.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One attempt: connect, send, wait for the acknowledgement.
enum class Attempt { delivered, not_listening, failed };

Attempt try_hand_over(const std::filesystem::path& socket, const std::string& text, Clock::time_point deadline) {
  sockaddr_un address;
  if (!fill_address(socket, address)) return Attempt::failed;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Attempt::failed;
  // Connecting non-blocking lets the deadline bound the handshake.
  if (::connect(fd.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // ENOENT means no socket file and ECONNREFUSED means nobody listening; both are retried by
    // send_hand_over.
    if (errno == ENOENT || errno == ECONNREFUSED) return Attempt::not_listening;
    if (errno != EINPROGRESS && errno != EAGAIN) return Attempt::failed;
    if (!wait_for(fd.fd, POLLOUT, deadline)) return Attempt::failed;
    int error = 0;
    socklen_t length = sizeof error;
    // A failing getsockopt leaves error at 0, so it counts as failed, not as not_listening.
    if (::getsockopt(fd.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
      return error == ECONNREFUSED ? Attempt::not_listening : Attempt::failed;
  }
  if (!send_all(fd.fd, text, deadline)) return Attempt::failed;
  ::shutdown(fd.fd, SHUT_WR);
  if (!wait_for(fd.fd, POLLIN, deadline)) return Attempt::failed;
  char ack = 0;
  // Any single byte counts as the acknowledgement.
  return ::recv(fd.fd, &ack, 1, 0) == 1 ? Attempt::delivered : Attempt::failed;
}

}  // namespace

std::filesystem::path instance_dir(const std::filesystem::path& fallback) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  // An empty XDG_RUNTIME_DIR is treated as unset.
  if (runtime && *runtime && std::filesystem::is_directory(runtime, ec)) return runtime;
  return fallback;
}

InstancePaths instance_paths(const std::filesystem::path& dir, std::string_view identifier) {
  std::string id(identifier);
  return {dir / (id + ".lock"), dir / (id + ".sock")};
}

std::expected<ClaimResult, std::string> claim_instance(const InstancePaths& paths) {
  // O_NOFOLLOW makes the open fail when the lock path is a symbolic link.
  UniqueFd lock(::open(paths.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return std::unexpected(system_error_text(errno));
  while (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // Another process holds the lock, so this start is second; the lock descriptor closes on
    // return.
    if (errno == EWOULDBLOCK) return ClaimResult{InstanceRole::second, {}};
    return std::unexpected(system_error_text(errno));
  }

  sockaddr_un address;
  if (!fill_address(paths.socket, address)) return std::unexpected(system_error_text(ENAMETOOLONG));
  // Whoever held the lock before us is gone; its socket file is stale.
  ::unlink(paths.socket.c_str());
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener) return std::unexpected(system_error_text(errno));
  if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return std::unexpected(system_error_text(errno));
  ::chmod(paths.socket.c_str(), 0600);
  if (::listen(listener.fd, 8) != 0) return std::unexpected(system_error_text(errno));
  // Both descriptors move into the claim; an earlier error return closes them, which also releases
  // the lock.
  return ClaimResult{InstanceRole::first, InstanceClaim{std::move(lock), std::move(listener)}};
}

bool send_hand_over(const std::filesystem::path& socket, const HandOver& message, std::chrono::milliseconds budget) {
  const auto deadline = Clock::now() + budget;
  const std::string text = encode_hand_over(message);
  for (;;) {
    // Each attempt shares the one deadline; with a 250 ms budget and nobody listening, attempts
    // come about 100 ms apart and the third sleep is cut to the roughly 50 ms left.
    switch (try_hand_over(socket, text, deadline)) {
      case Attempt::delivered:
        return true;
      case Attempt::failed:
        return false;
      case Attempt::not_listening:
        break;
    }
    // The first instance holds the lock but is not listening yet (it is starting or ending).
    if (remaining_ms(deadline) <= 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(100, remaining_ms(deadline))));
  }
}

std::optional<UniqueFd> accept_hand_over(int listener) {
  for (;;) {
    // With no waiting connection accept4 fails with EAGAIN and the function returns nothing.
    UniqueFd connection(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!connection) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    ucred peer{};
    socklen_t length = sizeof peer;
    // Connections from other users are dropped and the loop moves on to the next waiting one.
    if (::getsockopt(connection.fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::getuid())
      continue;  // closed by the destructor; look for the next waiting connection
    return connection;
  }
}

ReadState read_hand_over(int connection, std::string& buffer) {
  char chunk[4096];
  for (;;) {
    ssize_t n = ::recv(connection, chunk, sizeof chunk, 0);
    // A zero-byte read is the peer's shutdown from try_hand_over, so the message is whole.
    if (n == 0) return ReadState::complete;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadState::more;
      return ReadState::failed;
    }
    // Bytes beyond the limit are dropped. Example: with 65000 bytes buffered and 4096 read, room
    // is 536, the buffer reaches 65536 and reading stops as complete.
    std::size_t room = HAND_OVER_LIMIT - std::min(HAND_OVER_LIMIT, buffer.size());
    buffer.append(chunk, std::min(room, static_cast<std::size_t>(n)));
    if (buffer.size() >= HAND_OVER_LIMIT) return ReadState::complete;
  }
}

void acknowledge_hand_over(int connection) {
  const char ack = '\n';
  // Best effort without blocking; if the peer has gone, the failure is ignored and the second
  // start times out on its own.
  [[maybe_unused]] ssize_t n = ::send(connection, &ack, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

std::string encode_hand_over(const HandOver& message) { return to_compact(to_json_value(message)); }

std::optional<HandOver> decode_hand_over(std::string_view text) {
  auto parsed = read_record_text<HandOver>(text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

}  // namespace velmor

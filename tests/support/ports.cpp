/*
 * Hands out loopback ports that no other test process gets at the same time. reserve_port reads
 * the kernel's ephemeral range from /proc, and test_port_block turns it into a block of ports just
 * outside that range. reserve_port then walks the block from a random start: for each port it
 * first takes an abstract Unix socket claim, then checks with port_bindable that a plain bind
 * succeeds. The claim lives in the returned ReservedPort, and PortPool keeps such reservations
 * until it goes.
 */
#include "support/ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <random>
#include <stdexcept>
#include <system_error>

#include "base/folders.hpp"

namespace velmor::testing {

namespace {

constexpr int LARGEST_BLOCK = 8192;
// Fewer would run out while the suites run side by side.
constexpr int SMALLEST_BLOCK = 1024;
// Ports below need privileges.
constexpr int LOWEST_PORT = 1024;
constexpr int HIGHEST_PORT = 65535;

// Accepts only a whole decimal word from 1 to 65535: from_chars takes no sign or spaces, the stop
// check refuses trailing characters such as "80x", and "0" fails the range test.
std::optional<int> port_number(std::string_view word) {
  int value = 0;
  const char* end = word.data() + word.size();
  auto [stop, error] = std::from_chars(word.data(), end, value);
  if (error != std::errc{} || stop != end || value < 1 || value > HIGHEST_PORT) return std::nullopt;
  return value;
}

std::vector<std::string> words(std::string_view text) {
  constexpr std::string_view space = " \t\n\r\v\f";
  std::vector<std::string> out;
  for (std::size_t start = text.find_first_not_of(space); start != std::string_view::npos;) {
    std::size_t end = std::min(text.find_first_of(space, start), text.size());
    out.emplace_back(text.substr(start, end - start));
    start = text.find_first_not_of(space, end);
  }
  return out;
}

}  // namespace

std::expected<PortBlock, std::string> test_port_block(std::string_view ephemeral_range) {
  auto range = words(ephemeral_range);
  // Anything but exactly two words, like an empty read or three numbers, leaves both empty and
  // takes the error path.
  std::optional<int> low = range.size() == 2 ? port_number(range[0]) : std::nullopt;
  std::optional<int> high = range.size() == 2 ? port_number(range[1]) : std::nullopt;
  if (!low || !high || *low > *high) {
    std::string shown;
    for (const std::string& word : range) shown += (shown.empty() ? "" : " ") + word;
    return std::unexpected("net.ipv4.ip_local_port_range holds \"" + shown + "\", not a range of two port numbers");
  }
  auto block = [](int first, int last) {
    return PortBlock{static_cast<std::uint16_t>(first), static_cast<std::uint16_t>(last)};
  };
  // Below the range first: with "32768 60999", first is 32768 - 8192 = 24576 and the block is
  // 24576..32767; with a low of 1024 nothing fits below (0 ports), so the block above is tried.
  if (int first = std::max(LOWEST_PORT, *low - LARGEST_BLOCK); *low - first >= SMALLEST_BLOCK)
    return block(first, *low - 1);
  // Above: with "1024 60999", last is min(65535, 69191) = 65535, giving 61000..65535, which is
  // 4536 ports.
  if (int last = std::min(HIGHEST_PORT, *high + LARGEST_BLOCK); last - *high >= SMALLEST_BLOCK)
    return block(*high + 1, last);
  return std::unexpected("net.ipv4.ip_local_port_range is \"" + std::to_string(*low) + " " + std::to_string(*high) +
                         "\": tests take loopback ports from outside that range and need " +
                         std::to_string(SMALLEST_BLOCK) + " of them between " + std::to_string(LOWEST_PORT) +
                         " and " + std::to_string(HIGHEST_PORT) +
                         ", below or above it (the default range is \"32768 60999\")");
}

bool port_bindable(std::uint16_t port) {
  UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) return false;
  // No SO_REUSEADDR or SO_REUSEPORT: with either, the bind would pass a connection lingering in TIME_WAIT
  // that still fails a server binding with other options.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return ::bind(sock.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

UniqueFd claim_port(std::uint16_t port) {
  UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) throw std::system_error(errno, std::generic_category(), "claim_port: socket");
  // The name fills sun_path whole: Node pads a shorter abstract name with zero bytes in some versions and
  // not in others, and this way both bind the same address.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string name = "velmor-test-port-" + std::to_string(port);
  // sun_path[0] stays zero from the value initialisation, which makes the name abstract; the bind
  // below passes the whole structure's size, so the trailing zeros are part of the name.
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  if (::bind(sock.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return sock;
  if (errno == EADDRINUSE) return UniqueFd();
  throw std::system_error(errno, std::generic_category(), "claim_port: bind " + name);
}

ReservedPort reserve_port() {
  auto block = test_port_block(read_file("/proc/sys/net/ipv4/ip_local_port_range", SYSTEM_FILE_CAP).value_or(""));
  if (!block) throw std::runtime_error("reserve_port: " + block.error());
  const int count = block->last - block->first + 1;
  // A random start spreads concurrent processes over the block, so they rarely try the same first
  // port.
  const int start = static_cast<int>(std::random_device{}() % static_cast<unsigned>(count));
  for (int i = 0; i < count; ++i) {
    auto port = static_cast<std::uint16_t>(block->first + (start + i) % count);
    // The claim comes before the bind test, so only the process holding a port's claim tests it;
    // when the port is not bindable, the claim is dropped at the end of this iteration.
    if (UniqueFd claim = claim_port(port); claim && port_bindable(port)) return ReservedPort{port, std::move(claim)};
  }
  throw std::runtime_error("reserve_port: every port from " + std::to_string(block->first) + " to " +
                           std::to_string(block->last) + " is taken");
}

std::uint16_t PortPool::take() {
  // Reserved outside the lock, so a slow scan does not hold up other take calls; the lock guards
  // only taken_, and the port is read before the move.
  ReservedPort reserved = reserve_port();
  std::uint16_t port = reserved.port;
  std::lock_guard guard(lock_);
  taken_.push_back(std::move(reserved));
  return port;
}

}  // namespace velmor::testing

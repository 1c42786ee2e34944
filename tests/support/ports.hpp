// Loopback ports for tests that no other test, in this process or another, gets while one holds it. The
// end-to-end tests (tests/e2e/lib/ports.mjs) keep the same rule and the same claims, so the two never hand
// out one port twice; port_blocks.json holds the cases both check their block against.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.hpp"

namespace velmor::testing {

// The ports reservations come from, given the kernel's ephemeral range as /proc/sys/net/ipv4/
// ip_local_port_range shows it (bind(0) and outgoing connections take their ports from that range): up to
// 8192 ports just below it but not below 1024, else just above it but not past 65535. A block of fewer than
// 1024 ports is refused, and so is a range that cannot be read: the error names the setting and its value.
struct PortBlock {
  std::uint16_t first = 0;
  std::uint16_t last = 0;
};
std::expected<PortBlock, std::string> test_port_block(std::string_view ephemeral_range);

// Whether a bind to 127.0.0.1:`port` without reuse options succeeds now: nothing holds the port, neither a
// listener, a bound socket nor a connection lingering in TIME_WAIT, so the bind of any server there succeeds
// whatever reuse options it sets (cpp-httplib sets SO_REUSEPORT alone, which a TIME_WAIT left by a server
// with SO_REUSEADDR still refuses).
bool port_bindable(std::uint16_t port);

// A claim on `port` among every test process of the machine (of its network namespace, as the ports are):
// the abstract Unix socket name "velmor-test-port-<port>", padded with zero bytes to the whole address. The
// kernel frees it when its holder ends, any user can take it, and no file or folder is involved. Empty when
// another process holds it; throws on any other failure.
UniqueFd claim_port(std::uint16_t port);

// A port from the block that was `port_bindable` when it was reserved, claimed while the object lives. Nothing
// listens on it until the holder starts something there; a test that expects "connection refused" keeps the
// reservation while it connects.
struct ReservedPort {
  std::uint16_t port = 0;
  UniqueFd claim;
};
ReservedPort reserve_port();

// Reserved ports handed out one after another, all released together when the pool goes (for a seam that
// asks for a port now and then, like the engine's start).
class PortPool {
 public:
  std::uint16_t take();

 private:
  std::mutex lock_;
  std::vector<ReservedPort> taken_;
};

}  // namespace velmor::testing

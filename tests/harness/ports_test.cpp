// The tests' port reservations: the block they come from for each ephemeral range, the probe that passes a
// port only where every server can bind it, and claims that hold among processes and end with their holder.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "fakes/http_fakes.hpp"
#include "support/ports.hpp"
#include "support/test_support.hpp"

namespace velmor {
namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

// A listener on 127.0.0.1:`port` with SO_REUSEADDR, as Node's servers set it.
UniqueFd listen_on(std::uint16_t port) {
  UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(sock.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = loopback(port);
  if (::bind(sock.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(sock.fd, 1) != 0)
    throw std::runtime_error("listen_on " + std::to_string(port) + ": " + std::strerror(errno));
  return sock;
}

// One connection to such a listener that its server side closes first, so that side lingers in TIME_WAIT
// once everything is closed, with no socket of this process left on the port.
UniqueFd leave_time_wait(std::uint16_t port) {
  UniqueFd listener = listen_on(port);
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr = loopback(port);
  if (::connect(client.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("connect " + std::to_string(port) + ": " + std::strerror(errno));
  UniqueFd server(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
  char byte = 0;
  ::shutdown(server.fd, SHUT_WR);
  if (::recv(client.fd, &byte, 1, 0) != 0) throw std::runtime_error("the server's end did not reach the client");
  client.reset();
  // The client's end, once read, has moved the server's side into TIME_WAIT.
  if (::recv(server.fd, &byte, 1, 0) != 0) throw std::runtime_error("the client's end did not reach the server");
  return {};
}

// The TCP states (as /proc/net/tcp numbers them: "0A" listening, "06" TIME_WAIT) of the sockets whose local
// port is `port`.
std::vector<std::string> tcp_states(std::uint16_t port) {
  std::istringstream table(testing::read_text("/proc/net/tcp"));
  std::string line;
  std::getline(table, line);  // the heading
  std::vector<std::string> states;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (std::stoul(local.substr(local.find(':') + 1), nullptr, 16) == port) states.push_back(state);
  }
  return states;
}

// Whether the project's HTTP servers (cpp-httplib: SO_REUSEPORT alone on Linux) can bind 127.0.0.1:`port`.
bool http_server_binds(std::uint16_t port) {
  try {
    testing::FakeHttpServer server([](httplib::Server&) {}, port);
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

// The end-to-end tests check their own rule against the same cases.
TEST(TestPorts, TheBlockLiesOutsideTheEphemeralRangeElseTheSettingIsNamed) {
  Json cases = Json::parse(testing::read_text(VELMOR_PORT_BLOCK_CASES));
  ASSERT_FALSE(cases.empty());
  for (const Json& c : cases) {
    SCOPED_TRACE(c["why"].get<std::string>());
    auto block = testing::test_port_block(c["range"].get<std::string>());
    if (c.contains("block")) {
      ASSERT_TRUE(block) << block.error();
      EXPECT_EQ(block->first, c["block"][0]);
      EXPECT_EQ(block->last, c["block"][1]);
    } else {
      ASSERT_FALSE(block) << block->first << "-" << block->last;
      EXPECT_EQ(block.error(), c["error"]);
    }
  }
}

TEST(TestPorts, AReservedPortComesFromTheBlockAndIsClaimedUntilItsHolderGoes) {
  auto block = testing::test_port_block(testing::read_text("/proc/sys/net/ipv4/ip_local_port_range"));
  ASSERT_TRUE(block) << block.error();
  std::uint16_t released = 0;
  {
    testing::ReservedPort first = testing::reserve_port();
    testing::ReservedPort second = testing::reserve_port();
    EXPECT_NE(first.port, second.port);
    for (std::uint16_t port : {first.port, second.port}) {
      EXPECT_GE(port, block->first);
      EXPECT_LE(port, block->last);
      EXPECT_FALSE(testing::claim_port(port)) << "port " << port << " was claimed twice";
    }
    released = first.port;
  }
  EXPECT_TRUE(testing::claim_port(released)) << "port " << released << " stayed claimed after its holder went";
}

// The probe passes a port only where every server of the project binds: not where a connection of a server
// that set SO_REUSEADDR (as Node's do) lingers in TIME_WAIT, which refuses the HTTP servers' bind.
TEST(TestPorts, APortIsBindableOnlyWhenNothingHoldsItNotEvenAConnectionInTimeWait) {
  struct Case {
    const char* name;
    std::function<UniqueFd(std::uint16_t)> hold;
    std::vector<std::string> states;
    bool bindable;
  };
  const std::vector<Case> cases = {
      {"nothing on the port", [](std::uint16_t) { return UniqueFd(); }, {}, true},
      {"a listener", listen_on, {"0A"}, false},
      {"a closed server's connection in TIME_WAIT", leave_time_wait, {"06"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ReservedPort reserved = testing::reserve_port();
    UniqueFd held = c.hold(reserved.port);
    ASSERT_EQ(tcp_states(reserved.port), c.states);
    EXPECT_EQ(testing::port_bindable(reserved.port), c.bindable);
    EXPECT_EQ(http_server_binds(reserved.port), c.bindable);
  }
}

// Run by the end-to-end tests' port check (tests/e2e/tests/ports.test.mjs) in a process of its own: claims
// the port that VELMOR_CLAIM_PORT names, else reserves one, and prints "held <port>" and holds it until its
// input ends, or prints "taken <port>".
TEST(TestPorts, DISABLED_HoldForAnotherProcess) {
  testing::ReservedPort held;
  if (const char* wanted = std::getenv("VELMOR_CLAIM_PORT")) {
    held.port = static_cast<std::uint16_t>(std::atoi(wanted));
    held.claim = testing::claim_port(held.port);
  } else {
    held = testing::reserve_port();
  }
  std::cout << (held.claim ? "held " : "taken ") << held.port << std::endl;
  char buffer[256];
  while (held.claim && ::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
}

}  // namespace
}  // namespace velmor

// The tests' port reservations: the block they come from for each ephemeral range, and claims that hold
// among processes and end with their holder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "support/ports.hpp"
#include "support/test_support.hpp"

namespace velmor {
namespace {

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

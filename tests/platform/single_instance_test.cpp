/*
 * Exercises the single-instance guard: a lock decides whether a start is the first or a second
 * one, the first listens on a Unix socket, and a second start sends its arguments, working folder
 * and startup id there and waits for an acknowledgement. serve_one plays the first instance's
 * side, and tests run the sender on one thread while the other end serves or stays silent. Lock
 * and socket paths come from instance_paths under a temporary home, so tests do not touch each
 * other. The message codec is checked for its size limit and malformed JSON, and instance_dir for
 * its choice of runtime folder.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <future>
#include <thread>

#include "platform/single_instance.hpp"
#include "support/test_support.hpp"

namespace velmor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Plays the first instance for one hand-over: accepts, reads to the end, acknowledges.
std::optional<HandOver> serve_one(int listener) {
  // Every wait here is bounded at 20 seconds, so a broken sender fails the test instead of hanging
  // it.
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, 20000) != 1) return std::nullopt;
  auto connection = accept_hand_over(listener);
  if (!connection) return std::nullopt;
  std::string buffer;
  for (;;) {
    pollfd q{connection->fd, POLLIN, 0};
    if (::poll(&q, 1, 20000) != 1) return std::nullopt;
    // read_hand_over appends to buffer and reports more until the message ends, so the loop polls
    // again between partial reads.
    ReadState state = read_hand_over(connection->fd, buffer);
    if (state == ReadState::failed) return std::nullopt;
    if (state == ReadState::complete) break;
  }
  // send_hand_over only succeeds once acknowledged, as NobodyAnswersWithinTheBudget shows, so the
  // acknowledgement is sent before the buffer is decoded.
  acknowledge_hand_over(connection->fd);
  return decode_hand_over(buffer);
}

TEST(SingleInstance, FirstClaimsSecondHandsOver) {
  testing::TempHome home;
  InstancePaths paths = instance_paths(home.root, "com.korvo.ai");
  EXPECT_EQ(paths.lock, home.root / "com.korvo.ai.lock");
  EXPECT_EQ(paths.socket, home.root / "com.korvo.ai.sock");

  auto first = claim_instance(paths);
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->role, InstanceRole::first);
  struct stat st{};
  ASSERT_EQ(::stat(paths.socket.c_str(), &st), 0);
  // The socket is expected to be readable and writable by its owner only, mode 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The lock belongs to an open file description: a second claim, even from this process, is a second start.
  auto second = claim_instance(paths);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->role, InstanceRole::second);

  // The first instance serves on another thread, because send_hand_over blocks until it is
  // acknowledged.
  auto served = std::async(std::launch::async, [&] { return serve_one(first->claim.listener.fd); });
  // A non-ASCII argument checks that its bytes come through encoding and decoding unchanged.
  HandOver message{{"velmor", "--x", "ئۇيغۇر"}, "/home/someone", "token-1"};
  EXPECT_TRUE(send_hand_over(paths.socket, message, 20s));
  auto received = served.get();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->args, message.args);
  EXPECT_EQ(received->cwd, message.cwd);
  EXPECT_EQ(received->startupId, message.startupId);
}

TEST(SingleInstance, LockReleasedWithItsHolder) {
  testing::TempHome home;
  InstancePaths paths = instance_paths(home.root, "id");
  {
    auto first = claim_instance(paths);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->role, InstanceRole::first);
  }
  // The old socket file is still there; the next first instance replaces it and is reachable.
  EXPECT_TRUE(fs::exists(paths.socket));
  // Leaving the block above destroyed first and released its lock, so this claim is first again
  // despite the leftover socket file.
  auto again = claim_instance(paths);
  ASSERT_TRUE(again) << again.error();
  ASSERT_EQ(again->role, InstanceRole::first);
  auto served = std::async(std::launch::async, [&] { return serve_one(again->claim.listener.fd); });
  EXPECT_TRUE(send_hand_over(paths.socket, HandOver{{"a"}, "/", ""}, 20s));
  EXPECT_TRUE(served.get());
}

// The lock is held but the socket is not listening yet: the second start keeps trying.
TEST(SingleInstance, RetriesUntilTheFirstListens) {
  testing::TempHome home;
  InstancePaths paths = instance_paths(home.root, "id");
  // The sender starts before anything is claimed; its 20-second budget covers the 300 ms in which
  // no socket exists.
  auto sender = std::async(std::launch::async, [&] { return send_hand_over(paths.socket, HandOver{{"a"}, "/", ""}, 20s); });
  std::this_thread::sleep_for(300ms);
  auto first = claim_instance(paths);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->role, InstanceRole::first);
  auto received = serve_one(first->claim.listener.fd);
  EXPECT_TRUE(received);
  EXPECT_TRUE(sender.get());
}

TEST(SingleInstance, NobodyAnswersWithinTheBudget) {
  testing::TempHome home;
  InstancePaths paths = instance_paths(home.root, "id");
  // With no socket to connect to, the 200 ms budget runs out and the send returns false.
  EXPECT_FALSE(send_hand_over(paths.socket, HandOver{}, 200ms));  // no socket at all

  // A listener that accepts but never acknowledges.
  auto first = claim_instance(paths);
  ASSERT_TRUE(first);
  // Nothing serves this listener, so no acknowledgement comes within 300 ms and the send fails.
  EXPECT_FALSE(send_hand_over(paths.socket, HandOver{}, 300ms));
}

TEST(SingleInstance, MessagesAreBoundedAndChecked) {
  EXPECT_FALSE(decode_hand_over("not json"));
  // args must be an array, and a key given twice is refused rather than one copy winning; an empty
  // object decodes to empty fields.
  EXPECT_FALSE(decode_hand_over(R"({"args":"x"})"));
  EXPECT_FALSE(decode_hand_over(R"({"args":[],"args":[]})"));
  auto empty = decode_hand_over("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->args.empty());

  // A sender that never stops is cut off at the limit instead of filling memory; the cut message is refused.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  UniqueFd reader(fds[0]), writer(fds[1]);
  // One argument of HAND_OVER_LIMIT bytes plus the JSON around it makes the encoded message longer
  // than the limit.
  std::string big = encode_hand_over(HandOver{{std::string(HAND_OVER_LIMIT, 'a')}, "/", ""});
  auto writing = std::async(std::launch::async, [&] {
    std::string_view rest = big;
    while (!rest.empty()) {
      // MSG_NOSIGNAL turns a send to the closed reader into an error return instead of SIGPIPE,
      // which ends the writer loop.
      ssize_t n = ::send(writer.fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n > 0) rest.remove_prefix(static_cast<std::size_t>(n));
      else if (n < 0 && errno != EAGAIN) return;
      else std::this_thread::sleep_for(1ms);
    }
  });
  std::string buffer;
  ReadState state = ReadState::more;
  while (state == ReadState::more) {
    pollfd p{reader.fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1);
    state = read_hand_over(reader.fd, buffer);
  }
  // Reading stops as complete once buffer holds exactly the limit, and the cut JSON must not
  // decode.
  EXPECT_EQ(state, ReadState::complete);
  EXPECT_EQ(buffer.size(), HAND_OVER_LIMIT);
  EXPECT_FALSE(decode_hand_over(buffer));
  // Closing the reader makes the writer's next send fail with an error other than EAGAIN, so
  // writing.get() returns.
  reader.reset();
  writing.get();
}

TEST(SingleInstance, RuntimeFolder) {
  testing::TempHome home;
  // The variable is saved here and put back at the end so the test leaves the environment as it
  // found it.
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  std::string saved_value = saved ? saved : "";
  ::setenv("XDG_RUNTIME_DIR", home.root.c_str(), 1);
  EXPECT_EQ(instance_dir("/fallback"), home.root);
  ::setenv("XDG_RUNTIME_DIR", (home.root / "missing").c_str(), 1);
  // A runtime folder that does not exist is passed over for the fallback, the same result as when
  // the variable is unset.
  EXPECT_EQ(instance_dir("/fallback"), fs::path("/fallback"));
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(instance_dir("/fallback"), fs::path("/fallback"));
  if (saved) ::setenv("XDG_RUNTIME_DIR", saved_value.c_str(), 1);
}

}  // namespace
}  // namespace velmor

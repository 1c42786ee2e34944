// The HTTP worker against a loopback server that scripts every byte of the answer.
#include <gtest/gtest.h>

#include <cstdlib>

#include "chat/chat_stream.hpp"
#include "chat/loopback_server.hpp"
#include "support/ports.hpp"

namespace velmor {
namespace {

using testing::Connection;
using testing::LoopbackServer;
using testing::ReceivedRequest;

// The lines are kept in arrival order. The failure is the text of the last failure or broken item.
struct WorkerResult {
  std::vector<std::string> lines;
  std::optional<std::string> failure;
  bool broken = false;  // the failure came as a broken connection
};

// This starts chat_post_worker on a thread and drains the shared channel until an item that is
// neither a line nor a failure. That item is closed, or a time-out after 60 s. Reading goes on
// after a failure, and the thread is then joined.
WorkerResult run_worker(std::uint16_t port, std::optional<std::string> key = std::nullopt, std::string body = "{}",
                        WorkerLimits limits = {}) {
  // The test and the worker thread both hold the channel.
  auto channel = std::make_shared<LineChannel>();
  std::thread worker(chat_post_worker, channel, std::move(key), std::move(body), port, limits);
  WorkerResult out;
  for (;;) {
    StreamItem item = channel->receive_until(StreamClock::now() + std::chrono::seconds(60));
    if (item.kind == StreamItem::line) out.lines.push_back(item.text);
    else if (item.kind == StreamItem::failure || item.kind == StreamItem::broken) {
      out.failure = item.text;
      out.broken = item.kind == StreamItem::broken;
    } else {
      break;
    }
  }
  // The worker is joined only after the channel ended, so no send is in flight when the channel
  // goes away.
  worker.join();
  return out;
}

// "\r\n" and "\n" both end a line, and a lone "\r" before "\r\n" stays in the line, as in "data:
// c\r". Empty lines are kept, and text with no final line feed is still delivered, as "tail".
TEST(ChatWorkerTest, SplitsTheBodyIntoLines) {
  struct Case {
    const char* name;
    std::function<void(Connection&)> answer;
    std::vector<std::string> lines;
  } cases[] = {
      {"LF and CRLF, empty lines kept, last line without a line feed",
       [](Connection& c) {
         c.send(LoopbackServer::stream_head());
         // Chunk edges do not follow lines: "da" and "ta: c" join into one line.
         c.chunk("data: a\r\n\r\ndata: b\n\nda");
         c.chunk("ta: c\r\r\ntail");
         c.end_chunks();
       },
       {"data: a", "", "data: b", "", "data: c\r", "tail"}},
      {"a character split between two reads",
       [](Connection& c) {
         // The pauses make the split UTF-8 bytes arrive in separate reads. Lines are checked
         // whole, so a split character is not a failure.
         c.send(LoopbackServer::stream_head());
         c.chunk("data: caf\xC3");
         c.pause(100);
         c.chunk("\xA9 \xF0\x9F");
         c.pause(100);
         c.chunk("\x98\x80\n");
         c.end_chunks();
       },
       {"data: caf\xC3\xA9 \xF0\x9F\x98\x80"}},
      {"an empty body", [](Connection& c) { c.send(LoopbackServer::stream_head()); c.end_chunks(); }, {}},
  };
  for (auto& c : cases) {
    // Each case gets a fresh server whose script answers with c.answer.
    LoopbackServer server([&](Connection& conn, const ReceivedRequest&) { c.answer(conn); });
    auto result = run_worker(server.port());
    EXPECT_EQ(result.lines, c.lines) << c.name;
    EXPECT_EQ(result.failure, std::nullopt) << c.name;
  }
}

TEST(ChatWorkerTest, AnAnswerThatBreaksOffIsAFailure) {
  struct Case {
    const char* name;
    std::function<void(Connection&)> answer;
    std::vector<std::string> lines;
    std::string failure_prefix;
    bool broken;  // only a broken connection may be explained by the engine's end, never a bad answer
  } cases[] = {
      {"connection closed inside the chunked body",
       [](Connection& c) {
         c.send(LoopbackServer::stream_head());
         c.chunk("data: a\n");
         // The chunk header promises 0x40 = 64 bytes, then only 9 follow before the connection
         // closes. That is a broken connection.
         c.send("40\r\ndata: cut");
       },
       {"data: a"}, "E_ENGINE|", true},
      {"bytes that are not UTF-8",
       [](Connection& c) {
         c.send(LoopbackServer::stream_head());
         c.chunk("data: ok\n");
         // The line before the bad bytes is delivered. The bad line and everything after it are
         // not, and the failure is not marked broken.
         c.chunk("data: \xFF\xFE\n");
         c.chunk("data: after\n");
         c.end_chunks();
       },
       {"data: ok"}, "E_ENGINE|the answer is not valid UTF-8", false},
      {"a last line that is not UTF-8",
       [](Connection& c) {
         c.send(LoopbackServer::stream_head());
         // A last line without a line feed is still checked as UTF-8.
         c.chunk("data: ok\ndata: \xC3");
         c.end_chunks();
       },
       {"data: ok"}, "E_ENGINE|the answer is not valid UTF-8", false},
  };
  for (auto& c : cases) {
    LoopbackServer server([&](Connection& conn, const ReceivedRequest&) { c.answer(conn); });
    auto result = run_worker(server.port());
    EXPECT_EQ(result.lines, c.lines) << c.name;
    ASSERT_TRUE(result.failure) << c.name;
    // Only the prefix is compared, since the rest of the failure text is not fixed by this test.
    EXPECT_TRUE(result.failure->starts_with(c.failure_prefix)) << c.name << ": " << *result.failure;
    EXPECT_EQ(result.broken, c.broken) << c.name;
  }
}

// A JSON error.message gives "status: message", with error.type put in front as in
// authentication_error, but not "Not-A-Type". Otherwise the whole body is used. An invalid UTF-8
// body, or one over error_body_limit (101 of 100), gives empty text, and 201 and 302 fail too.
TEST(ChatWorkerTest, ErrorStatusesCarryTheEnginesMessage) {
  // Not JSON: whatever follows a NUL is part of the body, not left unread.
  const std::string nul_body = R"({"error":{"message":"boom"}})" + std::string(1, '\0') + "tail";
  struct Case {
    std::string answer;
    std::string failure;
    WorkerLimits limits;
  } cases[] = {
      {LoopbackServer::plain_answer(500, R"({"error":{"code":500,"message":"boom"}})", "application/json"), "E_ENGINE|500: boom", {}},
      {LoopbackServer::plain_answer(404, "File Not Found"), "E_ENGINE|404: File Not Found", {}},
      {LoopbackServer::plain_answer(400, R"({"error":{"code":400,"message":"request (9 tokens) exceeds","type":"exceed_context_size_error","n_prompt_tokens":9,"n_ctx":8}})"),
       "E_ENGINE|exceed_context_size_error|400: request (9 tokens) exceeds", {}},
      {LoopbackServer::plain_answer(401, R"({"error":{"code":401,"message":"Invalid API Key","type":"authentication_error"}})"),
       "E_ENGINE|authentication_error|401: Invalid API Key", {}},
      {LoopbackServer::plain_answer(500, R"({"error":{"message":"m","type":"Not-A-Type"}})"), "E_ENGINE|500: m", {}},
      {LoopbackServer::plain_answer(500, nul_body), "E_ENGINE|500: " + nul_body, {}},
      {LoopbackServer::plain_answer(400, R"({"error":"flat"})"), R"(E_ENGINE|400: {"error":"flat"})", {}},
      {LoopbackServer::plain_answer(400, R"({"error":{"message":7}})"), R"(E_ENGINE|400: {"error":{"message":7}})", {}},
      {LoopbackServer::plain_answer(201, "created"), "E_ENGINE|201: created", {}},
      {LoopbackServer::plain_answer(302, ""), "E_ENGINE|302: ", {}},
      {LoopbackServer::plain_answer(503, "bad \xFF text"), "E_ENGINE|503: ", {}},
      {LoopbackServer::plain_answer(500, std::string(100, 'x')), "E_ENGINE|500: " + std::string(100, 'x'), {.error_body_limit = 100}},
      {LoopbackServer::plain_answer(500, std::string(101, 'x')), "E_ENGINE|500: ", {.error_body_limit = 100}},
      {LoopbackServer::plain_answer(500, std::string(10 * 1024 * 1024 + 1, 'x')), "E_ENGINE|500: ", {}},
  };
  for (const auto& c : cases) {
    LoopbackServer server([&](Connection& conn, const ReceivedRequest&) { conn.send(c.answer); });
    auto result = run_worker(server.port(), std::nullopt, "{}", c.limits);
    EXPECT_TRUE(result.lines.empty());
    EXPECT_EQ(result.failure, c.failure) << c.answer.substr(0, 60);
    // An error status is a bad answer, never a broken connection.
    EXPECT_FALSE(result.broken) << c.answer.substr(0, 60);
  }
}

TEST(ChatWorkerTest, NoEngineListening) {
  // A connect to this port is refused, which counts as E_NET and broken.
  testing::ReservedPort nobody = testing::reserve_port();  // nothing listens there while it is held
  auto result = run_worker(nobody.port);
  ASSERT_TRUE(result.failure);
  EXPECT_TRUE(result.failure->starts_with("E_NET|")) << *result.failure;
  EXPECT_TRUE(result.broken);  // an engine stopped before the request came explains it
}

TEST(ChatWorkerTest, ConnectAttemptGivesUpAtItsLimit) {
  // A listener that never accepts, whose queue a first connection fills: the next connection hangs.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // sin_port stays 0, so bind picks a free port, and getsockname below reads it back.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A backlog of 0 lets the non-blocking fillers below fill the accept queue, so the worker's own
  // connect hangs until connect_timeout_ms.
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(fd);
  }
  auto result = run_worker(ntohs(addr.sin_port), std::nullopt, "{}", {.connect_timeout_ms = 300});
  ASSERT_TRUE(result.failure);
  EXPECT_TRUE(result.failure->starts_with("E_NET|")) << *result.failure;
  std::string lowered = *result.failure;
  // The cast to unsigned char keeps std::tolower defined for bytes above 0x7F, and the lowering
  // makes the "timeout" search ignore case.
  for (char& ch : lowered) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_NE(lowered.find("timeout"), std::string::npos) << *result.failure;
  for (int fd : fillers) ::close(fd);
  ::close(listener);
}

TEST(ChatWorkerTest, RequestHeadersAndBody) {
  auto answer = [](Connection& c, const ReceivedRequest&) {
    c.send(LoopbackServer::stream_head());
    c.end_chunks();
  };
  LoopbackServer server(answer);
  std::string body = R"({"messages":[{"content":"h\u00e9llo \u00e9","role":"user"}]})";
  // The first request carries a key and the second does not, and the server keeps them in arrival
  // order.
  run_worker(server.port(), "secret-key", body);
  run_worker(server.port(), std::nullopt, body);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].head.starts_with("POST /v1/chat/completions HTTP/1.1\r\n"));
  EXPECT_EQ(requests[0].header("authorization"), "Bearer secret-key");
  EXPECT_EQ(requests[1].header("authorization"), std::nullopt);
  // Besides the charset, these checks require a Host header with the exact port, no Expect header,
  // and the body sent byte for byte.
  EXPECT_EQ(requests[0].header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(requests[0].header("host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(requests[0].header("expect"), std::nullopt);
  EXPECT_EQ(requests[0].body, body);
}

TEST(ChatWorkerTest, EnvironmentProxiesAreNotUsed) {
  LoopbackServer server([](Connection& c, const ReceivedRequest&) {
    c.send(LoopbackServer::stream_head());
    c.chunk("data: direct\n");
    c.end_chunks();
  });
  testing::ReservedPort nobody = testing::reserve_port();
  std::string dead_proxy = "http://127.0.0.1:" + std::to_string(nobody.port);
  const char* names[] = {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"};
  // Every usual proxy variable points at a port where nothing listens, and an empty NO_PROXY
  // exempts no host. Only a direct connection can deliver "data: direct".
  for (const char* name : names) ::setenv(name, dead_proxy.c_str(), 1);
  ::setenv("NO_PROXY", "", 1);
  auto result = run_worker(server.port());
  // setenv is process-wide, so the variables are cleared before any later test runs.
  for (const char* name : names) ::unsetenv(name);
  ::unsetenv("NO_PROXY");
  EXPECT_EQ(result.lines, std::vector<std::string>{"data: direct"});
  EXPECT_EQ(result.failure, std::nullopt);
}

TEST(ChatWorkerTest, GoneReceiverClosesTheConnectionEvenWhileTheEngineIsSilent) {
  std::atomic<bool> closed{false};
  LoopbackServer server([&](Connection& c, const ReceivedRequest&) {
    c.send(LoopbackServer::stream_head());
    c.chunk("data: first\n");
    // The script waits up to 20000 for the client to close, while the engine side sends nothing
    // more.
    closed = c.client_closed_within(20000);
  });
  auto channel = std::make_shared<LineChannel>();
  std::thread worker(chat_post_worker, channel, std::nullopt, RequestBody("{}"), server.port(), WorkerLimits{});
  auto item = channel->receive_until(StreamClock::now() + std::chrono::seconds(20));
  EXPECT_EQ(item.text, "data: first");
  // join can return only if the worker notices the gone receiver and ends without further data.
  channel->drop_receiver();
  worker.join();
  // This waits for the script to finish before `closed` is read.
  ASSERT_TRUE(server.wait_scripts(1));
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace velmor

// The fake llama-server that other suites build on: option checks, key handling and the chat stream.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "fakes/fake_engine.hpp"
#include "platform/child_process.hpp"
#include "support/ports.hpp"
#include "support/test_support.hpp"

namespace velmor {
namespace {

namespace fs = std::filesystem;

// Reads until read returns 0 at end of stream or -1 on error, so it blocks until every writer of
// the pipe has closed it, and whatever arrived before an error is still returned.
std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

TEST(FakeLlamaServer, RefusesUnknownOptionsLikeTheRealProgram) {
  testing::TempHome home;
  SpawnSpec spec{.program = testing::fake_llama_server_path(),
                 .args = {"-m", (home.root / "m.gguf").string(), "--bogus"},
                 .cwd = home.root,
                 .env = {}};
  auto child = spawn_child(spec);
  ASSERT_TRUE(child) << child.error();
  // Stderr is drained to end of stream before wait, so the comparison sees the whole message and
  // the exit code is collected afterwards.
  EXPECT_EQ(read_all(child->err.fd), "error: invalid argument: --bogus\n");
  ExitStatus status = child->process.wait();
  EXPECT_FALSE(status.signaled);
  EXPECT_EQ(status.code, 1);
}

TEST(FakeLlamaServer, ChatStreamWithKeyFromTheEnvironment) {
  testing::TempHome home;
  fs::path model = home.root / "m.gguf";
  // The model file doubles as the fake's script: one chat event is a JSON object and the other a
  // raw string, and the expected body below shows both sent verbatim as data lines, followed by a
  // closing [DONE] line.
  Json script = {{"chat",
                  {{"events", {Json{{"choices", {{{"delta", {{"content", "Hi"}}}}}}}, "{\"error\":{\"message\":\"bad\"}}"}}}}};
  testing::write_text(model, to_compact(script));
  testing::ReservedPort reserved = testing::reserve_port();
  const std::uint16_t port = reserved.port;
  SpawnSpec spec{.program = testing::fake_llama_server_path(),
                 .args = {"-m", model.string(), "--port", std::to_string(port)},
                 .cwd = home.root,
                 .env = {{"LLAMA_API_KEY", "k1"}}};
  auto child = spawn_child(spec);
  ASSERT_TRUE(child) << child.error();

  // Requests sent before /health answers could find no listener, so the test waits for it first.
  ASSERT_TRUE(testing::wait_for_health(port)) << "the fake on port " << port << " never answered /health";
  httplib::Client client("127.0.0.1", port);

  // LLAMA_API_KEY is set for the child, so a request with no Authorization header must be refused
  // with 401.
  auto refused = client.Post("/v1/chat/completions", "{}", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);

  httplib::Headers auth{{"Authorization", "Bearer k1"}};
  auto streamed = client.Post("/v1/chat/completions", auth, R"({"messages":[]})", "application/json");
  ASSERT_TRUE(streamed);
  EXPECT_EQ(streamed->status, 200);
  EXPECT_EQ(streamed->get_header_value("Content-Type"), "text/event-stream");
  EXPECT_EQ(streamed->body,
            "data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\n"
            "data: {\"error\":{\"message\":\"bad\"}}\n\n"
            "data: [DONE]\n\n");

  // The fake logs the requests it receives beside the model file; the fourth and last entry is the
  // authorized chat request, with its header and body kept as sent.
  auto record = testing::read_fake_record(model);
  ASSERT_EQ(record.size(), 4u);
  EXPECT_EQ(record[3]["path"], "/v1/chat/completions");
  EXPECT_EQ(record[3]["authorization"], "Bearer k1");
  EXPECT_EQ(record[3]["body"], R"({"messages":[]})");
}

// The context as llama-server keeps it: counted prompts, /tokenize, and the refusal of a prompt that does not fit.
TEST(FakeLlamaServer, ContextSizeCountsAndRefuses) {
  testing::TempHome home;
  // A 64-token context keeps the boundary cases below small, and each image costs a flat 10
  // tokens.
  testing::FakeEngineProcess engine(home.root, {{"ctx", 64}, {"imageTokens", 10}}, std::nullopt);
  ASSERT_TRUE(engine.healthy);
  httplib::Client client("127.0.0.1", engine.port);

  auto props = client.Get("/props");
  ASSERT_TRUE(props);
  EXPECT_EQ(Json::parse(props->body)["default_generation_settings"]["n_ctx"], 64);

  auto tokens = client.Post("/tokenize", R"({"content":"abcdefghi"})", "application/json");
  ASSERT_TRUE(tokens);
  // Text counts one token per started group of 4 bytes, so 9 bytes round up to 3 tokens.
  EXPECT_EQ(Json::parse(tokens->body)["tokens"].size(), 3u);
  // A piece that splits a character comes as its bytes, as llama-server sends it.
  auto pieces = client.Post("/tokenize", R"({"content":"abcé","with_pieces":true})", "application/json");
  ASSERT_TRUE(pieces);
  Json listed = Json::parse(pieces->body)["tokens"];
  ASSERT_EQ(listed.size(), 2u);
  // "abcé" is 5 bytes in UTF-8 (é is C3 A9), so the first 4-byte piece ends halfway through é and
  // each piece comes back as a byte array.
  EXPECT_EQ(listed[0]["piece"], Json::array({'a', 'b', 'c', 0xC3}));
  EXPECT_EQ(listed[1]["piece"], Json::array({0xA9}));

  struct Case {
    const char* name;
    Json messages;
    // Worked for "fits": 3 + 4 for one message + 2 for the 5 bytes of "hello" = 9.
    long count;  // 3 + per message 4 + text + images
  };
  std::string text_of_160(160, 'x');
  // The image case is 3 + 4 + 1 for the system "s" + 4 + 2 images at 10 + 160 bytes / 4 = 110,
  // well over 64.
  const Case cases[] = {
      {"fits", Json::array({{{"role", "user"}, {"content", "hello"}}}), 3 + 4 + 2},
      {"one short of the size", Json::array({{{"role", "user"}, {"content", std::string(4 * 56, 'x')}}}), 63},
      {"the size itself", Json::array({{{"role", "user"}, {"content", std::string(4 * 57, 'x')}}}), 64},
      {"images count", Json::array({{{"role", "system"}, {"content", "s"}},
                                    {{"role", "user"},
                                     {"content", Json::array({{{"type", "image_url"}, {"image_url", {{"url", "data:,"}}}},
                                                              {{"type", "image_url"}, {"image_url", {{"url", "data:,"}}}},
                                                              {{"type", "text"}, {"text", text_of_160}}})}}}),
       3 + 4 + 1 + 4 + 20 + 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = client.Post("/v1/chat/completions", to_compact(Json{{"messages", c.messages}}), "application/json");
    ASSERT_TRUE(res);
    // Only counts strictly below the context size pass; a prompt of exactly 64 tokens is refused
    // like a longer one.
    if (c.count < 64) {
      EXPECT_EQ(res->status, 200);
      // The trailing comma keeps a shorter count such as 6 from matching inside 63.
      EXPECT_NE(res->body.find("\"prompt_tokens\":" + std::to_string(c.count) + ","), std::string::npos) << res->body;
    } else {
      EXPECT_EQ(res->status, 400);
      Json expected = {{"error",
                        {{"code", 400},
                         {"message", "request (" + std::to_string(c.count) +
                                         " tokens) exceeds the available context size (64 tokens), try increasing it"},
                         {"type", "exceed_context_size_error"},
                         {"n_prompt_tokens", c.count},
                         {"n_ctx", 64}}}};
      // The whole body is compared as a string, so key order and number formatting must match
      // exactly, not just the parsed values.
      EXPECT_EQ(res->body, to_compact(expected));  // in llama-server's order
    }
  }
}

}  // namespace
}  // namespace velmor

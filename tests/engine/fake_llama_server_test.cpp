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
  EXPECT_EQ(read_all(child->err.fd), "error: invalid argument: --bogus\n");
  ExitStatus status = child->process.wait();
  EXPECT_FALSE(status.signaled);
  EXPECT_EQ(status.code, 1);
}

TEST(FakeLlamaServer, ChatStreamWithKeyFromTheEnvironment) {
  testing::TempHome home;
  fs::path model = home.root / "m.gguf";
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

  ASSERT_TRUE(testing::wait_for_health(port)) << "the fake on port " << port << " never answered /health";
  httplib::Client client("127.0.0.1", port);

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

  auto record = testing::read_fake_record(model);
  ASSERT_EQ(record.size(), 4u);
  EXPECT_EQ(record[3]["path"], "/v1/chat/completions");
  EXPECT_EQ(record[3]["authorization"], "Bearer k1");
  EXPECT_EQ(record[3]["body"], R"({"messages":[]})");
}

}  // namespace
}  // namespace velmor

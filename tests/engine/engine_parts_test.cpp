// The engine start's parts that need no engine: command line, port choice, output reader, /props, the
// text that explains an engine's death, the initial status.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "engine/engine_internal.hpp"
#include "engine/engine_state.hpp"
#include "support/ports.hpp"
#include "support/test_support.hpp"

namespace velmor {
namespace {

using testing::GiB;

// engine_arguments always begins with the fixed head shown (model path, loopback host, port, one
// slot, and the model id as alias). It then adds options from the settings, the variant and the
// total memory, and each case lists only that tail.
TEST(EngineArguments, CommandLineFromSettings) {
  const std::vector<std::string> head = {"-m",   "/m/model.gguf", "--host", "127.0.0.1", "--port", "4242",
                                         "--no-webui", "-np", "1", "--jinja", "--alias", "org/model"};
  struct Case {
    const char* name;
    std::function<void(Settings&)> change;
    std::string variant = "vulkan";
    std::uint64_t memory = 32 * GiB;
    std::optional<std::string> projector;
    std::vector<std::string> tail;  // after the fixed head
  };
  const std::vector<std::string> saver_options = {"--cache-ram", "256", "--ctx-checkpoints", "4", "-ctk", "q8_0",
                                                  "-ctv", "q8_0", "--sleep-idle-seconds", "300"};
  // Returns a copy of a with b appended, so the head and the shared option list stay unchanged.
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // With the default memory setting, the total decides: below 9 GiB (9 GiB - 1) adds the saver
  // options, 9 GiB up to 16 GiB adds a 1024 cache and 8 checkpoints, and 17 GiB adds nothing.
  // "fast" and "saver" override this, while "Saver" and gpu "All" are not recognised and act as
  // the defaults.
  const std::vector<Case> cases = {
      {"defaults, 16 GiB less a little", [](Settings&) {}, "vulkan", 16 * GiB - 1,
       std::nullopt, {"-c", "8192", "--cache-ram", "1024", "--ctx-checkpoints", "8"}},
      {"defaults, 16 GiB", [](Settings&) {}, "vulkan", 16 * GiB, std::nullopt,
       {"-c", "8192", "--cache-ram", "1024", "--ctx-checkpoints", "8"}},
      {"defaults, 9 GiB", [](Settings&) {}, "vulkan", 9 * GiB, std::nullopt,
       {"-c", "8192", "--cache-ram", "1024", "--ctx-checkpoints", "8"}},
      {"defaults, 8 GiB", [](Settings&) {}, "vulkan", 9 * GiB - 1, std::nullopt, with({"-c", "8192"}, saver_options)},
      {"defaults, 17 GiB", [](Settings&) {}, "vulkan", 17 * GiB, std::nullopt, {"-c", "8192"}},
      {"fast on 8 GiB", [](Settings& s) { s.memory = "fast"; }, "vulkan", 8 * GiB, std::nullopt, {"-c", "8192"}},
      {"saver on 64 GiB", [](Settings& s) { s.memory = "saver"; }, "vulkan", 64 * GiB, std::nullopt,
       with({"-c", "8192"}, saver_options)},
      {"Saver is automatic", [](Settings& s) { s.memory = "Saver"; }, "vulkan", 64 * GiB, std::nullopt, {"-c", "8192"}},
      {"cpu with gpu all", [](Settings& s) { s.gpu = "all"; }, "cpu", 32 * GiB, std::nullopt,
       {"-c", "8192", "-ngl", "0"}},
      {"vulkan with gpu all", [](Settings& s) { s.gpu = "all"; }, "vulkan", 32 * GiB, std::nullopt,
       {"-c", "8192", "-ngl", "all"}},
      {"vulkan with gpu off", [](Settings& s) { s.gpu = "off"; }, "vulkan", 32 * GiB, std::nullopt,
       {"-c", "8192", "-ngl", "0"}},
      {"vulkan with gpu All", [](Settings& s) { s.gpu = "All"; }, "vulkan", 32 * GiB, std::nullopt, {"-c", "8192"}},
      {"ctx and threads 0", [](Settings& s) { s.ctx = 0; }, "vulkan", 32 * GiB, std::nullopt, {}},
      {"threads, projector, api with key",
       [](Settings& s) {
         // The threads add -t 6 and the projector adds --mmproj; the API server and its key add
         // nothing, since the key never goes on the command line.
         s.threads = 6;
         s.apiServer = true;
         s.apiKey = "sk-secret";
       },
       "cpu", 32 * GiB, "/m/proj.gguf", {"-c", "8192", "-ngl", "0", "-t", "6", "--mmproj", "/m/proj.gguf"}},
  };
  // Each case starts from default_settings, whose ctx gives the -c 8192 that most tails begin
  // with; ctx 0 drops it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineLaunch launch;
    launch.model_path = "/m/model.gguf";
    launch.model_id = "org/model";
    // The variant matters for gpu "all": it gives -ngl all on vulkan but -ngl 0 on cpu, the same
    // as "off".
    launch.variant = c.variant;
    launch.port = 4242;
    launch.projector = c.projector;
    launch.settings = default_settings();
    c.change(launch.settings);
    launch.total_memory = c.memory;
    EXPECT_EQ(engine_arguments(launch), with(head, c.tail));
  }
}

// With the API server off, choose_engine_port ignores the given port and picks a free loopback
// one. With it on, only the API port itself will do, and a port in use is refused as
// E_PORT|<port>.
TEST(EnginePort, ApiPortProbe) {
  // A free loopback port is chosen when the API server is off.
  auto free_port = choose_engine_port(false, 8765);
  ASSERT_TRUE(free_port) << free_port.error();
  EXPECT_NE(*free_port, 0);

  // A live listener on the API port refuses it; a port free again (even with TIME_WAIT) is taken. The
  // listener's reuse option decides whether its TIME_WAIT sockets block a plain SO_REUSEADDR bind: with
  // SO_REUSEPORT alone (cpp-httplib's choice on Linux, so the engine's) they do.
  for (int option : {SO_REUSEADDR, SO_REUSEPORT}) {
    SCOPED_TRACE(option == SO_REUSEADDR ? "SO_REUSEADDR" : "SO_REUSEPORT");
    // Reserved, so no other process takes the port once the listener has gone.
    testing::ReservedPort reserved = testing::reserve_port();
    const std::uint16_t port = reserved.port;
    // The listener sets only the option under test before it binds the reserved port on loopback.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, option, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    auto held = choose_engine_port(true, port);
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error(), "E_PORT|" + std::to_string(port));

    // A connection closed by the listening side leaves TIME_WAIT on the port.
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    int accepted = ::accept(listener, nullptr, nullptr);
    ::close(accepted);
    ::close(listener);
    // The client reads until the server's close arrives, so the server side closes first and is
    // the end left in TIME_WAIT.
    char byte;
    (void)::read(client, &byte, 1);
    ::close(client);
    // The port is taken again after either kind of listener, so the probe is not blocked by the
    // TIME_WAIT left under SO_REUSEPORT alone.
    auto again = choose_engine_port(true, port);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, port);
  }
}

// engine_log_reader reads its descriptor until end of file, splits the text into lines and keeps
// the newest 400 in ENGINE_LOG.
TEST(EngineLog, ReaderSplitsLinesKeepsBadBytesAndKeeps400) {
  // ENGINE_LOG is global, so lines from earlier tests are dropped first.
  ENGINE_LOG.clear();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::thread reader(engine_log_reader, UniqueFd(fds[0]));
  std::string text;
  for (int i = 0; i < 450; ++i) text += "line " + std::to_string(i) + "\n";
  text += "crlf\r\n";
  text += "lone\rcr\n";
  text += "bad \xff\xfe bytes\n";
  text += "after bad\n";
  text += "final without feed";
  // Writes in 1000-byte pieces while the reader runs, so some lines are split between two reads.
  for (std::size_t at = 0; at < text.size(); at += 1000) {  // lines cross read boundaries
    std::string piece = text.substr(at, 1000);
    ASSERT_EQ(::write(fds[1], piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
  }
  ::close(fds[1]);
  // Closing the write end gives the reader end of file; join waits until it has stored the last
  // line, which has no line feed.
  reader.join();
  auto lines = ENGINE_LOG.lines();
  ASSERT_EQ(lines.size(), 400u);
  EXPECT_EQ(lines[0], "line 55");
  EXPECT_EQ(lines[394], "line 449");
  EXPECT_EQ(lines[395], "crlf");
  // A \r\n ending loses its \r, while a \r inside a line stays.
  EXPECT_EQ(lines[396], "lone\rcr");
  // Each of the two invalid bytes becomes its own three-byte replacement character (U+FFFD), and
  // the rest of the line is kept.
  EXPECT_EQ(lines[397], "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes");
  EXPECT_EQ(lines[398], "after bad");
  EXPECT_EQ(lines[399], "final without feed");
}

// parse_props takes vision only from a boolean true at modalities.vision, ctx from
// default_generation_settings.n_ctx, and model_path only as a top-level string; text that is not a
// JSON object gives all defaults.
TEST(EngineProps, VisionContextAndModelFromBody) {
  struct Case {
    std::string body;
    bool vision;
    std::uint32_t ctx;
    std::optional<std::string> model_path;
  };
  // An n_ctx of -1 or 8192.5 gives 0, while 4294967297 (2^32 + 1) comes out as 1, its low 32 bits;
  // an empty model_path string is kept as "", and a number is dropped.
  const std::vector<Case> cases = {
      {R"({"modalities":{"vision":true},"default_generation_settings":{"n_ctx":8192},"model_path":"/m/a.gguf"})",
       true, 8192, "/m/a.gguf"},
      {R"({"modalities":{"vision":"yes"},"default_generation_settings":{"n_ctx":8192}})", false, 8192, std::nullopt},
      {R"({"default_generation_settings":{"n_ctx":-1},"model_path":7})", false, 0, std::nullopt},
      {R"({"default_generation_settings":{"n_ctx":8192.5},"model_path":""})", false, 0, ""},
      {R"({"default_generation_settings":{"n_ctx":4294967297}})", false, 1, std::nullopt},
      {R"({"default_generation_settings":{"model_path":"/nested"}})", false, 0, std::nullopt},
      {R"({})", false, 0, std::nullopt},
      {R"(not json)", false, 0, std::nullopt},
      {R"([1,2])", false, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    PropsInfo info = parse_props(c.body);
    EXPECT_EQ(info.vision, c.vision);
    EXPECT_EQ(info.ctx, c.ctx);
    EXPECT_EQ(info.model_path, c.model_path);
  }
}

// failure_detail takes the newest four lines that look like a failure and joins them oldest first
// with newlines. With no such line it takes the last four lines, and an empty log gives an empty
// text.
TEST(EngineExit, DetailLinesAndExitText) {
  struct Case {
    const char* name;
    std::vector<std::string> log;
    std::string detail;
  };
  // In the last case every line but "x" matches, so of the six matches the two oldest are left
  // out.
  const std::vector<Case> cases = {
      {"one matching line", {"a", "Unable to load model", "b", "c"}, "Unable to load model"},
      {"no match: the last four", {"1", "2", "3", "4", "5"}, "2\n3\n4\n5"},
      {"short log", {"1", "2"}, "1\n2"},
      {"empty log", {}, ""},
      {"newest four matches, oldest first",
       {"error 1", "x", "failed 2", "unable 3", "OUT OF MEMORY 4", "unknown model architecture 5", "error 6"},
       "unable 3\nOUT OF MEMORY 4\nunknown model architecture 5\nerror 6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_detail(c.log), c.detail);
  }
  EXPECT_EQ(exit_text({false, 1}), "exit code: 1");
  // 3221225477 does not fit an int and becomes negative; exit_text prints this code as its
  // unsigned value in hex rather than in decimal.
  EXPECT_EQ(exit_text({false, static_cast<int>(3221225477u)}), "exit code: 0xc0000005");
  // For a signal, the number follows "signal: ".
  EXPECT_EQ(exit_text({true, 9}), "signal: 9");
}

// engine_stop runs first so that no engine or error left by another test shows in the status;
// every field then has its stopped value.
TEST(EngineStatus, InitialStatus) {
  testing::TempHome home;
  engine_stop();
  auto reply = testing::invoke("engine_status");
  EXPECT_EQ(reply.payload,
            R"({"state":"stopped","model":"","variant":"","port":0,"vision":false,"ctx":0,"error":null,"progress":0.0,"api":false})");
}

// A stop that lands after `engine_end` has read "none" and before it reads the generation: the stop's end is
// what it answers, not the "none" read before the change.
TEST(EngineEnd, AStopBetweenTheReadsIsReadAgain) {
  testing::TempHome home;
  // Pairs each way to stop with the end engine_end should answer for it; a stop for a model
  // answers removed.
  const std::vector<std::pair<std::function<void()>, EngineEnd>> stops = {
      {[] { engine_stop(EngineEnd::unloaded); }, EngineEnd::unloaded},
      {[] { engine_stop(EngineEnd::replaced); }, EngineEnd::replaced},
      {[] { engine_stop_for_model("test-model"); }, EngineEnd::removed},
  };
  for (const auto& [stop, expected] : stops) {
    set_engine_for_tests(1, std::nullopt);
    const std::uint64_t generation = ENGINE_GENERATION.load();
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    // The hook runs inside engine_end at its "end read" point; the exchange lets the stop run only
    // once, even when the stop's own writes reach the hook.
    set_engine_write_hook([&stop, stopped](const std::string& state) {
      if (state == "end read" && !stopped->exchange(true)) stop();
    });
    // Five seconds bounds the wait; the answer must be the stop's end, not the "none" read before
    // it.
    EXPECT_EQ(engine_end(generation, std::chrono::seconds(5)), expected);
    set_engine_write_hook(nullptr);
    // Shows that the stop really ran between the reads, so the expectation above exercised that
    // race.
    EXPECT_TRUE(stopped->load());
  }
  // Leaves the engine stopped for the next test.
  engine_stop();
}

}  // namespace
}  // namespace velmor

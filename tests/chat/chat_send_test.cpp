// `chat_send` / `chat_stop`: the request body, the engine check, and whole requests through the dispatcher
// against a scripted loopback server and against the fake llama-server program.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "base/folders.hpp"
#include "chat/chat_request.hpp"
#include "chat/chat_store.hpp"
#include "chat/running_requests.hpp"
#include "chat/loopback_server.hpp"
#include "engine/engine_internal.hpp"
#include "engine/engine_state.hpp"
#include "fakes/fake_engine.hpp"
#include "models/registry.hpp"
#include "support/ports.hpp"
#include "support/test_support.hpp"

namespace velmor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::Connection;
using testing::EventRecorder;
using testing::invoke;
using testing::LoopbackServer;
using testing::ReceivedRequest;
using testing::TempHome;

// Gathers the request ids that STREAMING_REQUESTS holds, from the result of its `copy()`, so that
// a test can compare the registry with the requests it started.
std::vector<std::string> streaming_ids() {
  std::vector<std::string> ids;
  for (const auto& [req, request] : STREAMING_REQUESTS.copy()) ids.push_back(req);
  return ids;
}

// Every message gets the same id "id". These tests only look at role and content, and the golden
// body shows that ids are never sent.
Message message_of(std::string role, std::string content) {
  Message m;
  m.id = "id";
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

// Compact text of the whole body. The golden tests compare it character for character, so key
// order and number formatting both matter.
std::string body_of(const std::vector<Message>& messages, const SendOptions& options = {}, Settings settings = {}) {
  return to_compact(build_chat_body(messages, options, settings));
}

// Only the `messages` array of the built body, for tests that look at the conversation and not at
// the sampling keys.
Json messages_of(const std::vector<Message>& messages, const SendOptions& options = {}, Settings settings = {}) {
  return build_chat_body(messages, options, settings)["messages"];
}

// Defaults with thinking off: `enable_thinking` false plus a zero `reasoning_budget`, streaming
// with usage, and no `max_tokens`. The float 0.7f widened to double prints as 0.699999988079071.
TEST(ChatBodyTest, WholeBodyGolden) {
  EXPECT_EQ(body_of({message_of("user", "Hi")}),
            R"({"chat_template_kwargs":{"enable_thinking":false},"messages":[{"content":"Hi","role":"user"}],)"
            R"("reasoning_budget":0,"reasoning_format":"auto","stream":true,"stream_options":{"include_usage":true},)"
            R"("temperature":0.699999988079071,"top_p":0.949999988079071})");
}

// Each case builds a body from an empty conversation, after one change to a fresh SendOptions and
// Settings, and checks a single key.
TEST(ChatBodyTest, TokenLimitThinkingAndSampling) {
  auto with = [](auto change) {
    SendOptions o;
    Settings s;
    change(o, s);
    return build_chat_body({}, o, s);
  };
  // `name` labels failures. `expected` holds a discarded Json when the key must be missing.
  struct Case {
    const char* name;
    Json body;
    const char* key;
    Json expected;  // a discarded value: the key is absent
  } cases[] = {
      {"no limit anywhere", with([](SendOptions&, Settings&) {}), "max_tokens", Json(Json::value_t::discarded)},
      {"setting limit", with([](SendOptions&, Settings& s) { s.maxTokens = 512; }), "max_tokens", 512},
      {"options 0 is sent", with([](SendOptions& o, Settings& s) { o.maxTokens = 0; s.maxTokens = 512; }), "max_tokens", 0},
      {"options win", with([](SendOptions& o, Settings& s) { o.maxTokens = 7; s.maxTokens = 512; }), "max_tokens", 7},
      {"thinking off sends a zero budget", with([](SendOptions&, Settings&) {}), "reasoning_budget", 0},
      {"thinking on sends no budget", with([](SendOptions&, Settings& s) { s.thinking = true; }), "reasoning_budget",
       Json(Json::value_t::discarded)},
      {"options thinking overrides", with([](SendOptions& o, Settings& s) { o.thinking = false; s.thinking = true; }),
       "chat_template_kwargs", Json{{"enable_thinking", false}}},
      {"options temperature", with([](SendOptions& o, Settings&) { o.temperature = 1.0f; }), "temperature", 1.0},
      {"infinite temperature", with([](SendOptions& o, Settings&) { o.temperature = INFINITY; }), "temperature", nullptr},
      {"setting temperature widened", with([](SendOptions&, Settings& s) { s.temperature = 0.1f; }), "temperature",
       static_cast<double>(0.1f)},
      {"top_p not finite", with([](SendOptions&, Settings& s) { s.topP = NAN; }), "top_p", nullptr},
  };
  // `value(key, Json())` gives null for a missing key. So the two cases that expect nullptr pass
  // whether a non-finite number is sent as null or left out.
  for (const auto& c : cases) {
    if (c.expected.is_discarded()) {
      EXPECT_FALSE(c.body.contains(c.key)) << c.name;
    } else {
      EXPECT_EQ(c.body.value(c.key, Json()), c.expected) << c.name;
    }
    // No case may add a `model` key. The engine is asked without naming one.
    EXPECT_FALSE(c.body.contains("model")) << c.name;
  }
  // A float of 1.0 must print as `1.0` with a decimal point, not as `1`. The trailing comma shows
  // that another key follows it.
  SendOptions hot;
  hot.temperature = 1.0f;
  EXPECT_NE(body_of({}, hot).find(R"("temperature":1.0,)"), std::string::npos);
}

TEST(ChatBodyTest, SystemPrompt) {
  // Returns the system message's content when the first sent message has the role "system", and
  // null when there is none.
  auto system_of = [](std::optional<std::string> option, std::string setting, bool no_system = false) -> Json {
    SendOptions o;
    o.systemPrompt = std::move(option);
    o.noSystem = no_system;
    Settings s;
    s.systemPrompt = std::move(setting);
    Json list = messages_of({message_of("user", "q")}, o, s);
    return list[0]["role"] == "system" ? list[0]["content"] : Json(nullptr);
  };
  // A given option is sent verbatim, leading spaces and trailing newline included.
  EXPECT_EQ(system_of("  be brief\n", "setting"), "  be brief\n");
  // An option made only of whitespace, including U+00A0 and U+3000, counts as empty, so the
  // setting is used instead.
  EXPECT_EQ(system_of(" \u00A0\u3000", "from settings"), "from settings");
  EXPECT_EQ(system_of(std::nullopt, "from settings"), "from settings");
  // A setting that is only whitespace gives no system message at all.
  EXPECT_EQ(system_of(std::nullopt, " \t"), nullptr);
  // `noSystem` drops the system message even when an option and a setting are both given.
  EXPECT_EQ(system_of("option", "setting", true), nullptr);
  // An empty conversation with an option still sends the system message by itself. With no option
  // and default settings the list stays empty.
  EXPECT_EQ(to_compact(messages_of({}, [] { SendOptions o; o.systemPrompt = "s"; return o; }())),
            R"([{"content":"s","role":"system"}])");
  EXPECT_EQ(to_compact(messages_of({})), "[]");
}

TEST(ChatBodyTest, ConversationIsFilteredAndMerged) {
  Message failed = message_of("assistant", "partial answer");
  // An error that is set, even to an empty string, marks the answer as failed. It is skipped,
  // which lets the two user turns around it merge.
  failed.error = "";
  Message with_files = message_of("user", "Summarise");
  // The file text " first doc \n" must reach the body trimmed, as in the expected "[File:
  // a.txt]\nfirst doc\n[End of file]\n\n" block.
  with_files.files = {{"a.txt", "  first doc \n"}, {"b.md", "second"}};
  Message imaged = message_of("user", "");
  imaged.images = {"data:image/png;base64,AA", "data:image/png;base64,BB"};
  Message assistant_imaged = message_of("assistant", "see");
  assistant_imaged.images = {"data:x"};
  // Whitespace-only assistant content is dropped even though it carries a file.
  Message blank_with_file = message_of("assistant", "  ");
  blank_with_file.files = {{"x", "y"}};
  // Each case pairs a conversation with the exact compact messages array it must produce.
  struct Case {
    const char* name;
    std::vector<Message> messages;
    const char* expected;
  } cases[] = {
      {"merged across a skipped answer", {message_of("user", "a"), failed, message_of("user", "b")}, R"([{"content":"a\n\nb","role":"user"}])"},
      {"empty text adds no separator", {message_of("user", "a"), message_of("user", ""), message_of("user", "c")}, R"([{"content":"a\n\nc","role":"user"}])"},
      {"empty first text", {message_of("user", ""), message_of("user", "b")}, R"([{"content":"b","role":"user"}])"},
      {"blank answers and other roles dropped",
       {message_of("system", "s"), message_of("User", "u"), message_of("user", "q"), message_of("assistant", " \n"), blank_with_file, message_of("tool", "t")},
       R"([{"content":"q","role":"user"}])"},
      {"answers merged too", {message_of("assistant", "x"), message_of("assistant", "y")}, R"([{"content":"x\n\ny","role":"assistant"}])"},
      {"attachments folded into the text", {with_files},
       R"([{"content":"[File: a.txt]\nfirst doc\n[End of file]\n\n[File: b.md]\nsecond\n[End of file]\n\nSummarise","role":"user"}])"},
      {"images before the text part", {imaged},
       R"([{"content":[{"image_url":{"url":"data:image/png;base64,AA"},"type":"image_url"},)"
       R"({"image_url":{"url":"data:image/png;base64,BB"},"type":"image_url"},{"text":"","type":"text"}],"role":"user"}])"},
      {"images of merged messages gathered", {imaged, message_of("user", "what?")},
       R"([{"content":[{"image_url":{"url":"data:image/png;base64,AA"},"type":"image_url"},)"
       R"({"image_url":{"url":"data:image/png;base64,BB"},"type":"image_url"},{"text":"what?","type":"text"}],"role":"user"}])"},
      {"answer images dropped", {assistant_imaged}, R"([{"content":"see","role":"assistant"}])"},
      {"turns alternate", {message_of("user", "q1"), message_of("assistant", "a1"), message_of("user", "q2")},
       R"([{"content":"q1","role":"user"},{"content":"a1","role":"assistant"},{"content":"q2","role":"user"}])"},
  };
  // These cases show that same-role neighbours are joined with "\n\n" and that empty texts add no
  // separator. Roles must be exactly "user" or "assistant" ("User" is dropped). Files come before
  // the text, images become `image_url` parts ahead of a text part, and assistant images are
  // dropped.
  for (const auto& c : cases) EXPECT_EQ(to_compact(messages_of(c.messages)), c.expected) << c.name;
}

// Collects the `chat-stream` events of one request.
std::vector<Json> stream_events(EventRecorder& events, const std::string& req) {
  // Keeps the recorder's order, so `back()` is the final event and `front()` is the first one.
  std::vector<Json> out;
  for (const auto& [name, payload] : events.snapshot())
    if (name == "chat-stream" && payload["req"] == req) out.push_back(payload);
  return out;
}

bool wait_done(EventRecorder& events, const std::string& req) {
  // False when the recorder's wait runs out before an event with `done` true arrives for this
  // request.
  return events.wait_for("chat-stream", [&](const Json& p) { return p["req"] == req && p["done"] == true; });
}

std::string joined_content(const std::vector<Json>& events) {
  std::string out;
  // `get<std::string>()` throws if an event lacks a string `content`, so this also checks that
  // every event carries one.
  for (const auto& e : events) out += e["content"].get<std::string>();
  return out;
}

// The default conversation is one user message "Hi" with empty options, which matches
// `body_of({message_of("user", "Hi")})`.
Json send_args(const std::string& req, Json messages = Json::array({{{"id", "m"}, {"role", "user"}, {"content", "Hi"}}}),
               Json options = Json::object()) {
  return {{"req", req}, {"messages", std::move(messages)}, {"options", std::move(options)}};
}

TEST(ChatSendTest, RefusedUnlessTheEngineIsReady) {
  TempHome home;
  EventRecorder events;
  // Leaves no engine from an earlier test, so the readiness check must refuse.
  engine_stop();
  auto reply = invoke("chat_send", send_args("not-ready"));
  EXPECT_EQ(reply.payload, "E_NOT_READY");
  // A refused send emits no `chat-stream` event. The refusal comes only in the reply.
  EXPECT_TRUE(events.snapshot().empty());
}

TEST(ChatSendTest, ArgumentErrors) {
  TempHome home;
  EventRecorder events;
  // The engine looks ready but nothing listens on that port. Arguments are therefore checked past
  // the readiness refusal, and no stream ever reaches an engine.
  testing::ReservedPort nobody = testing::reserve_port();
  set_engine_for_tests(nobody.port, std::nullopt);
  // Each case holds the arguments and the exact error text the dispatcher answers with. The key
  // named between backticks is the first one that fails to read.
  struct Case {
    Json args;
    const char* error;
  } cases[] = {
      {Json{{"messages", Json::array()}, {"options", Json::object()}},
       "invalid args `req` for command `chat_send`: command chat_send missing required key req"},
      {send_args("r", Json::object()), "invalid args `messages` for command `chat_send`: invalid type: map, expected a sequence"},
      {send_args("r", Json::array({5})), "invalid args `messages` for command `chat_send`: invalid type: integer `5`, expected struct Message"},
      {send_args("r", Json::array(), Json::array({1})),
       "invalid args `options` for command `chat_send`: invalid length 1, expected struct SendOptions with 5 elements"},
      {send_args("r", Json::array(), nullptr), "invalid args `options` for command `chat_send`: invalid type: null, expected struct SendOptions"},
      {send_args("r", Json::array(), Json{{"noSystem", nullptr}}),
       "invalid args `options` for command `chat_send`: invalid type: null, expected a boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(invoke("chat_send", c.args).payload, c.error);
  // Argument errors, like readiness errors, send no events.
  EXPECT_TRUE(events.snapshot().empty());
  engine_stop();
}

// Every refusal of a request whose question `chat_keep_question` kept ends that keep: the question settles with
// the refusal as its answer's error, as a stream that failed at once. The chat's files are written off the
// window's thread: the refusal answers while another thread holds the chat's lock.
TEST(ChatSendTest, EveryRefusalEndsTheKeptQuestion) {
  TempHome home;
  EventRecorder events;
  Json question = {{"id", "u2"}, {"role", "user"}, {"content", "q2"}};
  // `keep` repeats the kept question and names the empty answer "a1" that the refusal settles,
  // placed after "a0".
  Json keep = {{"chat", "c1"}, {"after", "a0"}, {"question", question}, {"answer", {{"id", "a1"}, {"role", "assistant"}, {"content", ""}}}};
  struct Case {
    const char* name;
    Json args;
    bool ready;
  } cases[] = {
      {"an argument error", {{"req", "r"}, {"messages", 5}, {"options", Json::object()}, {"keep", keep}}, true},
      {"options that do not read", {{"req", "r"}, {"messages", Json::array()}, {"options", nullptr}, {"keep", keep}}, true},
      {"the engine not ready", {{"req", "r"}, {"messages", Json::array({question})}, {"options", Json::object()}, {"keep", keep}}, false},
  };
  testing::ReservedPort nobody = testing::reserve_port();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a chat of two messages (u1 and a0). Once the keep is settled it must
    // hold four.
    Chat chat{.id = "c1", .title = "t", .model = "m", .created = 1, .updated = 1};
    chat.messages = {Message{.id = "u1", .role = "user", .content = "q"}, Message{.id = "a0", .role = "assistant", .content = "A"}};
    // Clears the store so an earlier case's settled chat or leftover keep file cannot satisfy the
    // wait below.
    fs::remove_all(chats_dir());
    ASSERT_TRUE(invoke("chat_save", {{"chat", to_json_value(chat)}}).ok);
    ASSERT_TRUE(invoke("chat_keep_question", {{"chat", "c1"}, {"after", "a0"}, {"question", question}}).ok);
    if (c.ready) set_engine_for_tests(nobody.port, std::nullopt);
    else engine_stop();
    // `held` tells the test that the lock is taken. `answered` lets the holder release it only
    // after the reply has come.
    std::promise<void> held, answered;
    bool answered_while_held = false;
    // Holds the chat's write lock for up to 30s. If `chat_send` waited for that lock before
    // answering, the reply would come only after the wait ran out, and `answered_while_held` would
    // be false.
    std::thread holder([&] {
      CHAT_WRITES.locked("c1", [&](ChatWriteState&) {
        held.set_value();
        answered_while_held = answered.get_future().wait_for(30s) == std::future_status::ready;
      });
    });
    // The lock must already be held when the request is sent, or the test would prove nothing.
    held.get_future().wait();
    auto reply = invoke("chat_send", c.args);
    answered.set_value();
    holder.join();
    EXPECT_TRUE(answered_while_held);
    EXPECT_FALSE(reply.ok);
    // The file is written after the lock is released and off the calling thread, so the test polls
    // for up to 60s. The keep counts as ended when the chat has four messages, the last one
    // carries an error, and `c1.keep` is gone.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    auto ended = [] {
      auto read = read_chat("c1");
      return read && read->messages.size() == 4 && read->messages.back().error && !fs::exists(chats_dir() / "c1.keep");
    };
    while (!ended() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(ended());
    auto read = read_chat_file(chats_dir() / "c1.json");
    ASSERT_TRUE(read);
    // The question and its answer land right after "a0", and the answer's error is exactly the
    // refusal text the reply gave.
    EXPECT_EQ(read->messages[2].id, "u2");
    EXPECT_EQ(read->messages[3].id, "a1");
    EXPECT_EQ(read->messages[3].error, reply.payload);
  }
  EXPECT_TRUE(events.snapshot().empty());
  engine_stop();
}

TEST(ChatSendTest, WholeAnswerThroughTheDispatcher) {
  TempHome home;
  EventRecorder events;
  // The scripted engine sends one reasoning delta, then two content deltas in a single chunk, then
  // a final delta with finish reason, usage and timings, and then `[DONE]`.
  LoopbackServer server([](Connection& c, const ReceivedRequest&) {
    c.send(LoopbackServer::stream_head());
    c.chunk("data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"hmm\"}}]}\n\n");
    c.chunk("data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\ndata: {\"choices\":[{\"delta\":{\"content\":\"lo\"}}]}\n\n");
    c.chunk("data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}],\"usage\":{\"total_tokens\":3},\"timings\":{\"predicted_n\":2}}\n\n");
    c.chunk("data: [DONE]\n\n");
    c.end_chunks();
  });
  // With a key set, the request must carry "Bearer the-key".
  set_engine_for_tests(server.port(), "the-key");
  auto reply = invoke("chat_send", send_args("req-1"));
  ASSERT_TRUE(reply.ok) << reply.payload;
  // The command answers "null" at once. The answer itself arrives only through `chat-stream`
  // events.
  EXPECT_EQ(reply.payload, "null");
  ASSERT_TRUE(wait_done(events, "req-1"));
  auto got = stream_events(events, "req-1");
  EXPECT_EQ(joined_content(got), "Hello");
  std::string reasoning;
  for (const auto& e : got) reasoning += e["reasoning"].get<std::string>();
  EXPECT_EQ(reasoning, "hmm");
  // The final event carries no text. It holds the stats merged from `usage` and `timings`, a null
  // error, `stopped` false and the finish reason.
  EXPECT_EQ(to_compact(got.back()),
            R"({"req":"req-1","content":"","reasoning":"","done":true,"stats":{"timings":{"predicted_n":2},"usage":{"total_tokens":3}},)"
            R"("error":null,"stopped":false,"finish":"stop"})");
  // Every event before the last carries some content or reasoning, so no empty partial events are
  // sent.
  for (std::size_t i = 0; i + 1 < got.size(); ++i) EXPECT_FALSE(got[i]["content"].get<std::string>().empty() && got[i]["reasoning"].get<std::string>().empty());
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer the-key");
  // The posted body equals the one built for the same message with default options and default
  // settings.
  EXPECT_EQ(requests[0].body, body_of({message_of("user", "Hi")}));
  engine_stop();
}

TEST(ChatSendTest, OfflineModeDoesNotApplyToTheEngine) {
  TempHome home;
  EventRecorder events;
  LoopbackServer server([](Connection& c, const ReceivedRequest&) {
    c.send(LoopbackServer::stream_head());
    c.chunk("data: {\"choices\":[{\"delta\":{\"content\":\"offline ok\"}}]}\n\ndata: [DONE]\n\n");
    c.end_chunks();
  });
  set_engine_for_tests(server.port(), std::nullopt);
  // `OFFLINE` is a global flag, set around a single request and cleared once its stream is done,
  // before the other checks. The request must still reach the local engine.
  OFFLINE = true;
  ASSERT_TRUE(invoke("chat_send", send_args("req-off")).ok);
  ASSERT_TRUE(wait_done(events, "req-off"));
  OFFLINE = false;
  auto got = stream_events(events, "req-off");
  EXPECT_EQ(joined_content(got), "offline ok");
  EXPECT_EQ(got.back()["error"], nullptr);
  // With no key set, the request carries no authorization header at all.
  EXPECT_EQ(server.requests()[0].header("authorization"), std::nullopt);
  engine_stop();
}

// An engine that sends "partial", then stays silent (still thinking) until the client closes the connection,
// which it records in `closed`.
LoopbackServer::Script partial_then_silence(std::atomic<bool>& closed) {
  // The script captures `closed` by reference, so the atomic must outlive the server.
  // `client_closed_within(20000)` blocks until the client closes or the wait runs out, and records
  // which happened.
  return [&closed](Connection& c, const ReceivedRequest&) {
    c.send(LoopbackServer::stream_head());
    c.chunk("data: {\"choices\":[{\"delta\":{\"content\":\"partial\"}}]}\n\n");
    closed = c.client_closed_within(20000);
  };
}

TEST(ChatSendTest, StopMidStreamClosesTheConnection) {
  TempHome home;
  EventRecorder events;
  std::atomic<bool> closed{false};
  LoopbackServer server(partial_then_silence(closed));
  set_engine_for_tests(server.port(), std::nullopt);
  ASSERT_TRUE(invoke("chat_send", send_args("req-stop")).ok);
  // Waits for "partial" so that the stop lands while the stream is open and the engine is silent.
  ASSERT_TRUE(events.wait_for("chat-stream", [](const Json& p) { return p["req"] == "req-stop" && p["content"] == "partial"; }));
  EXPECT_EQ(invoke("chat_stop", {{"req", "req-stop"}}).payload, "null");
  ASSERT_TRUE(wait_done(events, "req-stop"));
  auto got = stream_events(events, "req-stop");
  // A user stop ends the stream as stopped, without an error.
  EXPECT_EQ(got.back()["stopped"], true);
  EXPECT_EQ(got.back()["error"], nullptr);
  // Waits for the script to return, because only then has `closed` been stored.
  ASSERT_TRUE(server.wait_scripts(1));
  EXPECT_TRUE(closed);
  // Stopping an id that no request uses still answers "null" and is not an error.
  EXPECT_EQ(invoke("chat_stop", {{"req", "nobody-uses-this"}}).payload, "null");
  engine_stop();
}

// A process started as the page's is: it is given every descriptor not marked close-on-exec.
struct InheritingChild {
  // Stays -1 when the spawn fails, and the test asserts a positive pid before relying on the
  // child.
  pid_t pid = -1;
  InheritingChild() {
    char sleep[] = "sleep", seconds[] = "120";
    char* argv[] = {sleep, seconds, nullptr};
    // No file actions and no attributes are given, so the child inherits every open descriptor not
    // marked close-on-exec. That includes any socket the running request holds.
    if (::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) != 0) pid = -1;
  }
  ~InheritingChild() {
    // Kills and reaps the child, so no process outlives the test and no zombie stays.
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  // Not copyable, so only one destructor ever kills and reaps this pid.
  InheritingChild(const InheritingChild&) = delete;
  InheritingChild& operator=(const InheritingChild&) = delete;
};

// The page that started a request is gone and a new page's process has started: the stream ends as stopped,
// unnamed, and its connection closes, so the engine's slot is free for the new page.
TEST(ChatSendTest, StopAllEndsTheStreamingRequests) {
  TempHome home;
  EventRecorder events;
  std::atomic<bool> closed{false};
  LoopbackServer server(partial_then_silence(closed));
  set_engine_for_tests(server.port(), std::nullopt);
  ASSERT_TRUE(invoke("chat_send", send_args("req-orphan")).ok);
  // Registered by the time chat_send answers, not once its thread runs: a page that ends in between stops it.
  EXPECT_EQ(streaming_ids(), std::vector<std::string>{"req-orphan"});
  ASSERT_TRUE(events.wait_for("chat-stream", [](const Json& p) { return p["req"] == "req-orphan" && p["content"] == "partial"; }));
  // The request stays registered while it streams.
  EXPECT_EQ(streaming_ids(), std::vector<std::string>{"req-orphan"});
  // The child is alive while the stop happens. If the request's socket were inherited without
  // close-on-exec, the server would not see the connection close.
  InheritingChild new_page;
  ASSERT_GT(new_page.pid, 0);
  // Stops every registered request. `count` says how many were stopped, and `kept_chats` lists the
  // chats whose kept answers they ended.
  StoppedRequests stopped = stop_all_requests();
  EXPECT_EQ(stopped.count, 1u);
  // It keeps no chat answer (a title, a translation): the page's notice names no answer.
  EXPECT_TRUE(stopped.kept_chats.empty());
  ASSERT_TRUE(wait_done(events, "req-orphan"));
  EXPECT_EQ(stream_events(events, "req-orphan").back()["stopped"], true);
  ASSERT_TRUE(server.wait_scripts(1));
  // The server sees the close even with the child running, which frees the engine's slot.
  EXPECT_TRUE(closed);
  // An ended stream leaves the registry (just after its final event), so a later page end stops nothing.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls for up to 60s, in 5ms steps, until the registry is empty.
  while (requests_streaming() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Once the ended stream has left the registry, a second stop-all finds nothing.
  EXPECT_EQ(stop_all_requests().count, 0u);
  engine_stop();
}

TEST(ChatSendTest, UnreachableEngineIsReportedInTheFinalEvent) {
  TempHome home;
  EventRecorder events;
  testing::ReservedPort nobody = testing::reserve_port();  // nothing listens there while it is held
  set_engine_for_tests(nobody.port, std::nullopt);
  ASSERT_TRUE(invoke("chat_send", send_args("req-net")).ok);
  ASSERT_TRUE(wait_done(events, "req-net"));
  auto got = stream_events(events, "req-net");
  // A refused connection gives exactly one event, the final one, with no partial events before it.
  ASSERT_EQ(got.size(), 1u);
  // Network failures are reported with the "E_NET|" prefix followed by detail text.
  EXPECT_TRUE(got[0]["error"].get<std::string>().starts_with("E_NET|")) << got[0];
  engine_stop();
}

using testing::FakeEngineProcess;

TEST(ChatSendFakeEngineTest, DefaultAnswerWithKey) {
  TempHome home;
  EventRecorder events;
  // The fake llama-server runs under the temporary home with an empty script, so it gives its
  // default answer, and it requires the key "k-123".
  FakeEngineProcess engine(home.root, Json::object(), "k-123");
  ASSERT_TRUE(engine.healthy) << "the fake engine on port " << engine.port << " never answered /health";
  set_engine_for_tests(engine.port, "k-123");
  ASSERT_TRUE(invoke("chat_send", send_args("fake-1")).ok);
  ASSERT_TRUE(wait_done(events, "fake-1"));
  auto got = stream_events(events, "fake-1");
  EXPECT_EQ(joined_content(got), "Hello world");
  EXPECT_EQ(got.back()["finish"], "stop");
  EXPECT_EQ(got.back()["error"], nullptr);
  EXPECT_EQ(got.back()["stats"]["usage"]["total_tokens"], 10);  // the fake's count of "Hi" and 2
  // The fake writes one JSON line per event into `model.json`. Chat posts are the lines whose
  // `path` is "/v1/chat/completions".
  auto record = testing::read_fake_record(home.root / "model.json");
  bool posted = false;
  for (const auto& line : record)
    if (line.value("path", "") == "/v1/chat/completions") {
      posted = true;
      EXPECT_EQ(line["authorization"], "Bearer k-123");
    }
  EXPECT_TRUE(posted);

  // Without the key the engine refuses, and the final event says so.
  set_engine_for_tests(engine.port, std::nullopt);
  ASSERT_TRUE(invoke("chat_send", send_args("fake-2")).ok);
  ASSERT_TRUE(wait_done(events, "fake-2"));
  // The engine's refusal is reported as "E_ENGINE|type|status: message", here for a 401 answer.
  EXPECT_EQ(stream_events(events, "fake-2").back()["error"], "E_ENGINE|authentication_error|401: Invalid API Key");
  engine_stop();
}

TEST(ChatSendFakeEngineTest, EngineKilledMidStreamIsAnError) {
  TempHome home;
  EventRecorder events;
  Json many = Json::array();
  // 200 one-character deltas, 20ms apart, stream for about four seconds. That leaves time to kill
  // the engine mid-answer.
  for (int i = 0; i < 200; ++i) many.push_back({{"choices", Json::array({{{"delta", {{"content", "x"}}}}})}});
  FakeEngineProcess engine(home.root, {{"chat", {{"events", many}, {"delayMs", 20}}}}, std::nullopt);
  ASSERT_TRUE(engine.healthy) << "the fake engine on port " << engine.port << " never answered /health";
  set_engine_for_tests(engine.port, std::nullopt);
  ASSERT_TRUE(invoke("chat_send", send_args("fake-kill")).ok);
  // Waits for the first text, so the kill cuts an answer that has already started.
  ASSERT_TRUE(events.wait_for("chat-stream", [](const Json& p) { return p["req"] == "fake-kill" && p["content"] != ""; }));
  engine.kill_now();
  ASSERT_TRUE(wait_done(events, "fake-kill"));
  auto last = stream_events(events, "fake-kill").back();
  ASSERT_TRUE(last["error"].is_string()) << last;
  // The death of an engine that was only set for the test is reported with the generic "E_ENGINE|"
  // prefix. `stopped` stays false because no one asked to stop.
  EXPECT_TRUE(last["error"].get<std::string>().starts_with("E_ENGINE|")) << last;
  EXPECT_EQ(last["stopped"], false);
  engine_stop();
}

TEST(ChatSendFakeEngineTest, StreamErrorAndMalformedLines) {
  TempHome home;
  EventRecorder events;
  // The script sends a line that is not JSON, then content "a", then an error event, then content
  // "never". The bad line is skipped, the error ends the stream, and "never" is not delivered.
  Json script = {{"chat",
                  {{"events", Json::array({"not json", {{"choices", Json::array({{{"delta", {{"content", "a"}}}}})}},
                                           {{"error", {{"message", "context full"}}}}, {{"choices", Json::array({{{"delta", {{"content", "never"}}}}})}}})}}}};
  FakeEngineProcess engine(home.root, script, std::nullopt);
  ASSERT_TRUE(engine.healthy) << "the fake engine on port " << engine.port << " never answered /health";
  set_engine_for_tests(engine.port, std::nullopt);
  ASSERT_TRUE(invoke("chat_send", send_args("fake-err")).ok);
  ASSERT_TRUE(wait_done(events, "fake-err"));
  auto got = stream_events(events, "fake-err");
  EXPECT_EQ(joined_content(got), "a");
  EXPECT_EQ(got.back()["error"], "E_ENGINE|context full");
  engine_stop();
}

// An answer of an engine that the application loaded, cut in the middle: by the engine's death or by the
// user's load, unload or removal. The answer's end says which, and what was written stays.
TEST(ChatSendFakeEngineTest, AnAnswerCutByItsEngineSaysWhy) {
  TempHome home;
  // Each engine launch takes a fresh port from the pool instead of the default source.
  testing::PortPool engine_ports;
  set_engine_port_source_for_tests([&] { return engine_ports.take(); });
  EngineTimings timings;
  // Shorter polling makes loading and readiness show up quickly. The hooks are reset at the end of
  // the test.
  timings.poll_loading = std::chrono::milliseconds(50);
  timings.poll_ready = std::chrono::milliseconds(100);
  set_engine_timings(timings);
  // Default settings, so that a model load starts the fake engine set up on the next line.
  AppState.replace(default_settings());
  testing::install_fake_engine();
  Json many = Json::array();
  // 500 deltas at 20ms each give about ten seconds of streaming, enough for each cut.
  for (int i = 0; i < 500; ++i) many.push_back({{"choices", Json::array({{{"delta", {{"content", "x"}}}}})}});
  auto add_model = [&](const std::string& id, const Json& script) {
    // The model file name comes from a hash of the id. The file's content is the fake's script, in
    // compact JSON.
    fs::path path = home.root / "models" / (std::to_string(std::hash<std::string>{}(id)) + ".gguf");
    testing::write_text(path, to_compact(script));
    Installed record;
    record.id = id;
    record.name = id;
    record.path = path.string();
    record.size = 1;
    record.owned = true;
    ASSERT_TRUE(add_installed(record));
  };
  // A second model, so that the "another model loaded" case has something to switch to.
  add_model("other", Json::object());

  struct Case {
    const char* name;
    std::function<void()> cut;
    const char* error;
  };
  // Each case cuts the answer in a different way and expects its own error code. An engine the
  // application loaded gives specific codes, not "E_ENGINE|".
  const Case cases[] = {
      {"the engine killed", [] { ::kill(ENGINE.pid_for_tests(), SIGKILL); }, "E_ENGINE_EXITED"},
      {"another model loaded", [] { EXPECT_TRUE(invoke("model_load", {{"id", "other"}}).ok); }, "E_MODEL_CHANGED"},
      {"the model unloaded", [] { EXPECT_TRUE(invoke("model_unload").ok); }, "E_MODEL_UNLOADED"},
      {"the model removed",
       [] { EXPECT_TRUE(invoke("model_remove", {{"id", "answering"}, {"deleteFiles", false}}).ok); },
       "E_MODEL_REMOVED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventRecorder events;
    // Re-adds "answering" whenever it is missing, so the removal case can drop it without breaking
    // a later case.
    if (!find_installed("answering")) add_model("answering", {{"chat", {{"events", many}, {"delayMs", 20}}}});
    ASSERT_TRUE(invoke("model_load", {{"id", "answering"}}).ok);
    // The send must wait until the engine reports this model as ready, or it would be refused as
    // not ready.
    ASSERT_TRUE(events.wait_for("engine", [](const Json& p) { return p["model"] == "answering" && p["state"] == "ready"; }));
    const std::string req = std::string("cut-") + c.name;
    ASSERT_TRUE(invoke("chat_send", send_args(req)).ok);
    ASSERT_TRUE(events.wait_for("chat-stream", [&](const Json& p) { return p["req"] == req && p["content"] != ""; }));
    c.cut();
    ASSERT_TRUE(wait_done(events, req));
    auto got = stream_events(events, req);
    EXPECT_EQ(got.back()["error"], c.error) << got.back();
    EXPECT_EQ(got.back()["stopped"], false);
    // The text written before the cut stays in the events.
    EXPECT_NE(joined_content(got), "");
    // Each case ends with no engine running, so the next load starts fresh.
    engine_stop();
  }

  engine_stop();
  // Restores the default port source and timings for the tests that follow.
  set_engine_port_source_for_tests(nullptr);
  set_engine_timings({});
}

// A conversation that outgrows the engine's context, against the fake that counts and refuses as llama-server does.
struct ContextEngine {
  TempHome home;
  FakeEngineProcess engine;
  // The fake's real context comes from the script, while `reported_ctx` is what the application is
  // told. The two can differ, and the second case of the long-chat test depends on that.
  ContextEngine(const Json& script, std::uint32_t reported_ctx) : engine(home.root, script, std::nullopt) {
    EXPECT_TRUE(engine.healthy) << "the fake engine on port " << engine.port << " never answered /health";
    set_engine_for_tests(engine.port, std::nullopt, "test-model", "cpu", reported_ctx);
  }
  // Stops the engine even when a test ends early on a failed assertion.
  ~ContextEngine() { engine_stop(); }
  // The bodies of the chat requests the fake was sent, in order.
  std::vector<Json> posts() const {
    std::vector<Json> out;
    for (const auto& line : testing::read_fake_record(home.root / "model.json"))
      if (line.value("path", "") == "/v1/chat/completions") out.push_back(Json::parse(line["body"].get<std::string>()));
    return out;
  }
};

// Makes `count` question/answer pairs with ids u0/a0, u1/a1, and so on. Each text is `bytes`
// repeats of 'q' or 'a'.
Json chat_turns(int count, std::size_t bytes) {
  Json out = Json::array();
  for (int i = 0; i < count; ++i) {
    out.push_back({{"id", "u" + std::to_string(i)}, {"role", "user"}, {"content", std::string(bytes, 'q')}});
    out.push_back({{"id", "a" + std::to_string(i)}, {"role", "assistant"}, {"content", std::string(bytes, 'a')}});
  }
  return out;
}

Json user_message(const std::string& id, const std::string& text) {
  return {{"id", id}, {"role", "user"}, {"content", text}};
}

// Asks and waits for the end: the request's events, the last one without an error.
std::vector<Json> answered(const std::string& req, const Json& messages) {
  EventRecorder events;
  EXPECT_TRUE(invoke("chat_send", send_args(req, messages)).ok);
  EXPECT_TRUE(wait_done(events, req));
  auto got = stream_events(events, req);
  // When the wait failed there may be no events, and `back()` would be undefined on an empty list.
  if (!got.empty()) {
    EXPECT_EQ(got.back()["error"], nullptr) << got.back();
  }
  return got;
}

// Turns of texts, each its own, that no earlier request in this process counted: the engine is asked for them.
Json fresh_turns(int count, std::size_t bytes) {
  // The counter makes every call's texts differ from those of earlier calls. The index makes them
  // differ from each other within a call.
  static int calls = 0;
  const std::string tag = "fresh " + std::to_string(++calls) + " ";
  Json out = chat_turns(count, bytes);
  for (std::size_t i = 0; i < out.size(); ++i) out[i]["content"] = tag + std::to_string(i) + " " + out[i]["content"].get<std::string>();
  return out;
}

// The first event says where what was sent begins; the answer comes as for any chat.
TEST(ChatContextTest, LongChatIsAnsweredFromItsNewestTurns) {
  struct Case {
    const char* name;
    Json script;
    std::uint32_t reported_ctx;
    std::size_t posts;  // one, or a refusal and the post after it
  };
  // When the reported context equals the real one there is one post. When 8192 is reported but a
  // slot holds 2048, the first post is refused and a shorter one is retried, so there are two.
  const Case cases[] = {
      {"the context as reported", {{"ctx", 2048}}, 2048, 1},
      {"a slot's context smaller than reported: the refusal is retried", {{"ctx", 2048}}, 8192, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ContextEngine fake(c.script, c.reported_ctx);
    EventRecorder events;
    // 60 pairs of 400-byte texts are far more than 2048 tokens, so older turns must be left out.
    Json messages = chat_turns(60, 400);
    messages.push_back(user_message("q", "And now?"));
    ASSERT_TRUE(invoke("chat_send", send_args("long-chat", messages, {{"systemPrompt", "Be brief."}})).ok);
    ASSERT_TRUE(wait_done(events, "long-chat"));
    auto got = stream_events(events, "long-chat");
    EXPECT_EQ(got.back()["error"], nullptr) << got.back();
    EXPECT_EQ(joined_content(got), "Hello world");
    ASSERT_TRUE(got.front().contains("context")) << got.front();
    // Only the first event names the context: where the sent turns begin and which files were cut.
    for (std::size_t i = 1; i < got.size(); ++i) EXPECT_FALSE(got[i].contains("context")) << got[i];
    const Json& context = got.front()["context"];
    EXPECT_EQ(context["files"], Json::array());
    ASSERT_TRUE(context["from"].is_string());

    auto posts = fake.posts();
    ASSERT_EQ(posts.size(), c.posts);
    const Json& sent = posts.back()["messages"];
    EXPECT_EQ(sent.front(), Json({{"content", "Be brief."}, {"role", "system"}}));
    EXPECT_EQ(sent.back(), Json({{"content", "And now?"}, {"role", "user"}}));
    // The first turn after the system message is a user turn, so cutting never starts on an
    // answer.
    EXPECT_EQ(sent[1]["role"], "user");
    // `from` names the first user message sent; everything after it goes, in order.
    const int first = std::stoi(context["from"].get<std::string>().substr(1));
    EXPECT_GT(first, 0);
    // With from "u37" the count is 1 system message + 2×(60−37) = 46 turns + 1 question = 48.
    EXPECT_EQ(sent.size(), 1 + 2 * static_cast<std::size_t>(60 - first) + 1);
    // The answer's room stays free: the engine's count of what was sent leaves a quarter of its context.
    EXPECT_LE(got.back()["stats"]["usage"]["prompt_tokens"].get<int>(), 2048 - 512);
  }
}

TEST(ChatContextTest, LongDocumentIsSentWithItsBeginning) {
  ContextEngine fake({{"ctx", 2048}}, 2048);
  EventRecorder events;
  std::string document;
  // Adds numbered "Paragraph N.\n" lines until the document reaches at least 40000 bytes. That is
  // far more than a 2048-token context holds.
  for (int i = 0; document.size() < 40000; ++i) document += "Paragraph " + std::to_string(i) + ".\n";
  Json question = user_message("q", "Summarise it.");
  question["files"] = Json::array({{{"name", "report.txt"}, {"text", document}}});
  ASSERT_TRUE(invoke("chat_send", send_args("long-doc", Json::array({question}))).ok);
  ASSERT_TRUE(wait_done(events, "long-doc"));
  auto got = stream_events(events, "long-doc");
  EXPECT_EQ(got.back()["error"], nullptr) << got.back();
  ASSERT_TRUE(got.front().contains("context")) << got.front();
  const Json& context = got.front()["context"];
  // The question is the only message, so no turns are left out and `from` is null.
  EXPECT_EQ(context["from"], nullptr);
  ASSERT_EQ(context["files"].size(), 1u);
  const Json& file = context["files"][0];
  EXPECT_EQ(file["message"], "q");
  EXPECT_EQ(file["name"], "report.txt");
  EXPECT_EQ(file["total"], document.size());
  // Most of the document is cut, but more than 1000 bytes of its beginning are kept.
  EXPECT_GT(file["kept"].get<std::size_t>(), 1000u);
  EXPECT_LT(file["kept"].get<std::size_t>(), document.size());

  auto posts = fake.posts();
  ASSERT_EQ(posts.size(), 1u);
  std::string sent = posts[0]["messages"][0]["content"];
  std::string kept = document.substr(0, file["kept"].get<std::size_t>());
  // The kept part is the document's first `kept` bytes. It is trimmed and wrapped in the file
  // header and footer, ahead of the question.
  EXPECT_TRUE(sent.starts_with("[File: report.txt]\n" + trim_unicode(kept) + "\n[End of file]\n\n")) << sent.substr(0, 80);
  EXPECT_TRUE(sent.ends_with("Summarise it."));
}

// Nothing is generated: the final event says how many tokens the question needs, of how many, and how many
// the model was trained for.
TEST(ChatContextTest, AQuestionThatCannotFitIsNotSent) {
  ContextEngine fake({{"ctx", 2048}}, 2048);
  Installed record;
  record.id = "test-model";
  record.name = "Test";
  record.path = (fake.home.root / "test.gguf").string();
  record.size = 1;
  record.owned = true;
  // The record's id matches the model name the engine was set with, so the error can report the
  // length the model was trained for (32768).
  record.ctxTrain = 32768;
  ASSERT_TRUE(add_installed(record));
  std::string document(40000, 'd');
  Json typed = user_message("q", std::string(9000, 'q'));
  Json with_document = user_message("q", std::string(6600, 'q'));
  with_document["files"] = Json::array({{{"name", "a.txt"}, {"text", document}}});
  struct Case {
    const char* name;
    Json messages;
  };
  const Case cases[] = {
      {"a typed question longer than the context", Json::array({user_message("a", "hi"), typed})},
      {"nothing useful of its document fits above the answer's floor", Json::array({with_document})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventRecorder events;
    ASSERT_TRUE(invoke("chat_send", send_args("too-long", c.messages)).ok);
    ASSERT_TRUE(wait_done(events, "too-long"));
    auto got = stream_events(events, "too-long");
    ASSERT_EQ(got.size(), 1u);
    std::string error = got[0]["error"];
    ASSERT_TRUE(error.starts_with("E_TOO_LONG|")) << error;
    EXPECT_TRUE(error.ends_with("|2048|32768")) << error;
    // `substr(11)` starts after "E_TOO_LONG|" (ten characters plus the bar). `stoul` stops at the
    // next '|', so this reads the count of tokens needed, which must exceed 2048.
    EXPECT_GT(std::stoul(error.substr(11)), 2048u) << error;
  }
  // A question refused for length is never posted to the engine.
  EXPECT_TRUE(fake.posts().empty());
}

// A question that leaves less than the room wished for the answer, but more than its floor, is sent alone; an
// answer that then reaches the context's end says whether continuing has room, which leaving out older turns
// gives only when there were some.
TEST(ChatContextTest, AnAnswerThatReachesTheContextsEndSaysSo) {
  // One content delta, then a finish of "length" with the usage the case gives. That lets each
  // case choose how close prompt plus answer come to 2048.
  const auto length_events = [](int prompt, int written) {
    return Json::array({{{"choices", Json::array({{{"delta", {{"content", "long"}}}, {"finish_reason", nullptr}, {"index", 0}}})}},
                        {{"choices", Json::array({{{"delta", Json::object()}, {"finish_reason", "length"}, {"index", 0}}})},
                         {"usage", {{"prompt_tokens", prompt}, {"completion_tokens", written}}}}});
  };
  Json short_chat = chat_turns(3, 400);
  short_chat.push_back(user_message("q", "And now?"));
  struct Case {
    const char* name;
    Json messages;
    int prompt, written;  // as the engine reports them
    const char* finish;
  };
  // Case one: 1550 + 495 = 2045, with no older turns to drop, gives "context_full". Case two: 700
  // + 1346 = 2046 with older turns gives "context". Case three: 700 + 100 = 800, far from 2048, is
  // the token limit, "length".
  const Case cases[] = {
      {"a question that leaves only a small room, alone", Json::array({user_message("q", std::string(6000, 'q'))}), 1550,
       495, "context_full"},
      {"older turns that a continuation leaves out", short_chat, 700, 1346, "context"},
      {"the answer's token limit, short of the context", short_chat, 700, 100, "length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ContextEngine fake({{"ctx", 2048}, {"chat", {{"events", length_events(c.prompt, c.written)}}}}, 2048);
    EventRecorder events;
    ASSERT_TRUE(invoke("chat_send", send_args("at-the-end", c.messages)).ok);
    ASSERT_TRUE(wait_done(events, "at-the-end"));
    auto got = stream_events(events, "at-the-end");
    EXPECT_EQ(got.back()["error"], nullptr) << got.back();
    EXPECT_EQ(got.back()["finish"], c.finish);
    ASSERT_EQ(fake.posts().size(), 1u);
    // Every message was sent as given, with no turns left out.
    EXPECT_EQ(fake.posts()[0]["messages"].size(), c.messages.size());
  }
}

// Polls the fake's record until a line matches; false after `seconds`.
bool wait_record(const ContextEngine& fake, const std::function<bool(const Json&)>& match, int seconds = 30) {
  // Reads the record again every 10ms, so the match can be a line the fake has written since the
  // last read.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    for (const auto& line : testing::read_fake_record(fake.home.root / "model.json"))
      if (match(line)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The count before the stream can take long (an engine that is slow to tokenize): a stop ends the request
// while it waits, and nothing is posted.
TEST(ChatContextTest, StopWhileTheQuestionIsCountedEndsAtOnce) {
  // The fake delays its tokenize answer by 600000, far longer than the test waits. Fresh turns
  // make sure the count cannot come from counts learned earlier in this process.
  ContextEngine fake({{"ctx", 2048}, {"tokenize", {{"delayMs", 600'000}}}}, 2048);
  EventRecorder events;
  Json messages = fresh_turns(60, 400);
  messages.push_back(user_message("q", "And now?"));
  ASSERT_TRUE(invoke("chat_send", send_args("slow-count", messages)).ok);
  // The fake records "held" while it holds the tokenize request. The stop is only sent after that
  // point.
  ASSERT_TRUE(wait_record(fake, [](const Json& line) { return line.value("event", "") == "held"; }));
  ASSERT_TRUE(invoke("chat_stop", {{"req", "slow-count"}}).ok);
  // Well before the count's own time-out.
  ASSERT_TRUE(events.wait_for("chat-stream", [](const Json& p) { return p["req"] == "slow-count" && p["done"] == true; }, 30'000));
  auto got = stream_events(events, "slow-count");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["stopped"], true);
  EXPECT_EQ(got[0]["error"], nullptr);
  // Nothing was counted, so there is no `context` event. Nothing was posted either.
  EXPECT_FALSE(got[0].contains("context"));
  EXPECT_TRUE(fake.posts().empty());
}

// An engine that answers /tokenize with plain ids: each text is counted alone, and the long chat is sent as it
// fits at once, without a refusal to learn from; a second request asks nothing again.
TEST(ChatContextTest, AnEngineWithoutPiecesCountsEachText) {
  // With `pieces` false the fake answers tokenize with plain ids, not pieces.
  ContextEngine fake({{"ctx", 2048}, {"tokenize", {{"pieces", false}}}}, 2048);
  Json messages = fresh_turns(30, 400);
  messages.push_back(user_message("q", "And now?"));
  // The same messages go out twice. The second request can use the counts the first one learned.
  for (const char* req : {"plain-1", "plain-2"}) {
    SCOPED_TRACE(req);
    auto got = answered(req, messages);
    ASSERT_FALSE(got.empty());
    EXPECT_LE(got.back()["stats"]["usage"]["prompt_tokens"].get<int>(), 2048 - 512);
  }
  // Each request posts once: counting each text alone fits the chat on the first try, without a
  // refusal.
  EXPECT_EQ(fake.posts().size(), 2u) << "no refusal";
  std::size_t counts = 0;
  for (const auto& line : testing::read_fake_record(fake.home.root / "model.json"))
    if (line.value("path", "") == "/tokenize" && line.value("event", "") == "request") ++counts;
  // One joined request found the ids plain; then each text alone, the second request finding them known.
  std::size_t sent_texts = fake.posts()[0]["messages"].size();
  EXPECT_GT(sent_texts, 10u) << "the newest turns that fit, about 110 tokens a message";
  // At least one joined count plus one per sent text, and fewer than 1 + 3 × sent texts in all.
  // The second request asks for few or no counts again.
  EXPECT_GE(counts, 1 + sent_texts);
  EXPECT_LT(counts, 1 + 3 * sent_texts);
}

// Images count as the engine counts them: when they cost more than allowed for, the refusal teaches it.
TEST(ChatContextTest, ImagesThatCostMoreThanAllowedForAreLearned) {
  // Each image costs 1500 tokens in a 4096 context. Two of them take 3000 tokens.
  ContextEngine fake({{"ctx", 4096}, {"imageTokens", 1500}}, 4096);
  Json messages = chat_turns(8, 400);
  for (int i = 0; i < 2; ++i) {
    Json shown = user_message("img" + std::to_string(i), "What is this?");
    shown["images"] = Json::array({"data:image/png;base64,AA"});
    messages.push_back(shown);
    messages.push_back({{"id", "ans" + std::to_string(i)}, {"role", "assistant"}, {"content", std::string(400, 'a')}});
  }
  messages.push_back(user_message("q", "Which is larger?"));
  for (const char* req : {"images-1", "images-2"}) {
    SCOPED_TRACE(req);
    EXPECT_EQ(joined_content(answered(req, messages)), "Hello world");
  }
  // The first request was refused once; the second knew better.
  EXPECT_EQ(fake.posts().size(), 3u);
}

}  // namespace
}  // namespace velmor

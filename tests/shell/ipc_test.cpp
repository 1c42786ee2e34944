/*
 * Tests the shell's bridge between the page and native code: parsing incoming messages, checking
 * their frame token, the text of replies and event scripts, routing commands, and delivering
 * queued items through OUTBOX and DeliveryPacing. Commands enter through route_call and answer
 * through an Answer callback. Events enter through emit_event and reach OUTBOX only for names
 * EVENT_SUBSCRIPTIONS wants. OUTBOX calls its flush scheduler for the first item after a take, and
 * DeliveryPacing::flush decides what leaves now and when to come back. OUTBOX, EVENT_SUBSCRIPTIONS
 * and PLUGIN_COMMANDS are shared globals, so the IpcTest fixture resets them around each test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "base/app_handle.hpp"
#include "base/settings.hpp"
#include "shell/ipc.hpp"
#include "support/test_support.hpp"

namespace velmor {
namespace {

// Collects what `route_call` answers (main-thread commands answer before it returns; task commands later).
struct Answers {
  std::promise<std::pair<bool, std::string>> promise;
  std::future<std::pair<bool, std::string>> future = promise.get_future();
  // The lambda captures this, so the Answers object must stay where it is until the answer
  // arrives; call() keeps it on its stack and waits for the answer before returning. A second
  // answer would make set_value throw std::future_error.
  Answer channel() {
    return [this](bool ok, const std::string& payload) { promise.set_value({ok, payload}); };
  }
  std::pair<bool, std::string> get() {
    // Waiting at most 30 seconds turns a command that never answers into a failed test instead of
    // a hung run.
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) throw std::runtime_error("no answer");
    return future.get();
  }
};

// Works both for commands that answer inside route_call and for those that answer later from
// another thread, because get() blocks until the promise is set.
std::pair<bool, std::string> call(const std::string& cmd, Json args = Json::object()) {
  Answers answers;
  route_call(IpcCall{cmd, std::move(args)}, answers.channel());
  return answers.get();
}

class IpcTest : public ::testing::Test {
 protected:
  testing::TempHome home;
  HostingConfig config = generate_context();

  void SetUp() override {
    init_settings();
    // Draining before setting the scheduler matters: setting one while items wait calls it at once
    // (see QueuedWithoutASchedulerFlushedOnceOneIsSet), which would leave flushes_scheduled above
    // zero at the start of a test.
    OUTBOX.take();
    OUTBOX.set_flush_scheduler([this] { ++flushes_scheduled; });
    EVENT_SUBSCRIPTIONS.clear();
    // Registers the listen and unlisten commands that the event tests call through route_call.
    register_event_commands(config);
    // With emit set to queue_event, events emitted through the app handle land in OUTBOX, where
    // the tests read them with take().
    install_app_handle(AppHandle{.emit = queue_event, .show_main = {}});
  }
  void TearDown() override {
    // Teardown undoes SetUp in reverse and also clears PLUGIN_COMMANDS, so commands a test
    // registers cannot reach the next test.
    install_app_handle(AppHandle{});
    OUTBOX.set_flush_scheduler(nullptr);
    OUTBOX.take();
    EVENT_SUBSCRIPTIONS.clear();
    PLUGIN_COMMANDS.clear();
  }
  // Counts calls to the fixture's scheduler; tests compare it with the number of times OUTBOX went
  // from drained to non-empty.
  int flushes_scheduled = 0;
};

// In each case an empty cmd means the message must be refused, and args then holds the exact error
// text, given as a code, a bar and a detail.
TEST(IpcMessages, Parsing) {
  struct Case {
    std::string text;
    std::string cmd;    // expected command, or empty when refused
    std::string args;   // compact args, or the error text when refused
  } cases[] = {
      {R"({"cmd":"get_settings"})", "get_settings", "{}"},
      {R"({"cmd":"free_space","args":{"path":"/"}})", "free_space", R"({"path":"/"})"},
      {R"({"args":null,"cmd":"x"})", "x", "{}"},
      {R"({"cmd":"x","args":[1]})", "", "E_BRIDGE|`args` is not an object"},
      {R"({"cmd":5})", "", "E_BRIDGE|no `cmd`"},
      {R"({"args":{}})", "", "E_BRIDGE|no `cmd`"},
      {R"([])", "", "E_BRIDGE|not an object"},
      {R"("get_settings")", "", "E_BRIDGE|not an object"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_ipc_message(c.text);
    if (c.cmd.empty()) {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error(), c.args) << c.text;
    } else {
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
      EXPECT_EQ(parsed->cmd, c.cmd);
      EXPECT_EQ(to_compact(parsed->args), c.args);
    }
  }
  using namespace std::string_literals;
  // The s suffix keeps embedded NULs, so the last entry really carries bytes after a complete
  // message; a plain char pointer would stop at the NUL. The others are an empty text, plain text,
  // a duplicated cmd key, trailing text and a leading byte prefix.
  for (std::string bad : {""s, "not json"s, "{\"cmd\":\"a\",\"cmd\":\"b\"}"s, "{\"cmd\":\"a\"} x"s, "\xef\xbb\xbf{}"s,
                          "{\"cmd\":\"a\"}\0garbage"s}) {
    auto parsed = parse_ipc_message(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_TRUE(parsed.error().starts_with("E_BRIDGE|")) << parsed.error();
  }
  // Past the limit a message is refused by its size alone, with a code the page has its own words for.
  EXPECT_EQ(parse_ipc_message(std::string(16 * 1024 * 1024 + 1, ' ')).error(), "E_TOO_LARGE");
}

TEST(IpcMessages, OnlyTheMainFramesTokenOpensTheBridge) {
  const std::string token = "2f0c6a1e-9b7d-4c3a-8e5f-1a2b3c4d5e6f";
  const std::string call = R"("cmd":"app_info","args":{}})";
  const std::string head = R"({"frame":")";
  // Only the exact token, placed at the very start as the frame field, may open the bridge: a
  // leading space, a token that is one character longer, a prefix of the token, or the field in
  // another position are all refused.
  const std::pair<std::string, bool> cases[] = {
      {head + token + R"(",)" + call, true},
      {"{" + call, false},                                                   // no token (another frame)
      {R"({"frame":"2f0c6a1e-9b7d-4c3a-8e5f-1a2b3c4d5e6e",)" + call, false},  // a guess
      {head + token + R"(0",)" + call, false},                               // the token as a prefix
      {head + token.substr(0, 10) + R"(",)" + call, false},                  // a part of it
      {R"({"cmd":"app_info","frame":")" + token + R"("})", false},           // not where the bridge puts it
      {" " + head + token + R"(",)" + call, false},
  };
  for (const auto& [text, from_main_frame] : cases)
    EXPECT_EQ(carries_frame_token(text, token), from_main_frame) << text;
  // An empty expected token never matches, even against a message whose frame field is empty too.
  EXPECT_FALSE(carries_frame_token(R"({"frame":"",)" + call, ""));
}

TEST(IpcMessages, ReplyAndEventShapes) {
  // Successful payloads are spliced in as raw JSON under ok, while error texts become a JSON
  // string under err.
  EXPECT_EQ(ipc_reply(true, R"({"a":[1,2]})"), R"({"ok":{"a":[1,2]}})");
  EXPECT_EQ(ipc_reply(true, "null"), R"({"ok":null})");
  EXPECT_EQ(ipc_reply(false, "E_SPACE|10|5"), R"({"err":"E_SPACE|10|5"})");
  // Error texts come back intact whatever they hold.
  for (std::string text : {"say \"hi\"\nnext", "ياخشى \\ </script>", ""}) {
    // Each reply is parsed back, which checks that quotes, newlines, backslashes and an empty text
    // are escaped and restored unchanged.
    auto back = parse_json(ipc_reply(false, text));
    ASSERT_TRUE(back);
    EXPECT_EQ((*back)["err"], text);
  }
  const Outgoing events[] = {
      {Outgoing::Kind::event, 0, "chat-stream", R"({"t":"</script>"})"},
      {Outgoing::Kind::event, 0, "a\"b", "1"},
  };
  // Each event becomes a [name, payload] pair: the name is written as an escaped JSON string and
  // the payload text is inserted as it is. std::span(events, 1) covers only the first event.
  EXPECT_EQ(events_script(std::span(events, 1)),
            R"(window.__velmor&&window.__velmor.deliver([["chat-stream",{"t":"</script>"}]]))");
  EXPECT_EQ(events_script(events),
            R"(window.__velmor&&window.__velmor.deliver([["chat-stream",{"t":"</script>"}],["a\"b",1]]))");
}

TEST_F(IpcTest, ApplicationCommandsAndUnknownNames) {
  auto settings = call("get_settings");
  EXPECT_TRUE(settings.first);
  EXPECT_EQ(settings.second, to_compact(to_json_value(default_settings())));

  // Command names are case-sensitive: App_Info does not find app_info and is refused as unknown.
  EXPECT_EQ(call("no_such_command"), std::make_pair(false, std::string("Command no_such_command not found")));
  EXPECT_EQ(call("App_Info"), std::make_pair(false, std::string("Command App_Info not found")));
  // Argument errors follow the form "invalid args `key` for command `cmd`: command cmd missing
  // required key key", and they come back as the failed answer's payload.
  EXPECT_EQ(call("free_space"),
            std::make_pair(false, std::string("invalid args `path` for command `free_space`: command free_space "
                                              "missing required key path")));
}

TEST_F(IpcTest, ShellCommandsNeedGrantAndRegistration) {
  // Granted by the configuration but not provided: refused like an ungranted one.
  EXPECT_EQ(call("plugin:menu|new"), std::make_pair(false, std::string("Command plugin:menu|new not allowed")));
  EXPECT_EQ(call("plugin:fs|read_file"), std::make_pair(false, std::string("Command plugin:fs|read_file not allowed")));
  // A plugin command needs both a grant in the configuration and a registration. Registering an
  // ungranted one returns false, and the command stays refused afterwards.
  EXPECT_FALSE(register_plugin_command(config, "plugin:fs|read_file", [](const Args&, Answer a) { a(true, "1"); }));
  EXPECT_EQ(call("plugin:fs|read_file").first, false);

  // This handler reads a required string argument, answers the argument error as it is when the
  // key is missing, and otherwise answers the text with "!" appended as a JSON string; "hi" comes
  // back as "hi!" with its quotes.
  ASSERT_TRUE(register_plugin_command(config, "plugin:dialog|message", [](const Args& args, Answer a) {
    auto text = args.get<std::string>("text");
    if (!text) return a(false, text.error());
    a(true, to_compact(Json(*text + "!")));
  }));
  EXPECT_EQ(call("plugin:dialog|message", {{"text", "hi"}}), std::make_pair(true, std::string("\"hi!\"")));
  EXPECT_EQ(call("plugin:dialog|message"),
            std::make_pair(false, std::string("invalid args `text` for command `plugin:dialog|message`: command "
                                              "plugin:dialog|message missing required key text")));

  ASSERT_TRUE(register_plugin_command(config, "plugin:dialog|save",
                                      [](const Args&, Answer) { throw std::runtime_error("boom"); }));
  EXPECT_EQ(call("plugin:dialog|save"), std::make_pair(false, std::string("plugin:dialog|save failed: boom")));
}

TEST_F(IpcTest, ListenAndUnlisten) {
  auto listened = call("plugin:event|listen", {{"event", "engine"}});
  ASSERT_TRUE(listened.first) << listened.second;
  // listen answers a subscription id as an unsigned JSON number, which unlisten needs together
  // with the event name.
  auto id = parse_json(listened.second);
  ASSERT_TRUE(id && id->is_number_unsigned());
  EXPECT_TRUE(EVENT_SUBSCRIPTIONS.wanted("engine"));
  EXPECT_FALSE(EVENT_SUBSCRIPTIONS.wanted("download"));

  // An event that no subscription wants is dropped before it reaches OUTBOX, so only the engine
  // event is queued.
  emit_event("download", Json("dropped"));  // nobody listens
  emit_event("engine", Json{{"state", "ready"}});
  auto queued = OUTBOX.take();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].kind, Outgoing::Kind::event);
  EXPECT_EQ(queued[0].name, "engine");
  EXPECT_EQ(queued[0].text, R"({"state":"ready"})");

  EXPECT_EQ(call("plugin:event|unlisten", {{"event", "engine"}, {"id", *id}}), std::make_pair(true, std::string("null")));
  EXPECT_FALSE(EVENT_SUBSCRIPTIONS.wanted("engine"));
  // listen without an event name and unlisten with a non-numeric id are both refused.
  EXPECT_FALSE(call("plugin:event|listen").first);
  EXPECT_FALSE(call("plugin:event|unlisten", {{"id", "x"}}).first);
}

TEST_F(IpcTest, RepliesNeverOvertakeEarlierEvents) {
  EVENT_SUBSCRIPTIONS.listen("download");
  ASSERT_TRUE(register_plugin_command(config, "plugin:dialog|open", [](const Args&, Answer answer) {
    emit_event("download", Json(1));
    emit_event("download", Json(2));
    answer(true, "null");
  }));
  // reply_channel(41) sends the answer into OUTBOX as a reply item with id 41, so the answer
  // queues behind the two events the handler emitted first.
  route_call(IpcCall{"plugin:dialog|open", Json::object()}, reply_channel(41));
  emit_event("download", Json(3));
  auto queued = OUTBOX.take();
  ASSERT_EQ(queued.size(), 4u);
  EXPECT_EQ(queued[0].text, "1");
  EXPECT_EQ(queued[1].text, "2");
  EXPECT_EQ(queued[2].kind, Outgoing::Kind::reply);
  EXPECT_EQ(queued[2].reply_id, 41u);
  EXPECT_EQ(queued[2].text, R"({"ok":null})");
  EXPECT_EQ(queued[3].text, "3");
  // All four items arrived without a take in between, and only the first item after a take
  // schedules a flush, so the count is one.
  EXPECT_EQ(flushes_scheduled, 1);
}

TEST_F(IpcTest, EventsFromManyThreadsKeepEachThreadsOrder) {
  EVENT_SUBSCRIPTIONS.listen("chat-stream");
  // 6 threads emit 300 events each, 1800 in all. They may interleave in any way, but the events of
  // each thread must keep their order.
  constexpr int threads = 6, per_thread = 300;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([t] {
      for (int i = 0; i < per_thread; ++i) emit_event("chat-stream", Json{{"t", t}, {"i", i}});
    });
  for (auto& w : workers) w.join();
  auto queued = OUTBOX.take();
  ASSERT_EQ(queued.size(), static_cast<std::size_t>(threads * per_thread));
  // next[t] holds the i expected next from thread t; each payload must match it and then advance
  // it.
  std::vector<int> next(threads, 0);
  for (const Outgoing& item : queued) {
    auto payload = parse_json(item.text);
    ASSERT_TRUE(payload);
    int t = (*payload)["t"].get<int>();
    EXPECT_EQ((*payload)["i"].get<int>(), next[t]++);
  }
  // One flush for the whole burst; the next item after a take schedules again.
  EXPECT_EQ(flushes_scheduled, 1);
  emit_event("chat-stream", Json(0));
  EXPECT_EQ(flushes_scheduled, 2);
}


// The events of a delivery's script, as [name, payload] pairs.
Json events_of(const Delivery& delivery) {
  constexpr std::string_view head = "window.__velmor&&window.__velmor.deliver(";
  std::string_view text = delivery.text;
  if (delivery.kind != Delivery::Kind::events || !text.starts_with(head) || !text.ends_with(")"))
    throw std::runtime_error("not an events delivery: " + delivery.text);
  auto events = parse_json(text.substr(head.size(), text.size() - head.size() - 1));
  if (!events || !events->is_array()) throw std::runtime_error("not an array: " + delivery.text);
  return *events;
}

// The payload text is the number itself, so shown() can list events by their numbers.
Outgoing event_item(int i) { return Outgoing{Outgoing::Kind::event, 0, "chat-stream", std::to_string(i)}; }
Outgoing reply_item(std::uint64_t id) { return Outgoing{Outgoing::Kind::reply, id, {}, ipc_reply(true, "null")}; }

// What a flush hands over, written compactly: "e[1,2]" a delivery of the events 1 and 2, "r7" the reply 7.
std::vector<std::string> shown(const std::vector<Delivery>& deliveries) {
  std::vector<std::string> out;
  for (const Delivery& d : deliveries) {
    if (d.kind == Delivery::Kind::reply) {
      out.push_back("r" + std::to_string(d.reply_id));
      continue;
    }
    Json numbers = Json::array();
    for (const Json& pair : events_of(d)) numbers.push_back(pair[1]);
    out.push_back("e" + to_compact(numbers));
  }
  return out;
}

TEST_F(IpcTest, EventsWaitForTheirIntervalButNeverForAReply) {
  using namespace std::chrono_literals;
  using Strings = std::vector<std::string>;
  DeliveryPacing pacing;
  const auto t0 = DeliveryPacing::Clock::now();
  const auto interval = DeliveryPacing::EVENT_INTERVAL;

  OUTBOX.push(event_item(1));
  OUTBOX.push(event_item(2));
  // Nothing was delivered before, so the first flush sends everything queued as one delivery and
  // sets no timer.
  auto due = pacing.flush(t0);
  EXPECT_EQ(shown(due.now), (Strings{"e[1,2]"}));  // the first events go at once, together
  EXPECT_FALSE(due.come_back);

  OUTBOX.push(event_item(3));
  due = pacing.flush(t0 + 5ms);
  EXPECT_TRUE(due.now.empty());  // within the interval of the last delivery: held
  ASSERT_TRUE(due.come_back);
  // Event 3 arrives 5 ms into the interval started at t0, so it is held and the flush asks to come
  // back in interval - 5 ms.
  EXPECT_EQ(*due.come_back, interval - 5ms);

  // A reply goes at once, after the events queued before it; what came after it waits for the interval.
  OUTBOX.push(event_item(4));
  OUTBOX.push(reply_item(7));
  OUTBOX.push(event_item(5));
  due = pacing.flush(t0 + 6ms);
  // The reply forces out the events queued before it, 3 and 4, even inside the interval. Event 5
  // came after the reply and waits. Delivering 3 and 4 at t0 + 6 ms starts a new interval, hence
  // the come_back of a whole interval.
  EXPECT_EQ(shown(due.now), (Strings{"e[3,4]", "r7"}));
  ASSERT_TRUE(due.come_back);
  EXPECT_EQ(*due.come_back, interval);  // counted from the delivery of 3 and 4

  OUTBOX.push(event_item(6));
  OUTBOX.push(reply_item(8));
  OUTBOX.push(reply_item(9));
  // Exactly one interval after the delivery of 3 and 4, the held 5 goes together with 6; both
  // replies follow. Nothing is left, so there is no come_back.
  due = pacing.flush(t0 + 6ms + interval);
  EXPECT_EQ(shown(due.now), (Strings{"e[5,6]", "r8", "r9"}));
  EXPECT_FALSE(due.come_back);

  // Replies alone never wait, nor start an interval of their own.
  OUTBOX.push(reply_item(10));
  due = pacing.flush(t0 + 7ms + interval);
  EXPECT_EQ(shown(due.now), (Strings{"r10"}));
  OUTBOX.push(event_item(7));
  // At t0 + 8 ms + interval, event 7 is still within the interval that began when 5 and 6 were
  // delivered at t0 + 6 ms + interval. The reply r10 did not restart it, because otherwise 7 would
  // wait until t0 + 7 ms + 2 * interval. This step relies on EVENT_INTERVAL being longer than 2
  // ms.
  due = pacing.flush(t0 + 8ms + interval);
  EXPECT_TRUE(due.now.empty());
  due = pacing.flush(t0 + 6ms + 2 * interval);
  EXPECT_EQ(shown(due.now), (Strings{"e[7]"}));
  // With nothing queued, a flush returns no deliveries.
  EXPECT_TRUE(pacing.flush(t0 + 3 * interval).now.empty());
}

TEST_F(IpcTest, WhatWaitedForAPageThatEndedNeverReachesTheNextOne) {
  using Strings = std::vector<std::string>;
  DeliveryPacing pacing;
  const auto t0 = DeliveryPacing::Clock::now();
  OUTBOX.push(event_item(1));
  EXPECT_EQ(shown(pacing.flush(t0).now), (Strings{"e[1]"}));
  OUTBOX.push(event_item(2));
  EXPECT_TRUE(pacing.flush(t0).now.empty());  // held for its interval
  OUTBOX.push(event_item(3));
  OUTBOX.push(reply_item(4));
  // Three schedules: the first push, the push of 2 after the first flush took the queue, and the
  // push of 3 after the second flush took it again. The reply pushed right after 3 adds none.
  EXPECT_EQ(flushes_scheduled, 3);

  // drop discards the held event 2 and the queued 3 and reply 4, and forgets when the last
  // delivery happened.
  pacing.drop();
  // Nothing of the old page is left, and the queue still schedules: the next page's first event goes at once.
  OUTBOX.push(event_item(5));
  // The push after drop schedules again, as a push after a take does.
  EXPECT_EQ(flushes_scheduled, 4);
  auto due = pacing.flush(t0);
  // Flushing at the same t0 as the last delivery still sends 5 at once, which shows the old
  // interval was forgotten.
  EXPECT_EQ(shown(due.now), (Strings{"e[5]"}));
  EXPECT_FALSE(due.come_back);
}

// The shell's flush loop without GTK: runs a flush whenever one is scheduled or held events' interval ends.
struct FlushLoop {
  std::mutex lock;
  std::condition_variable wake;
  bool scheduled = false;
  bool stop = false;
  DeliveryPacing pacing;
  std::vector<Delivery> delivered;
  // Members are initialized in declaration order, so the thread must stay the last member: run()
  // uses lock, wake and pacing as soon as the thread starts. A joinable std::thread ends the
  // program if it is destroyed, so finish() must run before a FlushLoop goes away.
  std::thread thread{[this] { run(); }};

  void schedule() {
    {
      std::lock_guard guard(lock);
      scheduled = true;
    }
    wake.notify_one();
  }
  void run() {
    std::optional<DeliveryPacing::Clock::time_point> timer;
    std::unique_lock guard(lock);
    for (;;) {
      auto ready = [&] { return scheduled || stop; };
      // wait_until also returns when the timer ends with the predicate still false; the check
      // below tells that case apart from a spurious wakeup.
      if (timer) wake.wait_until(guard, *timer, ready);
      else wake.wait(guard, ready);
      if (stop) return;
      bool timer_due = timer && DeliveryPacing::Clock::now() >= *timer;
      // Neither a schedule nor an expired timer: the wakeup was spurious, so the loop waits again.
      if (!scheduled && !timer_due) continue;
      scheduled = false;
      if (timer_due) timer.reset();
      // Flushing without the lock lets emitting threads call schedule() meanwhile; a schedule that
      // arrives during the flush sets the flag again and causes another pass.
      guard.unlock();
      auto now = DeliveryPacing::Clock::now();
      auto due = pacing.flush(now);
      guard.lock();
      for (Delivery& d : due.now) delivered.push_back(std::move(d));
      // A timer that is still running is kept rather than moved later. For example, when a
      // schedule wakes the loop before a pending timer ends, the first due time still holds.
      if (due.come_back && !timer) timer = now + *due.come_back;
    }
  }
  void finish() {
    {
      std::lock_guard guard(lock);
      stop = true;
    }
    wake.notify_one();
    thread.join();
  }
};

// 2000 events from one thread, with a 1 ms pause after every 50th (i = 49, 99, ...), so the pacing
// interval must gather them into deliveries while held events come back through the loop's timer.
TEST_F(IpcTest, ABurstOfEventsArrivesInOrderAndCompleteInFewerDeliveries) {
  EVENT_SUBSCRIPTIONS.listen("chat-stream");
  FlushLoop loop;
  OUTBOX.set_flush_scheduler([&loop] { loop.schedule(); });
  constexpr int events = 2000;
  std::thread engine([] {
    for (int i = 0; i < events; ++i) {
      emit_event("chat-stream", Json{{"i", i}});
      if (i % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  engine.join();
  // The last events may wait for their interval.
  for (int tries = 0; tries < 300; ++tries) {
    std::size_t seen = 0;
    {
      std::lock_guard guard(loop.lock);
      for (const Delivery& d : loop.delivered) seen += events_of(d).size();
    }
    if (seen == events) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  loop.finish();
  // The scheduler captures the loop by reference, so it is removed before the loop goes out of
  // scope.
  OUTBOX.set_flush_scheduler(nullptr);

  int next = 0;
  for (const Delivery& d : loop.delivered)
    for (const Json& pair : events_of(d)) {
      ASSERT_EQ(pair[0], "chat-stream");
      ASSERT_EQ(pair[1]["i"], next) << "lost or out of order";
      ++next;
    }
  EXPECT_EQ(next, events);
  // Fewer than 2000 / 4 = 500 deliveries means an average of more than four events in each.
  EXPECT_LT(loop.delivered.size(), static_cast<std::size_t>(events) / 4) << "events were not gathered";
}

TEST_F(IpcTest, QueuedWithoutASchedulerFlushedOnceOneIsSet) {
  OUTBOX.set_flush_scheduler(nullptr);
  EVENT_SUBSCRIPTIONS.listen("engine");
  // With no scheduler the events still wait in OUTBOX; nothing is called for them.
  emit_event("engine", Json(1));
  emit_event("engine", Json(2));
  int flushes = 0;
  OUTBOX.set_flush_scheduler([&flushes] { ++flushes; });
  // Setting a scheduler while items wait calls it once for all of them.
  EXPECT_EQ(flushes, 1);  // for what already waits
  ASSERT_EQ(OUTBOX.take().size(), 2u);
  emit_event("engine", Json(3));
  EXPECT_EQ(flushes, 2);  // and again after the take
  // Replacing the scheduler does not call the previous one again, so the count stays at 2.
  OUTBOX.set_flush_scheduler([] {});
  EXPECT_EQ(flushes, 2);
}

TEST_F(IpcTest, SchedulerReplacedWhileEventsArrive) {
  EVENT_SUBSCRIPTIONS.listen("engine");
  std::atomic<bool> done = false;
  std::atomic<int> flushes = 0;
  std::thread pusher([&] {
    while (!done) {
      emit_event("engine", Json(1));
      // The pusher takes after each emit, so every emit is the first item after a take and calls
      // whatever scheduler is set at that moment, while the main thread replaces it 20000 times.
      OUTBOX.take();
    }
  });
  for (int i = 0; i < 20000; ++i) {
    // A scheduler with state of its own, so that a call through one being replaced touches freed memory.
    auto counter = std::make_shared<std::vector<int>>(64, i);
    OUTBOX.set_flush_scheduler([counter, &flushes] { flushes += (*counter)[0] >= 0 ? 1 : 0; });
  }
  done = true;
  pusher.join();
  // At least one call reached a scheduler, so the race between emitting and replacing was actually
  // exercised.
  EXPECT_GT(flushes.load(), 0);
}

}  // namespace
}  // namespace velmor

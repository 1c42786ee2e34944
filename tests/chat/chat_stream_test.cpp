// The stream thread's loop, driven by a scripted channel and a fake clock.
#include <gtest/gtest.h>

#include <deque>

#include "chat/chat_stream.hpp"
#include "chat/stream_line_reference.hpp"

namespace velmor {
namespace {

using namespace std::chrono_literals;

// One scripted step: an item arriving `after` into the wait, a time-out, the channel closing, or a stop
// wish that the next stop check finds.
struct Step {
  // The kind decides which fake member consumes the step: receive takes line, failure, timeout and
  // closed steps, and only take_stop takes a stop. The text is used only by line and failure
  // steps.
  enum Kind { line, failure, timeout, closed, stop } kind;
  std::string text;
  // This is how far the fake clock moves when receive hands over a line or a failure. A time-out
  // jumps the clock to the deadline instead, and closed and stop steps leave the clock where it
  // is.
  std::chrono::milliseconds after{1};
};

Step L(std::string text, int after_ms = 1) { return {Step::line, std::move(text), std::chrono::milliseconds(after_ms)}; }
Step Delta(const std::string& content, int after_ms = 1) {
  // Json(content).dump() quotes and escapes the content. For example, Delta("a", 10) is the line
  // data: {"choices":[{"delta":{"content":"a"}}]} arriving 10 ms into the wait.
  return L(R"(data: {"choices":[{"delta":{"content":)" + Json(content).dump() + "}}]}", after_ms);
}
const Step DONE = {Step::line, "data: [DONE]", 1ms};
// The 0 ms of these three steps is never read, since their branches do not add `after`.
const Step TIMEOUT = {Step::timeout, "", 0ms};
const Step STOP = {Step::stop, "", 0ms};
const Step CLOSED = {Step::closed, "", 0ms};

struct Emitted {
  Json chunk;
  // This is the fake time at emit, in milliseconds since the run's start.
  std::int64_t at_ms;
};

struct Run {
  std::vector<Emitted> events;
  // This is the count of script steps that run_chat_stream left unconsumed. Zero means every step,
  // a trailing stop included, was taken.
  std::size_t steps_left = 0;
};

// The fake members capture script, now and out by reference, so each call sees and moves the same
// clock and queue while run_chat_stream runs.
Run run(std::deque<Step> script) {
  Run out;
  StreamClock::time_point start{std::chrono::seconds(1000)};
  StreamClock::time_point now = start;
  StreamIo io{
      .now = [&] { return now; },
      .receive =
          [&](StreamClock::time_point deadline) {
            // Every wait must ask for exactly 40 ms past the current fake time, or the test fails.
            EXPECT_EQ(deadline - now, 40ms);
            // A stop at the head is not popped here. The channel reports closed, and the stop
            // stays for take_stop to find.
            if (script.empty() || script.front().kind == Step::stop) return StreamItem{StreamItem::closed, ""};
            Step step = script.front();
            script.pop_front();
            switch (step.kind) {
              // A time-out always uses up the whole 40 ms wait.
              case Step::timeout: now = deadline; return StreamItem{StreamItem::timeout, ""};
              case Step::closed: return StreamItem{StreamItem::closed, ""};
              case Step::failure: now += step.after; return StreamItem{StreamItem::failure, step.text};
              default: now += step.after; return StreamItem{StreamItem::line, step.text};
            }
          },
      .take_stop =
          [&] {
            // A stop fires only when it is at the head of the script, so its position in the
            // script decides which check sees it.
            if (script.empty() || script.front().kind != Step::stop) return false;
            script.pop_front();
            return true;
          },
      .emit =
          [&](const ChatChunk& c) {
            // This records the chunk with the fake time at which it went out.
            out.events.push_back({to_json_value(c), std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count()});
          },
  };
  // The request id "r1" comes back as the req field of every chunk.
  run_chat_stream("r1", io);
  out.steps_left = script.size();
  return out;
}

// Each non-final event becomes "content|reasoning". For example, content "ab" with no reasoning
// gives "ab|".
std::vector<std::string> partial_texts(const Run& r) {
  std::vector<std::string> out;
  for (const auto& e : r.events)
    if (!e.chunk["done"].get<bool>()) out.push_back(e.chunk["content"].get<std::string>() + "|" + e.chunk["reasoning"].get<std::string>());
  return out;
}

// The run must have emitted at least one event.
const Json& last(const Run& r) { return r.events.back().chunk; }

// A first line of [DONE] gives one event: empty text, null stats, error and finish, and stopped
// false.
TEST(ChatStreamTest, FinalEventOnlyWhenTheFirstLineIsDone) {
  auto r = run({DONE});
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(to_compact(last(r)),
            R"({"req":"r1","content":"","reasoning":"","done":true,"stats":null,"error":null,"stopped":false,"finish":null})");
}

// Trace of the first case: a arrives at 10 ms and b at 20 ms, both within 33 ms, so they are held
// and flushed as one partial "ab|" before the final event. In the skipped-line case, the
// keep-alive arrives at 40 ms with a pending, but only the gathered b at 45 ms sends "ab|".
TEST(ChatStreamTest, PartialEventsAreGatheredEvery33ms) {
  struct Case {
    const char* name;
    std::deque<Step> script;
    std::vector<std::string> partials;
  } cases[] = {
      {"two deltas within 33 ms go out joined", {Delta("a", 10), Delta("b", 10), DONE}, {"ab|"}},
      {"33 ms counts from the thread's start", {Delta("a", 33), Delta("b", 1), DONE}, {"a|", "b|"}},
      {"deltas further apart go out one by one", {Delta("a", 34), Delta("b", 34), Delta("c", 34), DONE}, {"a|", "b|", "c|"}},
      {"a time-out sends what is pending", {Delta("a", 5), TIMEOUT, Delta("b", 1), CLOSED}, {"a|", "b|"}},
      {"a skipped line does not send", {Delta("a", 10), L(": keep-alive", 30), Delta("b", 5), DONE}, {"ab|"}},
      {"nothing pending, nothing sent", {TIMEOUT, TIMEOUT, DONE}, {}},
      {"reasoning and content",
       {L(R"(data: {"choices":[{"delta":{"reasoning_content":"think"}}]})", 40),
        L(R"(data: {"choices":[{"delta":{"content":"x","reasoning_content":"y"}}]})", 1), DONE},
       {"|think", "x|y"}},
  };
  for (auto& c : cases) {
    auto r = run(c.script);
    EXPECT_EQ(partial_texts(r), c.partials) << c.name;
    EXPECT_TRUE(last(r)["done"].get<bool>()) << c.name;
    // This proves the loop read up to and including its last scripted step.
    EXPECT_EQ(r.steps_left, 0u) << c.name;
  }
}

// However the stream ends, there is exactly one final event and it comes last. An error line's own
// delta is dropped, as with "z", and [DONE] stops reading, so "never" is not seen.
TEST(ChatStreamTest, EveryWayOfEndingHasOneFinalEventLast) {
  struct Case {
    const char* name;
    std::deque<Step> script;
    std::vector<std::string> partials;
    Json error;
    bool stopped;
  } cases[] = {
      {"[DONE]", {Delta("a"), DONE}, {"a|"}, nullptr, false},
      {"[DONE] with trailing white space", {Delta("a"), L("data: [DONE]   "), Delta("never")}, {"a|"}, nullptr, false},
      {"body ends without [DONE]", {Delta("a"), CLOSED}, {"a|"}, nullptr, false},
      {"error object in the stream", {Delta("a"), L(R"(data: {"error":{"message":"ctx full"},"choices":[{"delta":{"content":"z"}}]})")},
       {"a|"}, "E_ENGINE|ctx full", false},
      {"typed error object in the stream",
       {Delta("a"), L(R"(data: {"error":{"code":500,"message":"boom","type":"server_error"}})")}, {"a|"},
       "E_ENGINE|server_error|500: boom", false},
      {"failure from the worker", {Delta("a"), {Step::failure, "E_ENGINE|500: boom"}}, {"a|"}, "E_ENGINE|500: boom", false},
      {"stop with text pending", {Delta("a"), STOP, Delta("never")}, {"a|"}, nullptr, true},
      {"stop before the first line", {STOP, Delta("never")}, {}, nullptr, true},
      {"a stop that comes after the last check is used up, not reported", {Delta("a"), DONE, STOP}, {"a|"}, nullptr, false},
  };
  for (auto& c : cases) {
    auto r = run(c.script);
    EXPECT_EQ(partial_texts(r), c.partials) << c.name;
    ASSERT_FALSE(r.events.empty()) << c.name;
    int finals = 0;
    for (const auto& e : r.events) finals += e.chunk["done"].get<bool>() ? 1 : 0;
    EXPECT_EQ(finals, 1) << c.name;
    // The final event carries the outcome.
    EXPECT_EQ(last(r)["done"], true) << c.name;
    EXPECT_EQ(last(r)["error"], c.error) << c.name;
    EXPECT_EQ(last(r)["stopped"], c.stopped) << c.name;
    // The final event never carries text, since pending text has already gone out as a partial.
    EXPECT_EQ(last(r)["content"], "") << c.name;
    // Only the late-stop case requires the stop to be consumed, by a check after [DONE].
    if (std::string(c.name).starts_with("a stop that comes after")) {
      EXPECT_EQ(r.steps_left, 0u);
    }
  }
}

// None of these lines yields text or an error. That covers other event fields, "data:" without a
// space, non-JSON, non-object values, a non-array choices and non-string content.
TEST(ChatStreamTest, LinesThatAreNotDataAreIgnored) {
  auto r = run({L("data:{\"choices\":[{\"delta\":{\"content\":\"nospace\"}}]}"), L("event: message"), L(": comment"),
                L("id: 5"), L("retry: 10"), L("data: not json"), L("data: "), L("data"), L(""), L("data: [1,2]"),
                L("data: {\"choices\":[]}"), L("data: {\"choices\":{\"delta\":{\"content\":\"x\"}}}"),
                L("data: {\"choices\":[{\"delta\":{\"content\":5}}]}"), DONE});
  EXPECT_EQ(partial_texts(r), std::vector<std::string>{});
  EXPECT_EQ(last(r)["error"], nullptr);
}

TEST(ChatStreamTest, FinishReasonAndStatistics) {
  // A later null or missing finish_reason does not clear the earlier "length".
  auto r = run({L(R"(data: {"choices":[{"delta":{},"finish_reason":"length"}]})"),
                L(R"(data: {"choices":[{"delta":{},"finish_reason":null}]})"),
                L(R"(data: {"choices":[{"delta":{}}]})"), DONE});
  EXPECT_EQ(last(r)["finish"], "length");

  // The stats are {timings, usage} with keys printed sorted, as "usage only" shows with total and
  // prompt swapped. A line carrying timings replaces both, a null usage is ignored, and no report
  // leaves stats null.
  struct Case {
    const char* name;
    std::deque<Step> script;
    const char* stats;
  } cases[] = {
      {"usage only", {L(R"(data: {"choices":[],"usage":{"total":3,"prompt":1}})"), DONE}, R"({"timings":null,"usage":{"prompt":1,"total":3}})"},
      {"later timings only replace both",
       {L(R"(data: {"choices":[],"usage":{"a":1}})"), L(R"(data: {"timings":{"z":1.5,"b":{"y":2,"x":1}}})"), DONE},
       R"({"timings":{"b":{"x":1,"y":2},"z":1.5},"usage":null})"},
      {"timings null still replaces", {L(R"(data: {"usage":{"a":1}})"), L(R"(data: {"timings":null})"), DONE}, R"({"timings":null,"usage":null})"},
      {"usage null does not replace", {L(R"(data: {"usage":{"a":1}})"), L(R"(data: {"usage":null})"), DONE}, R"({"timings":null,"usage":{"a":1}})"},
      {"none reported", {Delta("a"), DONE}, "null"},
  };
  for (auto& c : cases) {
    auto s = run(c.script);
    EXPECT_EQ(to_compact(last(s)["stats"]), c.stats) << c.name;
  }
}

// The streaming reader of a line against the plain reference: the same outcome and gathered state.
TEST(ChatStreamTest, LineReaderAgreesWithTheWholeValueReading) {
  // 126 nested arrays inside the timings object are read (see the check below), while 200 are
  // skipped.
  std::string deep_ok = "data: {\"timings\":" + std::string(126, '[') + std::string(126, ']') + "}";
  std::string too_deep = "data: {\"timings\":" + std::string(200, '[') + std::string(200, ']') + "}";
  // A NUL ends nlohmann's input: what follows it must not pass unread.
  const std::string before_nul = R"(data: {"choices":[{"delta":{"content":"a"}}]})";
  // This covers duplicate keys, wrong types at each level, NUL bytes, whitespace around the value
  // and around [DONE], a byte order mark, unterminated or concatenated values, and nesting depth.
  const std::string lines[] = {
      before_nul + '\0' + R"({"choices":[{"delta":{"content":"hidden"}}]})",
      before_nul + '\0',
      R"(data: {"choices":[{"delta":{"content":"a)" + std::string(1, '\0') + R"(b"}}]})",
      R"(data: {"choices":[{"delta":{"content":"a","reasoning_content":"r"},"finish_reason":"stop"}]})",
      R"(data: {"choices":[{"delta":{"content":"a"}},{"delta":{"content":"second choice"}}]})",
      R"(data: {"choices":[{"delta":{"content":"first"}}],"choices":[{"delta":{"content":"last"}}]})",
      R"(data: {"choices":[{"delta":{"content":"a"}}],"choices":5})",
      R"(data: {"choices":[{"delta":{"content":"x","content":"y"}}]})",
      R"(data: {"choices":[{"delta":{"content":"x"},"delta":{"reasoning_content":"y"}}]})",
      R"(data: {"choices":[{"finish_reason":"a","finish_reason":null}]})",
      R"(data: {"choices":[5,{"delta":{"content":"no"}}]})",
      R"(data: {"choices":[[{"delta":{"content":"no"}}]]})",
      R"(data: {"choices":[{"delta":"text"}]})",
      R"(data: {"choices":[{"delta":{"content":["x"]}}]})",
      R"(data: {"choices":[{"delta":{"content":null,"reasoning_content":7}}]})",
      R"(data: {"error":{"message":"m"},"error":"flat"})",
      R"(data: {"error":"flat","error":{"message":"m"}})",
      R"(data: {"error":{"message":"m","message":5}})",
      R"(data: {"error":{"message":{"text":"m"}}})",
      R"(data: {"error":{"code":5}, "choices":[{"delta":{"content":"kept"}}]})",
      R"(data: {"error":{"code":400,"message":"m","type":"exceed_context_size_error"}})",
      R"(data: {"error":{"type":"server_error","message":"m","code":500,"code":"x"}})",
      R"(data: {"error":{"type":"Server Error","message":"m","code":500}})",
      R"(data: {"error":{"type":7,"message":"m","code":500}})",
      R"(data: {"error":{"type":"server_error","message":"m","code":5.5}})",
      R"(data: {"error":{"type":"server_error","message":"m","code":18446744073709551615}})",
      R"(data: {"error":{"message":"wins"},"choices":[{"delta":{"content":"dropped"}}]})",
      R"(data: {"timings":{"b":1,"a":{"d":[1,{"z":1,"y":2}],"c":null}}})",
      R"(data: {"timings":5,"usage":null})",
      R"(data: {"usage":null})",
      R"(data: {"usage":{"x":1},"usage":null})",
      R"(data: {"timings":{"a":1},"timings":[2]})",
      R"(data: {"nested":{"choices":[{"delta":{"content":"deep"}}],"timings":{}}})",
      R"(data: [{"choices":[{"delta":{"content":"in array"}}]}])",
      R"(data: "text")",
      R"(data: 12)",
      R"(data:   {"choices":[{"delta":{"content":"spaced"}}]}  )",
      "data: {\"choices\":[{\"delta\":{\"content\":\"\\u00e9\\n\"}}]}",
      "data: \xEF\xBB\xBF{\"choices\":[]}",
      R"(data: {"choices":[{"delta":{"content":"unterminated"}}])",
      R"(data: {"a":1} {"b":2})",
      R"(data: [DONE])",
      "data: \t[DONE]\u3000",
      R"(data: [DONE] x)",
      deep_ok,
      too_deep,
  };
  for (const auto& line : lines) {
    StreamState streamed, whole;
    // Both states start with content "before ", so appended text, or text that was lost, shows in
    // the descriptions.
    streamed.content = whole.content = "before ";
    LineOutcome a = apply_stream_line(line, streamed);
    LineOutcome b = reference::apply_line(line, whole);
    // The outcome and the gathered state must read the same.
    EXPECT_EQ(reference::describe(a, streamed), reference::describe(b, whole)) << line;
  }
  StreamState s;
  // Valid JSON followed by a NUL is skipped as a whole line rather than read up to the NUL.
  EXPECT_EQ(apply_stream_line(before_nul + '\0', s), LineOutcome::skipped);
  EXPECT_EQ(apply_stream_line(deep_ok, s), LineOutcome::gathered);
  EXPECT_EQ(apply_stream_line(too_deep, s), LineOutcome::skipped);
}

TEST(ChatStreamTest, StoppedRequestsAreUsedUpOnce) {
  // Two stop requests for one id collapse into one, which one take_stop consumes. An id that was
  // never stopped gives false.
  stop_request("req-x");
  stop_request("req-x");
  EXPECT_TRUE(take_stop("req-x"));
  EXPECT_FALSE(take_stop("req-x"));
  EXPECT_FALSE(take_stop("never-stopped"));
}

TEST(ChatStreamTest, ChannelTellsTimeoutFromClosed) {
  LineChannel channel;
  // Nothing is queued, so a deadline of now ends in a time-out.
  EXPECT_EQ(channel.receive_until(StreamClock::now()).kind, StreamItem::timeout);
  EXPECT_TRUE(channel.send({StreamItem::line, "a"}));
  channel.drop_sender();
  // An item sent before the sender dropped is still delivered.
  auto item = channel.receive_until(StreamClock::now());
  EXPECT_EQ(item.kind, StreamItem::line);
  EXPECT_EQ(item.text, "a");
  // Once the queue is empty and the sender is gone, the result is closed, not a time-out, even
  // with an hour left.
  EXPECT_EQ(channel.receive_until(StreamClock::now() + 1h).kind, StreamItem::closed);
  channel.drop_receiver();
  // After the receiver is dropped, send reports false.
  EXPECT_FALSE(channel.send({StreamItem::line, "b"}));
}

// The rejected cases are truncated sequences, overlong forms, a surrogate, a code point above
// U+10FFFF, FF and a lone continuation byte. A NUL byte is valid UTF-8.
TEST(ChatStreamTest, Utf8Validation) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"plain ascii text", true},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
      {"\xC3", false},
      {"abc\xE2\x82", false},
      {"\xC0\xAF", false},
      {"\xE0\x80\xAF", false},
      {"\xED\xA0\x80", false},
      {"\xF4\x90\x80\x80", false},
      {"\xFF", false},
      {"\x80", false},
      {std::string("nul\0inside", 10), true},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_utf8(c.bytes), c.valid) << c.bytes;
}

}  // namespace
}  // namespace velmor

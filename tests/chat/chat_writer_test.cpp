// The chat store as the one writer of chats: changes that arrive in one order and run in another, a kill
// between any two file steps, and random sequences of what a user does with a kill somewhere in them, each
// checked after the next start against what the user did and was shown.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "base/command.hpp"
#include "chat/chat_keep.hpp"
#include "chat/chat_list.hpp"
#include "chat/chat_store.hpp"
#include "chat/crash_run.hpp"
#include "chat/keep_fixtures.hpp"
#include "support/test_support.hpp"

namespace velmor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Choices;
using testing::CrashRun;
using testing::describe_world;
using testing::final_chunk;
using testing::invoke;
using testing::message;
using testing::new_chat;
using testing::partial;
using testing::Shown;
using testing::shown_now;
using testing::TempHome;
using testing::World;

// The chats after the next start, with what does not hold of their files as a failure.
World after_restart(const std::vector<std::string>& ids) {
  std::string problems;
  World world = testing::after_restart(ids, problems);
  EXPECT_EQ(problems, "");
  return world;
}

// Streams `parts` into `keep` with a keep of each (time moves on by KEEP_EVERY), then ends it with `last`.
void stream(AnswerKeep& keep, const std::vector<std::string>& parts, const ChatChunk& last) {
  auto now = AnswerKeep::Clock::time_point{} + 1h;
  for (const auto& part : parts) {
    keep.take(partial(part), now);
    now += KEEP_EVERY;
  }
  keep.take(last, now);
}

// A store that holds chat "c" alone, with `messages`, as a new process finds it.
bool store_alone(const std::vector<Message>& messages, std::uint64_t arrival) {
  testing::empty_store();
  Chat chat = new_chat("c", messages.front());
  chat.messages = messages;
  return save_chat(chat, arrival).has_value();
}

std::vector<std::string> stored_messages(const std::string& id) {
  std::vector<std::string> out;
  if (auto chat = read_chat(id))
    for (const auto& m : chat->messages) out.push_back(m.id + ":" + m.content);
  return out;
}

// What each kind of request takes back when it is refused, stopped or fails: only what it added. A request
// that added no question leaves every stored message where it was unless it added text.
TEST(ChatWriterTest, ARequestTakesBackOnlyWhatItAdded) {
  TempHome home;
  const Message q1 = message("u1", "user", "q");
  const Message a1 = message("a1", "assistant", "A");
  const Message q2 = message("u2", "user", "asked");
  const std::vector<std::string> stored = {"u1:q", "a1:A"};
  auto refused = [](ChatChunk& c) { c.error = "E_TOO_LONG|9000|2048|0"; };
  auto failed = [](ChatChunk& c) { c.error = "E_ENGINE|500: boom"; };
  auto stopped = [](ChatChunk& c) { c.stopped = true; };
  auto finished = [](ChatChunk& c) { c.finish = "stop"; };
  auto reasoned = [](ChatChunk& c) {
    c.reasoning = "thinking";
    c.finish = "stop";
  };
  struct Case {
    const char* name;
    KeepTarget target;
    bool question;  // kept by chat_keep_question first
    std::vector<std::string> parts;
    std::function<void(ChatChunk&)> how;
    bool taken_back;
    std::vector<std::string> after;  // {} : the chat is gone
  };
  const Message fresh_answer = message("a2", "assistant", "");
  Message continued = a1;
  const std::vector<Case> cases = {
      {"a question refused", {.chat = "c", .after = "a1", .question = q2, .answer = fresh_answer}, true, {}, refused,
       true, stored},
      {"a question stopped before any text", {.chat = "c", .after = "a1", .question = q2, .answer = fresh_answer},
       true, {}, stopped, false, {"u1:q", "a1:A", "u2:asked", "a2:"}},
      {"a question failed", {.chat = "c", .after = "a1", .question = q2, .answer = fresh_answer}, true, {}, failed,
       false, {"u1:q", "a1:A", "u2:asked", "a2:"}},
      {"an edit of the first question refused", {.chat = "c", .after = "", .question = q2, .answer = fresh_answer},
       true, {}, refused, true, stored},
      {"ask again refused", {.chat = "c", .after = "u1", .answer = fresh_answer}, false, {}, refused, true, stored},
      {"ask again failed before any text", {.chat = "c", .after = "u1", .answer = fresh_answer}, false, {}, failed,
       true, stored},
      {"ask again stopped before any text", {.chat = "c", .after = "u1", .answer = fresh_answer}, false, {}, stopped,
       true, stored},
      {"ask again stopped after some text", {.chat = "c", .after = "u1", .answer = fresh_answer}, false, {"new"},
       stopped, false, {"u1:q", "a2:new"}},
      {"compare refused", {.chat = "c", .after = "u1", .answer = [&] {
                             Message m = fresh_answer;
                             m.alts.push_back(Alt{.model = "m", .content = "A"});
                             return m;
                           }()},
       false, {}, refused, true, stored},
      {"continue refused", {.chat = "c", .after = "u1", .answer = continued, .continues = true}, false, {}, refused,
       true, stored},
      {"continue failed before any text", {.chat = "c", .after = "u1", .answer = continued, .continues = true}, false,
       {}, failed, true, stored},
      {"a new chat's first question refused", {.chat = "c", .after = "u1", .answer = fresh_answer, .newChat = true},
       false, {}, refused, true, {}},
      {"ask again ended with no text", {.chat = "c", .after = "u1", .answer = fresh_answer}, false, {}, finished,
       true, stored},
      {"ask again that only reasoned", {.chat = "c", .after = "u1", .answer = fresh_answer}, false, {}, reasoned,
       true, stored},
      {"continue ended with no text", {.chat = "c", .after = "u1", .answer = continued, .continues = true}, false,
       {}, finished, true, stored},
      {"a question ended with no text", {.chat = "c", .after = "a1", .question = q2, .answer = fresh_answer}, true,
       {}, finished, false, {"u1:q", "a1:A", "u2:asked", "a2:"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Chat chat = new_chat("c", q1);
    if (!c.target.newChat) chat.messages.push_back(a1);
    ASSERT_TRUE(testing::store_anew(chat));
    const std::string before = testing::read_text(chats_dir() / "c.json");
    if (c.question) {
      ASSERT_TRUE(keep_question("c", next_arrival(), c.target.after, *c.target.question));
    }
    AnswerKeep keep("r", c.target, next_arrival());
    stream(keep, c.parts, final_chunk(c.how));
    EXPECT_EQ(keep.taken_back(), c.taken_back);
    EXPECT_FALSE(fs::exists(side_file_of(chats_dir(), "c")));
    EXPECT_EQ(stored_messages("c"), c.after);
    // Taken back, the chat file is the one the request found, byte for byte.
    if (c.taken_back && !c.after.empty()) {
      EXPECT_EQ(testing::read_text(chats_dir() / "c.json"), before);
    }
  }
  // A new chat that holds more than its first question by the time that question is refused (a second process
  // wrote it) stays.
  ASSERT_TRUE(testing::store_anew(new_chat("c", q1)));
  AnswerKeep keep("r", KeepTarget{.chat = "c", .after = "u1", .answer = fresh_answer, .newChat = true}, next_arrival());
  Chat more = new_chat("c", q1);
  more.messages.push_back(a1);
  testing::write_text(chats_dir() / "c.json", to_json_value(more).dump());
  stream(keep, {}, final_chunk(refused));
  EXPECT_EQ(stored_messages("c"), stored);
}

// `chat_set` changes the fields it names and nothing else, refuses a chat that is not there, and keeps its
// place among the saves: a whole save that arrived before it does not undo it, one that arrived after wins.
TEST(ChatWriterTest, SetChangesOnlyTheFieldsItNames) {
  TempHome home;
  Chat chat = new_chat("c", message("u1", "user", "q"));
  chat.systemPrompt = "be brief";
  chat.folder = "work";
  chat.updated = 5;
  ASSERT_TRUE(invoke("chat_save", {{"chat", to_json_value(chat)}}).ok);
  ASSERT_TRUE(keep_question("c", next_arrival(), "u1", message("u2", "user", "kept")));
  auto set = [](Json fields) { return invoke("chat_set", {{"id", "c"}, {"fields", std::move(fields)}}); };
  ASSERT_TRUE(set({{"title", "Renamed"}, {"pinned", true}}).ok);
  Chat read = *read_chat("c");
  EXPECT_EQ(read.title, "Renamed");
  EXPECT_TRUE(read.pinned);
  EXPECT_EQ(read.folder, "work");
  EXPECT_EQ(read.systemPrompt, "be brief");
  EXPECT_EQ(stored_messages("c"), (std::vector<std::string>{"u1:q", "u2:kept"}));  // the kept question stays
  EXPECT_EQ(read_chat_file(chats_dir() / "c.json")->updated, 5u);                  // the list's order stays
  ASSERT_TRUE(set({{"folder", nullptr}, {"systemPrompt", nullptr}}).ok);
  read = *read_chat("c");
  EXPECT_FALSE(read.folder);
  EXPECT_FALSE(read.systemPrompt);
  EXPECT_EQ(read.title, "Renamed");

  struct Refusal {
    const char* name;
    Json args;
    std::string starts;
  } refusals[] = {
      {"a chat that is not there", {{"id", "gone"}, {"fields", {{"title", "x"}}}}, "E_NOT_FOUND"},
      {"an invalid id", {{"id", "../c"}, {"fields", {{"title", "x"}}}}, "E_ID"},
      {"an unknown field", {{"id", "c"}, {"fields", {{"messages", Json::array()}}}}, "invalid args `fields`"},
      {"a field of the wrong type", {{"id", "c"}, {"fields", {{"pinned", "yes"}}}}, "invalid args `fields`"},
  };
  for (const auto& r : refusals) {
    auto answer = invoke("chat_set", r.args);
    EXPECT_FALSE(answer.ok) << r.name;
    EXPECT_TRUE(answer.payload.starts_with(r.starts) || answer.payload.find(r.starts) != std::string::npos)
        << r.name << ": " << answer.payload;
  }
  EXPECT_FALSE(fs::exists(chats_dir() / "gone.json"));

  // A save that arrived before a set runs after it: the set's field stays; one that arrived after wins.
  const std::uint64_t early = next_arrival();
  ASSERT_TRUE(set_chat_fields("c", ChatFields{.title = "Set"}, next_arrival()));
  Chat older = chat;
  older.title = "Older";
  ASSERT_TRUE(save_chat(older, early));
  EXPECT_EQ(read_chat("c")->title, "Set");
  older.title = "Newer";
  ASSERT_TRUE(save_chat(older, next_arrival()));
  EXPECT_EQ(read_chat("c")->title, "Newer");
  // A question is kept only in a chat that is there.
  EXPECT_EQ(invoke("chat_keep_question", {{"chat", "gone"}, {"after", ""}, {"question", to_json_value(message("u9", "user", "x"))}})
                .payload,
            "E_NOT_FOUND");
  EXPECT_FALSE(fs::exists(side_file_of(chats_dir(), "gone")));
}

// Changes that arrive in one order and run in another: a whole save that arrived before a question's keep, a
// field set, the question's keep and its answer's settling (one request, in that
// order on its thread), a list that folds what it meets, and a delete that arrives last. Whatever order they
// run in, the chat ends as their arrival order says.
TEST(ChatWriterTest, ChangesRunInAnyOrderEndAsTheyArrived) {
  enum Op { save, set, keep, settle, fold, remove };
  const Message q0 = message("u0", "user", "first");
  const Message a0 = message("a0", "assistant", "first answer");
  const Message q1 = message("u1", "user", "second");
  struct Arrival {
    const char* name;
    std::vector<Op> order;  // `keep` stands for the request: its settle arrives right after it
  };
  const std::vector<Arrival> arrivals = {
      {"set, save, request", {set, save, keep}},
      {"save, set, request", {save, set, keep}},
      {"save, request, set", {save, keep, set}},
      {"save, request, set, delete", {save, keep, set, remove}},
  };
  TempHome home(TempHome::Where::memory);
  for (const auto& arrival : arrivals) {
    std::map<Op, std::uint64_t> at;
    for (Op op : arrival.order) {
      at[op] = next_arrival();
      if (op == keep) at[settle] = next_arrival();
    }
    const bool deleted = at.contains(remove);
    std::vector<Op> runs = {save, set, keep, settle, fold};
    if (deleted) runs.push_back(remove);
    std::sort(runs.begin(), runs.end());
    do {
      // The request's settle runs after its keep, on its own thread.
      if (std::find(runs.begin(), runs.end(), keep) > std::find(runs.begin(), runs.end(), settle)) continue;
      ASSERT_TRUE(store_alone({q0, a0}, 1));
      std::string trace = arrival.name + std::string(" / ran:");
      for (Op op : runs) {
        trace += " " + std::to_string(op);
        switch (op) {
          case save: {
            Chat whole = new_chat("c", q0);
            whole.messages.push_back(a0);
            whole.title = "saved";
            ASSERT_TRUE(save_chat(whole, at[save])) << trace;
            break;
          }
          case set:
            ASSERT_TRUE(set_chat_fields("c", ChatFields{.title = "set"}, at[set]) || deleted) << trace;
            break;
          case keep: {
            auto kept = keep_question("c", at[keep], "a0", q1);
            // Only a chat that is there takes a question: before the save (or after the delete) it is not.
            ASSERT_TRUE(kept || deleted) << trace;
            break;
          }
          case settle: {
            AnswerKeep answer("r", KeepTarget{.chat = "c", .after = "a0", .question = q1,
                                              .answer = message("a1", "assistant", "")},
                              at[settle]);
            stream(answer, {"second answer"}, final_chunk([](ChatChunk& c) { c.finish = "stop"; }));
            break;
          }
          case fold: fold_side_files({"c"}); break;
          case remove: ASSERT_TRUE(delete_chat("c", at[remove])) << trace; break;
        }
      }
      World expected;
      const bool set_won = at[set] > at[save];
      if (!deleted)
        expected["c"] = Shown{.title = set_won ? "set" : "saved",
                              .messages = {"u0:first", "a0:first answer", "u1:second", "a1:second answer"}};
      EXPECT_EQ(shown_now({"c"}), expected) << trace << "\n" << describe_world(shown_now({"c"}));
      EXPECT_EQ(after_restart({"c"}), expected) << trace;
    } while (std::next_permutation(runs.begin(), runs.end()));
  }
}

// Two changes of a chat that run in the opposite order of their arrival end as they arrived: a save that
// arrived before a new chat's take-back does not bring the chat back (unless it holds more than the question:
// the take-back would have found that and left the chat), a delete that arrived after a question's keep drops the
// question even when it ran first, and a save of a stored chat, however old its record, changes its fields alone.
TEST(ChatWriterTest, AChangeThatRunsLateDoesNotUndoALaterOne) {
  TempHome home(TempHome::Where::memory);
  const Message q = message("u1", "user", "q");
  const Message a = message("a1", "assistant", "A");
  const Message q2 = message("u2", "user", "kept");
  auto saved = [&](std::vector<Message> messages) {
    Chat chat = new_chat("c", q);
    chat.title = "saved";
    chat.messages = std::move(messages);
    return chat;
  };
  // The first question of a new chat refused: taken back, it deletes the chat.
  auto take_back_new_chat = [&] {
    AnswerKeep keep("r", KeepTarget{.chat = "c", .after = "u1", .answer = message("a2", "assistant", ""), .newChat = true},
                    next_arrival());
    stream(keep, {}, final_chunk([](ChatChunk& c) { c.error = "E_TOO_LONG|9|4|8"; }));
    EXPECT_TRUE(keep.taken_back());
  };
  struct Case {
    const char* name;
    std::vector<Message> stored;
    std::function<void()> run;
    World expected;
  };
  const std::vector<Case> cases = {
      {"a new chat taken back, then a save of its question that arrived before", {q},
       [&] {
         const std::uint64_t early = next_arrival();
         take_back_new_chat();
         ASSERT_TRUE(save_chat(saved({q}), early));
       },
       {}},
      {"a new chat taken back, then a delete and a save of its question that arrived between", {q},
       [&] {
         const std::uint64_t deleted = next_arrival();
         const std::uint64_t early = next_arrival();
         take_back_new_chat();
         ASSERT_TRUE(delete_chat("c", deleted));
         ASSERT_TRUE(save_chat(saved({q}), early));
       },
       {}},
      {"a new chat taken back, then a save of more that arrived before", {q},
       [&] {
         const std::uint64_t early = next_arrival();
         take_back_new_chat();
         ASSERT_TRUE(save_chat(saved({q, a}), early));
       },
       {{"c", Shown{.title = "saved", .messages = {"u1:q", "a1:A"}}}}},
      {"a save that arrived after a question's keep, run first", {q, a},
       [&] {
         const std::uint64_t keep_at = next_arrival();
         ASSERT_TRUE(save_chat(saved({q, a}), next_arrival()));
         ASSERT_TRUE(keep_question("c", keep_at, "a1", q2));
       },
       {{"c", Shown{.title = "saved", .messages = {"u1:q", "a1:A", "u2:kept"}}}}},
      {"a save of the record as it read before a question, once that question is kept", {q, a},
       [&] {
         ASSERT_TRUE(keep_question("c", next_arrival(), "a1", q2));
         ASSERT_TRUE(save_chat(saved({q, a}), next_arrival()));
       },
       {{"c", Shown{.title = "saved", .messages = {"u1:q", "a1:A", "u2:kept"}}}}},
      {"a save of the record as it read while an answer grew, once it settled", {q, a},
       [&] {
         AnswerKeep keep("r", KeepTarget{.chat = "c", .after = "u1", .answer = message("a2", "assistant", "")},
                         next_arrival());
         const auto now = AnswerKeep::Clock::time_point{} + 1h;
         keep.take(partial("kept "), now);
         const Chat growing = *read_chat("c");
         stream(keep, {"and settled"}, final_chunk([](ChatChunk& c) { c.finish = "stop"; }));
         ASSERT_TRUE(keep.settled());
         Chat older = growing;
         older.title = "saved";
         ASSERT_TRUE(save_chat(older, next_arrival()));
       },
       {{"c", Shown{.title = "saved", .messages = {"u1:q", "a2:kept and settled"}}}}},
      // The answer settled, but its side file could not be removed: spent, it must stay so.
      {"a save that arrived before a request, run after its answer settled", {q, a},
       [&] {
         const std::uint64_t early = next_arrival();
         AnswerKeep keep("r", KeepTarget{.chat = "c", .after = "u1", .answer = message("a2", "assistant", "")},
                         next_arrival());
         const auto now = AnswerKeep::Clock::time_point{} + 1h;
         keep.take(partial("kept "), now);
         keep.take(partial("and settled"), now + 1ms);
         set_chat_kill_after_for_tests(1);
         keep.take(final_chunk([](ChatChunk& c) { c.finish = "stop"; }), now + 2ms);
         set_chat_kill_after_for_tests(std::nullopt);
         ASSERT_TRUE(fs::exists(side_file_of(chats_dir(), "c")));
         ASSERT_TRUE(save_chat(saved({q, a}), early));
       },
       {{"c", Shown{.title = "saved", .messages = {"u1:q", "a2:kept and settled"}}}}},
      {"a delete that arrived after a question's keep, run first", {q, a},
       [&] {
         const std::uint64_t keep_at = next_arrival();
         ASSERT_TRUE(delete_chat("c", next_arrival()));
         ASSERT_TRUE(keep_question("c", keep_at, "a1", q2));
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store_alone(c.stored, next_arrival()));
    c.run();
    EXPECT_EQ(shown_now({"c"}), c.expected) << describe_world(shown_now({"c"}));
    EXPECT_EQ(after_restart({"c"}), c.expected);
  }
}

// A take-back is said only once it is written. Where its file step fails (a disk that refuses it), the question
// it would drop stays in the side file: said taken back, the page would show the chat without it, and the
// next start would bring it back. The final event then says neither, and the page shows the chat as it reads.
TEST(ChatWriterTest, ATakeBackThatCouldNotBeWrittenIsNotSaid) {
  TempHome home(TempHome::Where::memory);
  const Message q = message("u1", "user", "q");
  const Message a = message("a1", "assistant", "A");
  struct Case {
    const char* name;
    std::vector<Message> stored;
    KeepTarget target;
    std::vector<std::string> shown;
  };
  const std::vector<Case> cases = {
      {"a question in a stored chat", {q, a},
       {.chat = "c", .after = "a1", .question = message("u2", "user", "asked"), .answer = message("a2", "assistant", "")},
       {"u1:q", "a1:A", "u2:asked"}},
      {"a new chat's first question", {q},
       {.chat = "c", .after = "u1", .answer = message("a2", "assistant", ""), .newChat = true},
       {"u1:q"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store_alone(c.stored, next_arrival()));
    if (c.target.question) {
      ASSERT_TRUE(keep_question("c", next_arrival(), c.target.after, *c.target.question));
    }
    AnswerKeep keep("r", c.target, next_arrival());
    set_chat_kill_after_for_tests(0);  // the take-back's first file step fails, and nothing after it is written
    stream(keep, {}, final_chunk([](ChatChunk& chunk) { chunk.error = "E_TOO_LONG|9|4|8"; }));
    ASSERT_TRUE(chat_killed_for_tests());
    set_chat_kill_after_for_tests(std::nullopt);
    EXPECT_FALSE(keep.taken_back());
    EXPECT_FALSE(keep.settled());
    const World shown = shown_now({"c"});
    EXPECT_EQ(shown, (World{{"c", Shown{.title = "new", .messages = c.shown}}})) << describe_world(shown);
    EXPECT_EQ(after_restart({"c"}), shown);
  }
}

// A chat file removed outside the application while its answer streams keeps nothing of the answer, and the
// final event says so; a chat deleted through the application forgot the request, and nothing is said.
TEST(ChatWriterTest, AnAnswerWhoseChatFileIsGoneIsSaidUnkept) {
  TempHome home(TempHome::Where::memory);
  const Message q = message("u1", "user", "q");
  struct Case {
    const char* name;
    std::function<void()> remove;
    bool unkept;
  };
  const std::vector<Case> cases = {
      {"removed outside", [] { fs::remove(chats_dir() / "c.json"); }, true},
      {"deleted", [] { ASSERT_TRUE(delete_chat("c", next_arrival())); }, false},
  };
  for (const auto& c : cases) {
    for (const bool texted_first : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (texted_first ? " after the first text" : " before any text"));
      ASSERT_TRUE(store_alone({q}, next_arrival()));
      AnswerKeep keep("r", KeepTarget{.chat = "c", .after = "u1", .answer = message("a1", "assistant", ""), .newChat = true},
                      next_arrival());
      const auto now = AnswerKeep::Clock::time_point{} + 1h;
      if (texted_first) keep.take(partial("some "), now);
      c.remove();
      keep.take(partial("text"), now + KEEP_EVERY);
      keep.take(final_chunk([](ChatChunk& chunk) { chunk.finish = "stop"; }), now + 2 * KEEP_EVERY);
      EXPECT_FALSE(keep.settled());
      EXPECT_EQ(keep.unkept().has_value(), c.unkept);
    }
  }
}

// A kill at every step of one long sequence, then random sequences with a kill somewhere.
TEST(ChatWriterTest, AKillAtAnyStepLosesNothingShownAndBringsNothingOlderBack) {
  TempHome home(TempHome::Where::memory);
  for (std::size_t kill = 0; kill < 60; ++kill) {
    auto failure = CrashRun(Choices(7), kill).run(16);
    ASSERT_FALSE(failure) << "kill after step " << kill << ": " << *failure;
  }
  std::mt19937 seeds(20261216);
  for (int sequence = 0; sequence < 2000; ++sequence) {
    const std::uint32_t seed = seeds();
    const std::size_t kill = seeds() % 24;
    auto failure = CrashRun(Choices(seed), kill).run(6);
    ASSERT_FALSE(failure) << "seed " << seed << ", kill after step " << kill << ": " << *failure;
  }
  set_chat_kill_after_for_tests(std::nullopt);
}

}  // namespace
}  // namespace velmor

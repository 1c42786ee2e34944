// The keep of an answer while it streams: the side file beside its chat, how reading folds it in, how the
// chat's saves and deletes end it, and its place before the final event.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <thread>

#include "app/startup.hpp"
#include "base/app_handle.hpp"
#include "base/command.hpp"
#include "chat/chat_keep.hpp"
#include "chat/chat_list.hpp"
#include "chat/chat_store.hpp"
#include "chat/running_requests.hpp"
#include "chat/keep_fixtures.hpp"
#include "chat/loopback_server.hpp"
#include "engine/engine_state.hpp"
#include "support/test_support.hpp"

namespace velmor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::Connection;
using testing::final_chunk;
using testing::message;
using testing::partial;
using testing::invoke;
using testing::LoopbackServer;
using testing::ReceivedRequest;
using testing::TempHome;

Chat chat_of(std::vector<Message> messages, std::string id = "c1") {
  Chat chat;
  chat.id = std::move(id);
  chat.title = "T";
  chat.model = "m";
  chat.created = 1;
  chat.updated = 1;
  chat.messages = std::move(messages);
  return chat;
}

KeepTarget target(std::string after, Message answer, bool continues = false) {
  return KeepTarget{.chat = "c1", .after = std::move(after), .answer = std::move(answer), .continues = continues};
}

fs::path side_file(const std::string& id = "c1") { return side_file_of(chats_dir(), id); }

std::vector<std::string> contents(const Chat& chat) {
  std::vector<std::string> out;
  for (const auto& m : chat.messages) out.push_back(m.id + ":" + m.content);
  return out;
}

// The side file is written without passing its pictures through the JSON writer, as that writer would write it.
TEST(ChatKeepTest, TheSideFileTextIsTheWritersOwn) {
  KeptTurn kept{.req = "r", .after = "a \x01\"", .updated = 7};
  kept.question = Message{.id = "q", .role = "user", .content = "see \x01" "0",
                          .images = {"data:image/jpeg;base64,/9j/+==", "data:a\"b\\c\n\x7F", "data:\xC3\xA9", ""}};
  kept.answer = Message{.id = "a", .role = "assistant", .content = "ok", .images = {"data:x"}};
  const KeptTurn before = kept;
  EXPECT_EQ(kept_turn_text(kept), to_pretty(to_json_value(before)));
  EXPECT_EQ(to_json_value(kept), to_json_value(before));
  KeptTurn lone{.req = "", .after = "", .question = Message{.id = "q", .role = "user"}};
  EXPECT_EQ(kept_turn_text(lone), to_pretty(to_json_value(lone)));
}

TEST(ChatKeepTest, ContinuationJoin) {
  struct Case {
    const char* prev;
    const char* delta;
    const char* joined;
  } cases[] = {
      {"", "Hello", "Hello"},
      {"One", "two", " two"},
      {"One ", "two", "two"},
      {"One", " two", " two"},
      {"One", ", two", ", two"},
      {"بىر", "، ئىككى", "، ئىككى"},
      {"One", ")", ")"},
      {"# Heading\nA short line", "more", "\nmore"},
      {"Intro\nA line that is well over forty characters long, as prose is", "more", " more"},
      // Forty characters after the break, counted as characters, not bytes.
      {"x\nئئئئئئئئئئئئئئئئئئئئئئئئئئئئئئئئئئئئئئئئ", "y", "\ny"},
      {"One\u00A0", "two", "two"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_continuation(c.prev, c.delta), c.joined) << c.prev << " + " << c.delta;
}

// What a stream writes while it grows: the answer alone, at its first text, then at most every KEEP_EVERY;
// the chat once, when the answer settles into it at its end.
TEST(ChatKeepTest, WritesTheAnswerAloneWhileItGrowsAndTheChatOnceAtItsEnd) {
  TempHome home;
  // A long chat: what a keep writes does not grow with it.
  Message question = message("u1", "user", std::string(1 << 20, 'q'));
  ASSERT_TRUE(save_chat(chat_of({question}), next_arrival()));
  struct stat before {};
  ASSERT_EQ(::stat((chats_dir() / "c1.json").c_str(), &before), 0);

  AnswerKeep keep("r", target("u1", message("a1", "assistant", "")), next_arrival());
  const auto t0 = AnswerKeep::Clock::time_point{} + 1h;
  keep.take(partial("", "thinking"), t0);
  EXPECT_EQ(keep.writes(), 1u);  // the first text, reasoning included
  keep.take(partial("Hel"), t0 + 500ms);
  keep.take(partial("lo"), t0 + 1900ms);
  EXPECT_EQ(keep.writes(), 1u);
  keep.take(partial(" there"), t0 + 2000ms);
  EXPECT_EQ(keep.writes(), 2u);
  auto kept = read_record_text<KeptTurn>(testing::read_text(side_file()));
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->req, "r");
  EXPECT_EQ(kept->after, "u1");
  ASSERT_TRUE(kept->answer);
  EXPECT_EQ(kept->answer->content, "Hello there");
  EXPECT_EQ(kept->answer->reasoning, "thinking");
  EXPECT_TRUE(kept->answer->cut);  // while it grows it reads back as a stopped answer
  EXPECT_LT(fs::file_size(side_file()), 1024u);
  // The chat file itself was not written while the answer grew.
  struct stat growing {};
  ASSERT_EQ(::stat((chats_dir() / "c1.json").c_str(), &growing), 0);
  EXPECT_EQ(growing.st_ino, before.st_ino);
  EXPECT_EQ(growing.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  keep.take(final_chunk([](ChatChunk& c) {
              c.finish = "stop";
              c.stats = Json{{"timings", nullptr}, {"usage", {{"total_tokens", 5}}}};
            }),
            t0 + 2100ms);
  EXPECT_EQ(keep.writes(), 3u);  // the end is written whatever the time since the last keep
  EXPECT_TRUE(keep.settled());
  EXPECT_FALSE(fs::exists(side_file()));
  auto settled = read_chat_file(chats_dir() / "c1.json");
  ASSERT_TRUE(settled);
  ASSERT_EQ(contents(*settled), (std::vector<std::string>{"u1:" + question.content, "a1:Hello there"}));
  EXPECT_FALSE(settled->messages[1].cut);  // finished: as the page shows it
  ASSERT_TRUE(settled->messages[1].stats);
  EXPECT_EQ((*settled->messages[1].stats)["usage"]["total_tokens"], 5);
}

// An answer that can be written neither into its chat nor beside it says why, so the page can tell the user
// that it holds the only copy; a settled one says nothing.
TEST(ChatKeepTest, AnAnswerKeptNowhereSaysWhy) {
  TempHome home;
  for (bool writes_fail : {false, true}) {
    ASSERT_TRUE(save_chat(chat_of({message("u1", "user", "q")}), next_arrival()));
    AnswerKeep keep("r", target("u1", message("a1", "assistant", "")), next_arrival());
    keep.take(partial("x"), AnswerKeep::Clock::now());
    if (writes_fail) set_chat_kill_after_for_tests(0);  // every file step from here fails
    keep.take(final_chunk([](ChatChunk& c) { c.finish = "stop"; }), AnswerKeep::Clock::now());
    set_chat_kill_after_for_tests(std::nullopt);
    EXPECT_EQ(keep.settled(), !writes_fail);
    EXPECT_FALSE(keep.taken_back());
    EXPECT_EQ(keep.unkept().has_value(), writes_fail);
    CHAT_WRITES.restart_for_tests();
  }
}

// Ask again that ends with no text is taken back; where that cannot be written, the failed answer the page
// is left with is not one to continue.
TEST(ChatKeepTest, ATakeBackThatFailsLeavesNoCutAnswer) {
  TempHome home;
  ASSERT_TRUE(save_chat(chat_of({message("u1", "user", "q"), message("a1", "assistant", "First")}), next_arrival()));
  AnswerKeep keep("r", target("u1", message("a2", "assistant", "")), next_arrival());
  keep.take(partial("", "thinking"), AnswerKeep::Clock::now());
  set_chat_kill_after_for_tests(0);  // every file step from here fails
  keep.take(final_chunk([](ChatChunk& c) { c.error = "E_ENGINE|500: boom"; }), AnswerKeep::Clock::now());
  set_chat_kill_after_for_tests(std::nullopt);
  EXPECT_FALSE(keep.taken_back());
  EXPECT_FALSE(keep.answer().cut);
  EXPECT_FALSE(keep.answer().contextEnd);
}

// How an answer ends sets its flags, here alone: the final event carries them to the page as the keep settled them.
TEST(ChatKeepTest, TheFinalKeepSetsTheAnswersFlags) {
  TempHome home;
  ASSERT_TRUE(save_chat(chat_of({message("u1", "user", "q"), message("a1", "assistant", "First")}), next_arrival()));
  struct Case {
    const char* name;
    bool continues;
    std::function<void(ChatChunk&)> end;
    const char* content;
    bool cut;
    std::optional<std::string> error;
    bool context_end = false;
  } cases[] = {
      {"finished", false, [](ChatChunk& c) { c.finish = "stop"; }, "x", false, std::nullopt},
      {"stopped", false, [](ChatChunk& c) { c.stopped = true; }, "x", true, std::nullopt},
      {"token limit", false, [](ChatChunk& c) { c.finish = "length"; }, "x", true, std::nullopt},
      {"failed", false, [](ChatChunk& c) { c.error = "E_ENGINE|500: boom"; }, "x", false, "E_ENGINE|500: boom"},
      {"failed at the token limit", false,
       [](ChatChunk& c) {
         c.error = "E_NET|x";
         c.finish = "length";
       },
       "x", false, "E_NET|x"},
      {"continuation joined", true, [](ChatChunk& c) { c.finish = "stop"; }, "First x", false, std::nullopt},
      {"continuation at the token limit", true, [](ChatChunk& c) { c.finish = "length"; }, "First x", true, std::nullopt},
      {"continuation failed is cut", true, [](ChatChunk& c) { c.error = "E_NET|refused"; }, "First x", true,
       std::nullopt},
      {"at the context's end, with room to go on", false, [](ChatChunk& c) { c.finish = "context"; }, "x", true,
       std::nullopt, true},
      {"at the context's end, without room", false, [](ChatChunk& c) { c.finish = "context_full"; }, "x", false,
       std::nullopt, true},
  };
  for (const auto& c : cases) {
    Message start = c.continues ? message("a1", "assistant", "First") : message("a2", "assistant", "");
    start.reasoning = "old";
    start.contextEnd = c.continues;  // a continuation's end says anew where it ended
    AnswerKeep keep("r", target("u1", start, c.continues), next_arrival());
    const auto t0 = AnswerKeep::Clock::now();
    keep.take(partial("x", "new"), t0);
    keep.take(final_chunk(c.end), t0);
    EXPECT_EQ(keep.answer().content, c.content) << c.name;
    EXPECT_EQ(keep.answer().cut, c.cut) << c.name;
    EXPECT_EQ(keep.answer().error, c.error) << c.name;
    EXPECT_EQ(keep.answer().contextEnd, c.context_end) << c.name;
    EXPECT_EQ(keep.answer().reasoning, c.continues ? "old" : "oldnew") << c.name;
    ASSERT_TRUE(keep.settled()) << c.name;
    const Message stored = read_chat("c1")->messages.back();
    EXPECT_EQ(to_json_value(stored), to_json_value(keep.answer())) << c.name;
  }
}

TEST(ChatKeepTest, ReadingFoldsTheKeptAnswerIn) {
  TempHome home;
  Message q = message("u1", "user", "q");
  Message old_answer = message("a0", "assistant", "old answer");
  Message q2 = message("u2", "user", "second");
  Message edited = message("u2", "user", "second, edited");
  struct Case {
    const char* name;
    std::vector<Message> stored;
    std::string after;
    std::optional<Message> question;
    std::optional<Message> answer;
    std::vector<std::string> read;
  } cases[] = {
      {"a new answer after its question", {q}, "u1", {}, message("a1", "assistant", "new"), {"u1:q", "a1:new"}},
      {"asked again: the dropped answer goes", {q, old_answer}, "u1", {}, message("a1", "assistant", "new"),
       {"u1:q", "a1:new"}},
      {"a continuation replaces its message", {q, old_answer}, "u1", {}, message("a0", "assistant", "old answer more"),
       {"u1:q", "a0:old answer more"}},
      {"its place is gone: at the end", {q}, "gone", {}, message("a1", "assistant", "new"), {"u1:q", "a1:new"}},
      {"a question kept before its answer", {q, old_answer}, "a0", q2, {}, {"u1:q", "a0:old answer", "u2:second"}},
      {"a question and its answer", {q, old_answer}, "a0", q2, message("a2", "assistant", "two"),
       {"u1:q", "a0:old answer", "u2:second", "a2:two"}},
      {"an edited question: what followed it goes", {q, old_answer, q2, message("a2", "assistant", "two")}, "a0",
       edited, message("a3", "assistant", "three"), {"u1:q", "a0:old answer", "u2:second, edited", "a3:three"}},
      {"a question whose place is gone: at the end", {q}, "gone", q2, message("a2", "assistant", "two"),
       {"u1:q", "u2:second", "a2:two"}},
  };
  for (const auto& c : cases) {
    Chat stored = chat_of(c.stored);
    stored.updated = 5;
    ASSERT_TRUE(testing::store_anew(stored));
    KeptTurn kept{.req = "r", .after = c.after, .updated = 9, .question = c.question, .answer = c.answer};
    ASSERT_TRUE(keep_answer("c1", next_arrival(), kept));
    auto read = read_chat("c1");
    ASSERT_TRUE(read) << c.name;
    EXPECT_EQ(contents(*read), c.read) << c.name;
    // The reply of chat_get is the folded chat too.
    EXPECT_EQ(invoke("chat_get", {{"id", "c1"}}).json()["messages"].size(), c.read.size()) << c.name;
  }
  // `updated` is the keep's (the store's stamp, above the chat file's); a kept model becomes the chat's.
  ASSERT_TRUE(testing::store_anew(chat_of({q})));
  ASSERT_TRUE(keep_answer("c1", next_arrival(),
                          KeptTurn{.req = "r", .after = "u1", .updated = 9, .answer = old_answer, .model = "other"}));
  const auto kept = read_record_text<KeptTurn>(testing::read_text(side_file()));
  ASSERT_TRUE(kept);
  EXPECT_GT(kept->updated, 1u);
  EXPECT_EQ(read_chat("c1")->updated, kept->updated);
  EXPECT_EQ(read_chat("c1")->model, "other");
  // A side file that is not a kept answer is left out.
  testing::write_text(side_file(), "{\"broken\":");
  EXPECT_EQ(contents(*read_chat("c1")), std::vector<std::string>{"u1:q"});
}

// A save of a stored chat gives it its fields alone: the answer being kept stays beside it, whatever copy of it the
// record holds, and the stream keeps on. Deletes end the keep, and a keep of a request that arrived before a
// delete is not written: the chat stays gone.
TEST(ChatKeepTest, SavesRenameAndDeletesEndTheKeep) {
  TempHome home;
  Message q = message("u1", "user", "q");
  auto keep_now = [](std::uint64_t arrival, const std::string& text, const std::string& id = "c1") {
    return keep_answer(id, arrival, KeptTurn{.req = "r", .after = "u1", .updated = 2, .answer = message("a1", "assistant", text)});
  };

  const std::uint64_t sent = next_arrival();
  ASSERT_TRUE(save_chat(chat_of({q}), next_arrival()));
  ASSERT_TRUE(keep_now(sent, "partial"));
  Chat renamed = chat_of({q, message("a1", "assistant", "an older copy")});
  renamed.title = "Renamed";
  ASSERT_TRUE(invoke("chat_save", {{"chat", to_json_value(renamed)}}).ok);
  EXPECT_TRUE(fs::exists(side_file()));
  EXPECT_EQ(contents(*read_chat("c1")), (std::vector<std::string>{"u1:q", "a1:partial"}));
  EXPECT_EQ(read_chat("c1")->title, "Renamed");
  EXPECT_EQ(contents(*read_chat_file(chats_dir() / "c1.json")), std::vector<std::string>{"u1:q"});

  ASSERT_TRUE(keep_now(sent, "the whole answer"));
  EXPECT_EQ(read_chat("c1")->messages[1].content, "the whole answer");

  // A delete removes the side file with the chat; the stream's later keep is dropped.
  ASSERT_TRUE(invoke("chat_delete", {{"id", "c1"}}).ok);
  EXPECT_FALSE(fs::exists(side_file()));
  ASSERT_TRUE(keep_now(sent, "late"));
  EXPECT_FALSE(fs::exists(side_file()));
  EXPECT_FALSE(read_chat("c1"));

  // The delete of all removes side files, and voids the keeps of requests that arrived before it.
  const std::uint64_t sent2 = next_arrival();
  ASSERT_TRUE(save_chat(chat_of({q}, "c2"), next_arrival()));
  ASSERT_TRUE(keep_now(sent2, "partial", "c2"));
  ASSERT_TRUE(fs::exists(side_file("c2")));
  ASSERT_TRUE(invoke("chat_delete_all").ok);
  EXPECT_FALSE(fs::exists(side_file("c2")));
  ASSERT_TRUE(keep_now(sent2, "late", "c2"));
  EXPECT_FALSE(fs::exists(side_file("c2")));
  // A request that arrives after the delete keeps again, once its chat is there: a side file never stands alone,
  // and a keep that finds no chat file says so.
  auto missing = keep_now(next_arrival(), "new", "c2");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "E_NOT_FOUND");
  EXPECT_FALSE(fs::exists(side_file("c2")));
  ASSERT_TRUE(save_chat(chat_of({q}, "c2"), next_arrival()));
  ASSERT_TRUE(keep_now(next_arrival(), "new", "c2"));
  EXPECT_TRUE(fs::exists(side_file("c2")));
}

// A side file the application left when it was killed mid-answer is folded into its chat at start-up.
TEST(ChatKeepTest, AStartFoldsTheAnswersKeptBeforeAKill) {
  TempHome home;
  ASSERT_TRUE(save_chat(chat_of({message("u1", "user", "q")}), next_arrival()));
  ASSERT_TRUE(save_chat(chat_of({message("u1", "user", "q")}, "c2"), next_arrival()));
  AnswerKeep keep("r", target("u1", message("a1", "assistant", "")), next_arrival());
  keep.take(partial("Half an ans"), AnswerKeep::Clock::now());
  ASSERT_TRUE(fs::exists(side_file()));
  // Not a kept answer: not the store's, it stays and changes nothing.
  testing::write_text(side_file("c2"), "{\"broken\":");
  // A question kept before its answer's first text.
  ASSERT_TRUE(save_chat(chat_of({message("u1", "user", "q"), message("a1", "assistant", "A")}, "c3"), next_arrival()));
  ASSERT_TRUE(keep_question("c3", next_arrival(), "a1", message("u2", "user", "asked before the kill")));

  claim_core();
  EXPECT_EQ(contents(*read_chat_file(chats_dir() / "c3.json")),
            (std::vector<std::string>{"u1:q", "a1:A", "u2:asked before the kill"}));
  EXPECT_FALSE(fs::exists(side_file("c3")));
  EXPECT_FALSE(fs::exists(side_file()));
  auto folded = read_chat_file(chats_dir() / "c1.json");
  ASSERT_TRUE(folded);
  EXPECT_EQ(contents(*folded), (std::vector<std::string>{"u1:q", "a1:Half an ans"}));
  EXPECT_TRUE(folded->messages[1].cut);  // reads back as a stopped answer, to continue
  EXPECT_TRUE(fs::exists(side_file("c2")));
  EXPECT_EQ(contents(*read_chat_file(chats_dir() / "c2.json")), std::vector<std::string>{"u1:q"});
}

// What a start finds after a kill: a side file older than its chat (the kill came between the chat file's write
// and the side file's removal) is dropped, not folded over the newer answer; a side file whose chat is gone is
// removed; a side file the chat has not taken in is folded.
TEST(ChatKeepTest, AStartDropsSpentAndOrphanedSideFiles) {
  TempHome home;
  Chat settled = chat_of({message("u1", "user", "q"), message("a1", "assistant", "the whole answer")});
  settled.updated = 2000;
  ASSERT_TRUE(save_chat(settled, next_arrival()));
  auto side = [](const std::string& id, std::uint64_t updated, const std::string& text) {
    Json answer = {{"id", "a1"}, {"role", "assistant"}, {"content", text}, {"cut", true}};
    testing::write_text(side_file(id), Json{{"req", "r"}, {"after", "u1"}, {"updated", updated}, {"answer", answer}}.dump());
  };
  side("c1", 1500, "the whole");
  side("lost", 1500, "an answer whose chat was deleted");
  Chat growing = chat_of({message("u1", "user", "q")}, "c2");
  growing.updated = 1000;
  ASSERT_TRUE(save_chat(growing, next_arrival()));
  side("c2", 1500, "half an answer");

  claim_core();
  EXPECT_EQ(contents(*read_chat_file(chats_dir() / "c1.json")), (std::vector<std::string>{"u1:q", "a1:the whole answer"}));
  EXPECT_EQ(contents(*read_chat_file(chats_dir() / "c2.json")), (std::vector<std::string>{"u1:q", "a1:half an answer"}));
  for (const char* id : {"c1", "c2", "lost"}) EXPECT_FALSE(fs::exists(side_file(id))) << id;
}

// Findings in the order of changes: a save that arrived before a question's keep but runs after it leaves the
// question; a question is kept only in a chat that is there; asking again, when it fails before any text,
// leaves the stored answer.
TEST(ChatKeepTest, AChangeTakesNothingThatArrivedAfterIt) {
  TempHome home;
  const Chat stored = chat_of({message("u1", "user", "q"), message("a1", "assistant", "A")});
  ASSERT_TRUE(save_chat(stored, next_arrival()));
  const std::uint64_t save_arrived = next_arrival();
  ASSERT_TRUE(keep_question("c1", next_arrival(), "a1", message("u2", "user", "asked")));
  Chat renamed = stored;
  renamed.title = "Renamed";
  ASSERT_TRUE(save_chat(renamed, save_arrived));
  EXPECT_EQ(contents(*read_chat("c1")), (std::vector<std::string>{"u1:q", "a1:A", "u2:asked"}));
  EXPECT_EQ(read_chat("c1")->title, "Renamed");

  EXPECT_FALSE(invoke("chat_keep_question",
                      {{"chat", "nowhere"}, {"after", ""}, {"question", to_json_value(message("u9", "user", "x"))}})
                   .ok);
  EXPECT_FALSE(fs::exists(side_file("nowhere")));

  ASSERT_TRUE(testing::store_anew(stored));
  AnswerKeep again("r", target("u1", message("a2", "assistant", "")), next_arrival());
  again.take(final_chunk([](ChatChunk& c) { c.error = "E_ENGINE|500: boom"; }), AnswerKeep::Clock::now());
  EXPECT_EQ(contents(*read_chat("c1")), (std::vector<std::string>{"u1:q", "a1:A"}));
}

// The list and the search read chat files alone: a side file that appears while the application runs (the
// page ended mid-answer) shows in their `updated`, preview and matches all the same.
TEST(ChatKeepTest, ListAndSearchSeeAKeptAnswer) {
  TempHome home;
  auto summary_of_c1 = [](const std::vector<ChatSummary>& list) -> std::optional<ChatSummary> {
    for (const auto& s : list)
      if (s.id == "c1") return s;
    return std::nullopt;
  };
  const std::uint64_t sent = next_arrival();
  ASSERT_TRUE(save_chat(chat_of({message("u1", "user", "q"), message("a0", "assistant", "old")}), next_arrival()));
  // Listed and searched once: the cache holds the chat file's summary.
  ASSERT_EQ(summary_of_c1(list_chats())->preview, "old");
  ASSERT_TRUE(search_chats("zebra").empty());

  auto keep_now = [&](const std::string& text, std::uint64_t updated) {
    return keep_answer("c1", sent, KeptTurn{.req = "r", .after = "u1", .updated = updated,
                                              .answer = message("a1", "assistant", text)});
  };
  // While its stream still keeps it, the growing answer is not folded: the chat file is not rewritten for it.
  {
    StreamingEntry streaming("r", "c1");
    ASSERT_TRUE(keep_now("a zebra", 40));
    EXPECT_EQ(summary_of_c1(list_chats())->preview, "old");
    EXPECT_TRUE(search_chats("zebra").empty());
    EXPECT_TRUE(fs::exists(side_file()));
  }
  auto stamp = [] { return read_record_text<KeptTurn>(testing::read_text(side_file()))->updated; };
  ASSERT_TRUE(keep_now("a zebra crossed", 50));
  const std::uint64_t kept_at = stamp();
  auto listed = summary_of_c1(list_chats());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->preview, "a zebra crossed");
  EXPECT_EQ(listed->updated, kept_at);
  EXPECT_FALSE(fs::exists(side_file()));

  // The stream goes on after a fold; the search sees its next keep.
  ASSERT_TRUE(keep_now("a zebra crossed the giraffe's road", 60));
  const std::uint64_t kept_later = stamp();
  EXPECT_GT(kept_later, kept_at);
  auto found = search_chats("giraffe");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].id, "c1");
  EXPECT_EQ(found[0].updated, kept_later);
  EXPECT_EQ(summary_of_c1(list_chats())->preview, "a zebra crossed the giraffe's road");

  // A later save renames the chat and leaves its answer, and a keep of a request sent before a delete never
  // brings the chat back.
  Chat renamed = chat_of({message("u1", "user", "q"), message("a1", "assistant", "an older copy")});
  renamed.title = "Renamed";
  ASSERT_TRUE(save_chat(renamed, next_arrival()));
  EXPECT_EQ(summary_of_c1(list_chats())->title, "Renamed");
  EXPECT_EQ(summary_of_c1(list_chats())->preview, "a zebra crossed the giraffe's road");
  ASSERT_TRUE(invoke("chat_delete", {{"id", "c1"}}).ok);
  ASSERT_TRUE(keep_now("late", 70));
  EXPECT_FALSE(summary_of_c1(list_chats()));
  EXPECT_TRUE(search_chats("late").empty());
  EXPECT_FALSE(fs::exists(chats_dir() / "c1.json"));
}

// A question kept alone belongs to the request about to stream it: the list and the search leave it (folding it
// would put it in the chat file, where a refusal could not take it back). A question kept after one that no
// stream took up folds that one in first, so neither is lost.
TEST(ChatKeepTest, AQuestionKeptAloneIsLeftToItsRequest) {
  TempHome home;
  ASSERT_TRUE(save_chat(chat_of({message("u1", "user", "q"), message("a1", "assistant", "A")}), next_arrival()));
  ASSERT_TRUE(keep_question("c1", next_arrival(), "a1", message("u2", "user", "first")));
  ASSERT_EQ(list_chats().size(), 1u);
  (void)search_chats("first");
  EXPECT_TRUE(fs::exists(side_file()));
  EXPECT_EQ(contents(*read_chat_file(chats_dir() / "c1.json")), (std::vector<std::string>{"u1:q", "a1:A"}));

  ASSERT_TRUE(keep_question("c1", next_arrival(), "u2", message("u3", "user", "second")));
  EXPECT_EQ(contents(*read_chat_file(chats_dir() / "c1.json")), (std::vector<std::string>{"u1:q", "a1:A", "u2:first"}));
  EXPECT_EQ(contents(*read_chat("c1")), (std::vector<std::string>{"u1:q", "a1:A", "u2:first", "u3:second"}));
}

// At exit the process waits for a save being written, and none starts after it. Each thread that should wait
// is watched until it waits for the store's lock (or, wrongly, got through): no time decides.
TEST(ChatKeepTest, FinishWaitsForTheChangeBeingWritten) {
  auto* cell = new ChatWritesCell;  // left locked for good, as at exit: never destroyed
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> written{false};
  std::thread saving([&] {
    (void)cell->change("c1", 1, ChatWritesCell::Change::save, [&](ChatWriteState&) -> std::expected<void, std::string> {
      entered.set_value();
      released.wait();
      written = true;
      return {};
    });
  });
  entered.get_future().wait();
  std::atomic<bool> finished{false};
  std::thread finishing([&] {
    cell->finish();
    finished = true;
  });
  while (!finished && cell->waiting_for_tests() == 0) std::this_thread::yield();
  EXPECT_FALSE(finished);
  release.set_value();
  finishing.join();
  EXPECT_TRUE(written);
  cell->finish();  // ending the writes again, as a second shutdown path does, returns at once
  saving.join();
  // Owned by the thread, which waits for the process's end.
  auto later_ran = std::make_shared<std::atomic<bool>>(false);
  std::thread([cell, later_ran] {
    (void)cell->change("c1", 2, ChatWritesCell::Change::save, [&](ChatWriteState&) -> std::expected<void, std::string> {
      *later_ran = true;
      return {};
    });
  }).detach();
  while (!*later_ran && cell->waiting_for_tests() == 0) std::this_thread::yield();
  EXPECT_FALSE(*later_ran);
}

// Through chat_keep_question and chat_send: a question the page has not saved is kept before its stream starts,
// and with its answer as it grows. A page's end stops the stream and names the chat whose answer was kept; the
// stopped answer settles into the chat file before the final event is emitted, which says so.
TEST(ChatKeepTest, TheQuestionAndFinalAnswerAreInTheChatFileBeforeTheFinalEvent) {
  TempHome home;
  ASSERT_TRUE(save_chat(chat_of({message("u1", "user", "q"), message("a0", "assistant", "A")}), next_arrival()));
  std::promise<void> go_on;
  std::shared_future<void> may_end = go_on.get_future().share();
  LoopbackServer server([may_end](Connection& c, const ReceivedRequest&) {
    c.send(LoopbackServer::stream_head());
    c.chunk("data: {\"choices\":[{\"delta\":{\"content\":\"Hello\"}}]}\n\n");
    may_end.wait_for(30s);
    c.chunk("data: {\"choices\":[{\"delta\":{\"content\":\" world\"},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n");
    c.end_chunks();
  });
  set_engine_for_tests(server.port(), std::nullopt);

  std::mutex lock;
  std::condition_variable changed;
  bool first_text = false;
  std::optional<Json> final_event;
  std::optional<Chat> at_final;  // the chat file when the final event was emitted
  bool side_at_final = true;
  install_app_handle(AppHandle{
      .emit =
          [&](const std::string& event, const std::string& payload) {
            if (event != "chat-stream") return;
            Json p = Json::parse(payload);
            std::lock_guard guard(lock);
            if (p["content"] == "Hello") first_text = true;
            if (p["done"] == true) {
              final_event = p;
              at_final = read_chat_file(chats_dir() / "c1.json");
              side_at_final = fs::exists(side_file());
            }
            changed.notify_all();
          },
      .show_main = [] {},
  });
  Json question = {{"id", "u2"}, {"role", "user"}, {"content", "q2"}};
  Json keep = {{"chat", "c1"},
               {"after", "a0"},
               {"question", question},
               {"answer", {{"id", "a1"}, {"role", "assistant"}, {"content", ""}}},
               {"model", "m2"}};
  Json args = {{"req", "req-keep"}, {"messages", Json::array({question})}, {"options", Json::object()}, {"keep", keep}};
  ASSERT_TRUE(invoke("chat_keep_question", {{"chat", "c1"}, {"after", "a0"}, {"question", question}}).ok);
  EXPECT_EQ(contents(*read_chat("c1")), (std::vector<std::string>{"u1:q", "a0:A", "u2:q2"}));
  ASSERT_TRUE(invoke("chat_send", args).ok);
  {
    std::unique_lock guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, 60s, [&] { return first_text; }));
  }
  EXPECT_EQ(contents(*read_chat("c1")), (std::vector<std::string>{"u1:q", "a0:A", "u2:q2", "a1:Hello"}));
  // The page ends here: every stream is stopped, and this one is named as keeping chat c1, whose answer has text.
  const StoppedRequests stopped = stop_all_requests();
  EXPECT_EQ(stopped.count, 1u);
  EXPECT_EQ(stopped.kept_chats, std::vector<std::string>{"c1"});
  {
    std::unique_lock guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, 60s, [&] { return final_event.has_value(); }));
  }
  go_on.set_value();
  EXPECT_EQ((*final_event)["settled"], true);
  EXPECT_EQ((*final_event)["stopped"], true);
  // The settled answer's flags, which the page shows as they are.
  EXPECT_EQ((*final_event)["cut"], true);
  EXPECT_FALSE(final_event->contains("contextEnd"));
  ASSERT_TRUE(at_final);
  EXPECT_EQ(contents(*at_final), (std::vector<std::string>{"u1:q", "a0:A", "u2:q2", "a1:Hello"}));
  EXPECT_TRUE(at_final->messages.back().cut);
  EXPECT_EQ(at_final->model, "m2");
  EXPECT_FALSE(side_at_final);

  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (requests_streaming() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(requests_streaming());
  EXPECT_FALSE(fs::exists(side_file()));
  install_app_handle(AppHandle{.emit = [](const std::string&, const std::string&) {}, .show_main = [] {}});
  engine_stop();
}

// The page asks in a stored chat without its pictures: the engine gets each stored message's pictures from the
// chat file and a kept question's from its side file, in their order. The next question's request begins with
// the bytes of this one's messages, so the engine's prompt cache serves the pictures it already read.
TEST(ChatKeepTest, AStoredChatsPicturesGoToTheEngineFromItsFile) {
  TempHome home;
  Message shown = message("u1", "user", "what is this?");
  shown.images = {"data:image/jpeg;base64,AAAA", "data:image/jpeg;base64,BBBB"};
  ASSERT_TRUE(save_chat(chat_of({shown, message("a1", "assistant", "A lake.")}), next_arrival()));
  LoopbackServer server([](Connection& c, const ReceivedRequest&) {
    c.send(LoopbackServer::stream_head());
    c.chunk("data: {\"choices\":[{\"delta\":{\"content\":\"Hello\"},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n");
    c.end_chunks();
  });
  set_engine_for_tests(server.port(), std::nullopt);
  testing::EventRecorder events;

  auto without_pictures = [](std::vector<Message> messages) {
    for (auto& m : messages) m.images.clear();
    return to_json_value(messages);
  };
  auto ask = [&](const std::string& req, Message question, const std::string& after) {
    ASSERT_TRUE(invoke("chat_keep_question", {{"chat", "c1"}, {"after", after}, {"question", to_json_value(question)}}).ok);
    std::vector<Message> asked = read_chat("c1")->messages;
    Json keep = {{"chat", "c1"},
                 {"after", after},
                 {"question", to_json_value(question)},
                 {"answer", to_json_value(message("a-" + req, "assistant", ""))}};
    ASSERT_TRUE(invoke("chat_send", {{"req", req}, {"messages", without_pictures(asked)}, {"options", Json::object()}, {"keep", keep}}).ok);
    ASSERT_TRUE(events.wait_for("chat-stream", [&](const Json& p) { return p["req"] == req && p["done"] == true; }));
  };
  Message second = message("u2", "user", "and this?");
  second.images = {"data:image/jpeg;base64,CCCC"};
  ask("r1", second, "a1");
  ask("r2", message("u3", "user", "which is larger?"), "a-r1");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const Json first = Json::parse(requests[0].body)["messages"];
  const std::string picture = R"({"image_url":{"url":"data:image/jpeg;base64,)";
  EXPECT_EQ(to_compact(first),
            "[{\"content\":[" + picture + R"(AAAA"},"type":"image_url"},)" + picture + R"(BBBB"},"type":"image_url"},)"
            R"({"text":"what is this?","type":"text"}],"role":"user"},{"content":"A lake.","role":"assistant"},)"
            "{\"content\":[" + picture + R"(CCCC"},"type":"image_url"},{"text":"and this?","type":"text"}],"role":"user"}])");
  const std::string before = to_compact(first);
  const std::string next = to_compact(Json::parse(requests[1].body)["messages"]);
  EXPECT_EQ(next.substr(0, before.size() - 1), before.substr(0, before.size() - 1));
  EXPECT_EQ(next.substr(before.size() - 1),
            R"(,{"content":"Hello","role":"assistant"},{"content":"which is larger?","role":"user"}])");
  engine_stop();
}

// A kept question goes when nothing is answered for it (too long: the request is taken back), and an answer
// whose place in its chat is gone goes at the chat's end: nothing shown is dropped.
TEST(ChatKeepTest, AQuestionRefusedAsTooLongIsDroppedAndAnAnswerWithNoPlaceGoesAtTheEnd) {
  TempHome home;
  ASSERT_TRUE(save_chat(chat_of({message("u1", "user", "q"), message("a0", "assistant", "A")}), next_arrival()));
  const auto now = AnswerKeep::Clock::now();
  KeepTarget asked{.chat = "c1", .after = "a0", .question = message("u2", "user", "too long"),
                   .answer = message("a1", "assistant", "")};
  ASSERT_TRUE(invoke("chat_keep_question", {{"chat", "c1"}, {"after", "a0"}, {"question", to_json_value(*asked.question)}}).ok);
  AnswerKeep refused("r", asked, next_arrival());
  EXPECT_EQ(contents(*read_chat("c1")), (std::vector<std::string>{"u1:q", "a0:A", "u2:too long"}));
  refused.take(final_chunk([](ChatChunk& c) { c.error = "E_TOO_LONG|9000|2048|0"; }), now);
  EXPECT_FALSE(refused.settled());
  EXPECT_FALSE(fs::exists(side_file()));
  EXPECT_EQ(contents(*read_chat("c1")), (std::vector<std::string>{"u1:q", "a0:A"}));

  // The message the answer follows was taken out meanwhile (a whole save): the answer goes at the chat's end,
  // where the page and the list see it, and no listing drops it.
  AnswerKeep orphan("r2", target("gone", message("a2", "assistant", "")), next_arrival());
  orphan.take(partial("text"), now);
  (void)list_chats();
  EXPECT_EQ(contents(*read_chat("c1")), (std::vector<std::string>{"u1:q", "a0:A", "a2:text"}));
  orphan.take(final_chunk([](ChatChunk& c) { c.finish = "stop"; }), now);
  EXPECT_TRUE(orphan.settled());
  EXPECT_EQ(contents(*read_chat_file(chats_dir() / "c1.json")), (std::vector<std::string>{"u1:q", "a0:A", "a2:text"}));
  EXPECT_FALSE(fs::exists(side_file()));
}

}  // namespace
}  // namespace velmor

/*
 * Drives the translation history through the command layer (`invoke`) and through
 * load_translations and add_translation directly, each test in a fresh temporary home. The tests
 * cover several rules. An add replaces an entry with the same id, or with the same exact text and
 * target, and puts the new one first. The history keeps 300 entries. A delete always writes the
 * file. A file with any unreadable part counts as empty and is moved to a numbered copy before the
 * next write. Clearing removes the file and those copies. Failures come back as system or argument
 * texts.
 */
#include <gtest/gtest.h>

#include <thread>

#include "chat/translations.hpp"
#include "support/test_support.hpp"

namespace velmor {
namespace {

namespace fs = std::filesystem;

using testing::invoke;
using testing::read_text;
using testing::TempHome;
using testing::write_text;

// `out` is "out-" plus the id and `model` is always "m", so entries differ only in the fields a
// test passes.
Json item(const std::string& id, const std::string& text, const std::string& to, const std::string& from = "auto",
          std::uint64_t created = 1) {
  return {{"id", id}, {"from", from}, {"to", to}, {"text", text}, {"out", "out-" + id}, {"model", "m"}, {"created", created}};
}

std::vector<std::string> ids_of(const Json& list) {
  std::vector<std::string> out;
  for (const auto& t : list) out.push_back(t["id"].get<std::string>());
  return out;
}

// Returns the whole list the command sends back, newest first.
Json add(const Json& it) {
  auto reply = invoke("translation_add", {{"item", it}});
  EXPECT_TRUE(reply.ok) << reply.payload;
  return reply.json();
}

TEST(TranslationsTest, AddReplacesByIdOrByTextAndTarget) {
  TempHome home;
  add(item("1", "Hello", "tr"));
  add(item("2", "Hello", "ar"));
  add(item("3", "hello", "tr"));
  add(item("4", "Hello ", "tr"));
  // Entry "5" has the same text and target as "1", so it replaces it even though `from` differs.
  // "3" (lower case) and "4" (trailing space) stay, because the text match is exact.
  EXPECT_EQ(ids_of(add(item("5", "Hello", "tr", "en"))), (std::vector<std::string>{"5", "4", "3", "2"}));
  // The same id replaces entry "3" even though its text and target changed, and moves it to the
  // front.
  auto list = add(item("3", "new text", "ug"));
  EXPECT_EQ(ids_of(list), (std::vector<std::string>{"3", "5", "4", "2"}));
  EXPECT_EQ(list[0]["text"], "new text");
  // The command answers in compact JSON while the file holds the pretty form of the same list.
  EXPECT_EQ(invoke("translations").payload, to_compact(list));
  EXPECT_EQ(read_text(home.data() / "translations.json"), to_pretty(list));
  // The fields come out in this fixed order, not in alphabetical order.
  EXPECT_TRUE(invoke("translations").payload.starts_with(
      R"([{"id":"3","from":"auto","to":"ug","text":"new text","out":"out-3","model":"m","created":1},{"id":"5",)"));
}

TEST(TranslationsTest, HistoryKeepsThe300Newest) {
  TempHome home;
  Json full = Json::array();
  // Written newest first: id "300" leads and "1" is last.
  for (int i = 300; i >= 1; --i) full.push_back(item(std::to_string(i), "t" + std::to_string(i), "tr"));
  write_text(home.data() / "translations.json", to_pretty(full));
  // The new entry goes first and "1", the oldest, is dropped to stay at 300.
  auto list = add(item("new", "fresh", "tr"));
  ASSERT_EQ(list.size(), 300u);
  EXPECT_EQ(list[0]["id"], "new");
  EXPECT_EQ(list[1]["id"], "300");
  EXPECT_EQ(list[299]["id"], "2");
}

TEST(TranslationsTest, DeleteAlwaysRewrites) {
  TempHome home;
  fs::path file = home.data() / "translations.json";
  // Deleting from a history that does not exist still answers "[]" and creates the file.
  auto reply = invoke("translation_delete", {{"id", "nothing"}});
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(reply.payload, "[]");
  EXPECT_EQ(read_text(file), "[]");
  add(item("a", "x", "tr"));
  add(item("b", "y", "tr"));
  // An unknown id changes nothing in the list but still succeeds.
  EXPECT_EQ(ids_of(invoke("translation_delete", {{"id", "unknown"}}).json()), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(ids_of(invoke("translation_delete", {{"id", "b"}}).json()), (std::vector<std::string>{"a"}));
}

// An entry is either an object with all seven fields (extra keys allowed) or an array of exactly
// seven values in field order. A created value that is negative, fractional or missing, a
// duplicate key, a non-record element, text or a NUL after the array, an object root, or an empty
// file all count as zero entries for the whole file.
TEST(TranslationsTest, ReadingRules) {
  TempHome home;
  fs::path file = home.data() / "translations.json";
  std::string one = to_compact(item("a", "x", "tr"));
  struct Case {
    std::string text;
    std::size_t entries;
  } cases[] = {
      {"[" + one + "]", 1},
      {R"([["a","auto","tr","x","o","m",5]])", 1},
      {" \n[" + one + "]\n ", 1},
      {R"([{"id":"a","from":"auto","to":"tr","text":"x","out":"o","model":"m","created":5,"extra":1}])", 1},
      {R"([["a","auto","tr","x","o","m"]])", 0},
      {R"([["a","auto","tr","x","o","m",5,6]])", 0},
      {R"([{"id":"a","from":"auto","to":"tr","text":"x","out":"o","model":"m","created":-5}])", 0},
      {R"([{"id":"a","from":"auto","to":"tr","text":"x","out":"o","model":"m","created":5.5}])", 0},
      {R"([{"id":"a","from":"auto","to":"tr","text":"x","out":"o","model":"m"}])", 0},
      {R"([{"id":"a","id":"b","from":"auto","to":"tr","text":"x","out":"o","model":"m","created":5}])", 0},
      {"[" + one + ", 5]", 0},
      {"[" + one + "] x", 0},
      {"[" + one + "]" + std::string("\0garbage", 8), 0},
      {"{}", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    write_text(file, c.text);
    EXPECT_EQ(load_translations().size(), c.entries) << c.text;
  }
}

// The damaged file is answered as an empty list, and the next write moves it to the first free
// numbered name before writing the new list.
TEST(TranslationsTest, UnusableFileIsMovedAsideNotOverwritten) {
  TempHome home;
  fs::path file = home.data() / "translations.json";
  std::string damaged = "[" + to_compact(item("a", "x", "tr")) + ", {\"broken\": true}]";
  write_text(file, damaged);
  EXPECT_EQ(invoke("translations").payload, "[]");
  EXPECT_EQ(ids_of(add(item("b", "y", "tr"))), (std::vector<std::string>{"b"}));
  EXPECT_EQ(read_text(home.data() / "translations.unreadable.1.json"), damaged);
  // A second damaged file gets a name of its own.
  write_text(file, "garbage");
  EXPECT_TRUE(invoke("translation_delete", {{"id", "zzz"}}).ok);
  EXPECT_EQ(read_text(home.data() / "translations.unreadable.1.json"), damaged);
  EXPECT_EQ(read_text(home.data() / "translations.unreadable.2.json"), "garbage");
  EXPECT_EQ(read_text(file), "[]");
  // Clearing removes the history and the copies set aside; other files stay.
  write_text(home.data() / "translations.unreadable.notes.txt", "keep");
  // The clear command answers null, and clearing a history that no longer exists answers the same.
  EXPECT_EQ(invoke("translations_clear").payload, "null");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(home.data() / "translations.unreadable.1.json"));
  EXPECT_FALSE(fs::exists(home.data() / "translations.unreadable.2.json"));
  // Only the numbered .json copies are removed, not every file with the prefix.
  EXPECT_TRUE(fs::exists(home.data() / "translations.unreadable.notes.txt"));
  EXPECT_EQ(invoke("translations_clear").payload, "null");
}

TEST(TranslationsTest, FailuresAreSystemTexts) {
  TempHome home;
  fs::path file = home.data() / "translations.json";
  // A folder in the place of the file: it cannot be read, so it is moved aside, and the write goes through.
  fs::create_directories(file / "inner");
  // The folder is moved aside like any unreadable file, inner contents included, and the add then
  // writes a new file.
  EXPECT_TRUE(invoke("translation_add", {{"item", item("a", "x", "tr")}}).ok);
  EXPECT_TRUE(fs::is_directory(home.data() / "translations.unreadable.1.json" / "inner"));
  // Clearing a history that is a non-empty folder fails with the system's text.
  fs::remove(file);
  fs::create_directories(file / "inner");
  auto cleared = invoke("translations_clear");
  EXPECT_FALSE(cleared.ok);
  // A folder that is not empty in the file's place cannot be removed; the system's error text is
  // passed through unchanged.
  EXPECT_EQ(cleared.payload, "Is a directory (os error 21)");
  auto bad = invoke("translation_add", {{"item", {{"id", "a"}}}});
  // A record missing fields is refused with the name of the first missing field, before any file
  // is touched.
  EXPECT_EQ(bad.payload, "invalid args `item` for command `translation_add`: missing field `from`");
}

TEST(TranslationsTest, ConcurrentAddsAreAllKept) {
  TempHome home;
  std::vector<std::thread> threads;
  // 8 threads add 5 distinct ids each, and every text differs, so no add replaces another and all
  // 40 must remain.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 5; ++i) {
        std::string id = std::to_string(t) + "-" + std::to_string(i);
        // The record is built from JSON with read_record and added directly, not through the
        // command layer.
        ASSERT_TRUE(add_translation(*read_record<Translation>(item(id, id, "tr"))));
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(load_translations().size(), 40u);
}

}  // namespace
}  // namespace velmor

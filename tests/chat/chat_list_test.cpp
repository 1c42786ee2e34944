#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/utf8.h>

#include "chat/chat_list.hpp"
#include "chat/chat_store.hpp"
#include "chat/chat_text.hpp"
#include "chat/lowered_pattern.hpp"
#include "app/dispatcher.hpp"
#include "support/test_support.hpp"

namespace velmor {
namespace {

namespace fs = std::filesystem;

using testing::invoke;
using testing::TempHome;
using testing::write_text;

struct ChatFixture {
  std::string id;
  std::string title = "T";
  std::uint64_t updated = 1;
  bool pinned = false;
  std::vector<std::pair<std::string, std::string>> messages;  // role, content
};

Json make_chat(const ChatFixture& s) {
  Json messages = Json::array();
  int n = 0;
  for (const auto& [role, content] : s.messages)
    messages.push_back({{"id", "m" + std::to_string(n++)}, {"role", role}, {"content", content}});
  return {{"id", s.id}, {"title", s.title}, {"model", "mod"}, {"created", 0}, {"updated", s.updated},
          {"pinned", s.pinned}, {"messages", messages}};
}

void put(const fs::path& file, const ChatFixture& s) { write_text(file, to_pretty(make_chat(s))); }

std::vector<std::string> ids(const std::vector<ChatSummary>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.id);
  return out;
}

Json summaries_json(const std::vector<ChatSummary>& list) {
  Json out = Json::array();
  for (const auto& s : list) out.push_back(to_json_value(s));
  return out;
}

// Repeats a string n times.
std::string times(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ChatListTest, OnlyJsonFilesAreChats) {
  TempHome home;
  fs::path dir = home.data() / "chats";
  const char* names[] = {"a.json", "a..json", ".json", "a.JSON", "notes.txt", "a.3.tmp", "a.json.bak", "noext"};
  for (const char* name : names) put(dir / name, {.id = name});
  fs::create_directories(dir / "folder.json");
  auto listed = ids(list_chats());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"a..json", "a.json"}));
  auto found = ids(search_chats("t"));
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, listed);
}

TEST(ChatListTest, LinksAreNotChats) {
  // "Delete all" leaves links alone, so the list and the search must not show them: a deleted chat stays gone.
  TempHome home;
  fs::path dir = home.data() / "chats";
  fs::path elsewhere = home.root / "elsewhere";
  put(dir / "own.json", {.id = "own"});
  put(elsewhere / "outside.json", {.id = "outside"});
  fs::create_symlink(elsewhere / "outside.json", dir / "link.json");
  EXPECT_EQ(ids(list_chats()), (std::vector<std::string>{"own"}));
  EXPECT_EQ(ids(search_chats("t")), (std::vector<std::string>{"own"}));
  ASSERT_TRUE(invoke("chat_delete_all").ok);
  EXPECT_TRUE(list_chats().empty());
  EXPECT_TRUE(search_chats("t").empty());

  // A chats folder that is a link is where the user keeps the chats (on another disk, say): what is saved
  // through it is listed, found, read and deleted; a link among its entries still is no chat.
  fs::remove_all(dir);
  fs::path moved = home.root / "moved";
  fs::create_directories(moved);
  fs::create_symlink(moved, dir);
  fs::create_symlink(elsewhere / "outside.json", moved / "link.json");
  ASSERT_TRUE(invoke("chat_save", {{"chat", make_chat({.id = "saved"})}}).ok);
  EXPECT_EQ(ids(list_chats()), (std::vector<std::string>{"saved"}));
  EXPECT_EQ(ids(search_chats("t")), (std::vector<std::string>{"saved"}));
  EXPECT_NE(invoke("chat_get", {{"id", "saved"}}).payload, "null");
  EXPECT_EQ(invoke("chat_get", {{"id", "link"}}).payload, "null");
  ASSERT_TRUE(invoke("chat_delete_all").ok);
  EXPECT_TRUE(list_chats().empty());
  EXPECT_FALSE(fs::exists(moved / "saved.json"));
  EXPECT_TRUE(fs::is_symlink(moved / "link.json"));
  EXPECT_TRUE(fs::exists(elsewhere / "outside.json"));
}

TEST(ChatListTest, SummaryFieldsAndInnerIdentifier) {
  TempHome home;
  Json chat = make_chat({.id = "inner", .title = "Title", .updated = 7, .pinned = true,
                         .messages = {{"user", "q"}, {"assistant", "line1\nline2"}}});
  chat["folder"] = "Work";
  write_text(home.data() / "chats" / "outer.json", to_pretty(chat));
  put(home.data() / "chats" / "nofolder.json", {.id = "nofolder", .updated = 1});
  auto reply = invoke("chat_list");
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(reply.payload,
            R"([{"id":"inner","title":"Title","model":"mod","updated":7,"pinned":true,"preview":"line1\nline2","folder":"Work"},)"
            R"({"id":"nofolder","title":"T","model":"mod","updated":1,"pinned":false,"preview":"","folder":null}])");
}

TEST(ChatListTest, CacheFollowsChangesOfTheFiles) {
  TempHome home;
  fs::path dir = home.data() / "chats";
  put(dir / "a.json", {.id = "a", .title = "one", .updated = 1});
  put(dir / "b.json", {.id = "b", .title = "bee", .updated = 2});
  ASSERT_EQ(list_chats().size(), 2u);

  // Same size and the same modification time (as when two saves fall into one tick of the file system's
  // clock): told apart by the new inode of the atomic save.
  struct stat before {};
  ASSERT_EQ(::stat((dir / "a.json").c_str(), &before), 0);
  put(dir / "a.new", {.id = "a", .title = "two", .updated = 1});
  fs::rename(dir / "a.new", dir / "a.json");
  timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "a.json").c_str(), times, 0), 0);
  struct stat after {};
  ASSERT_EQ(::stat((dir / "a.json").c_str(), &after), 0);
  ASSERT_EQ(after.st_size, before.st_size);
  auto listed = list_chats();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1].title, "two");

  // A different size.
  put(dir / "a.json", {.id = "a", .title = "three!", .updated = 9});
  listed = list_chats();
  EXPECT_EQ(listed[0].title, "three!");

  // Broken text: left out of the answer, cache entry kept; the other chat is listed.
  write_text(dir / "a.json", "{not json");
  EXPECT_EQ(ids(list_chats()), (std::vector<std::string>{"b"}));
  EXPECT_TRUE(CHAT_SUMMARIES.copy().contains((dir / "a.json").native()));

  // Deleted: gone from the answer and from the cache.
  fs::remove(dir / "a.json");
  EXPECT_EQ(ids(list_chats()), (std::vector<std::string>{"b"}));
  EXPECT_FALSE(CHAT_SUMMARIES.copy().contains((dir / "a.json").native()));
}

// Many files, read on several threads: after changes, breakage, deletions and new files all at once, a listing
// through the cache answers what a listing with an empty cache does, and the cache holds exactly the listed
// paths and the broken files' old entries.
TEST(ChatListTest, ListingThroughTheCacheEqualsAFreshOne) {
  TempHome home;
  fs::path dir = home.data() / "chats";
  auto name = [&](int i) { return dir / ("c" + std::to_string(i) + ".json"); };
  for (int i = 0; i < 400; ++i)
    put(name(i), {.id = "c" + std::to_string(i), .title = "first", .updated = static_cast<std::uint64_t>(i), .messages = {{"assistant", "a"}}});
  ASSERT_EQ(list_chats().size(), 400u);
  for (int i = 0; i < 400; i += 7)
    put(name(i), {.id = "c" + std::to_string(i), .title = "changed", .updated = static_cast<std::uint64_t>(1000 - i),
                  .pinned = i % 2 == 0, .messages = {{"assistant", "new answer"}}});
  for (int i = 3; i < 400; i += 50) write_text(name(i), "{broken");
  for (int i = 5; i < 400; i += 40) fs::remove(name(i));
  for (int i = 400; i < 450; ++i) put(name(i), {.id = "c" + std::to_string(i), .updated = 5});

  auto through_cache = list_chats();
  auto cache = CHAT_SUMMARIES.copy();
  CHAT_SUMMARIES.with([](SummaryCache& c) { c.clear(); });
  auto fresh = list_chats();
  ASSERT_EQ(through_cache.size(), 450u - 8 - 10);
  EXPECT_EQ(to_compact(summaries_json(through_cache)), to_compact(summaries_json(fresh)));
  EXPECT_EQ(through_cache[0].title, "changed");
  EXPECT_EQ(cache.size(), through_cache.size() + 8);
  for (int i = 0; i < 450; ++i) EXPECT_EQ(cache.contains(name(i).native()), fs::exists(name(i))) << i;
}

TEST(ChatListTest, ListOrderPinnedFirstSearchOrderNewestFirst) {
  TempHome home;
  fs::path dir = home.data() / "chats";
  put(dir / "old-pinned.json", {.id = "old-pinned", .updated = 1, .pinned = true, .messages = {{"user", "word"}}});
  put(dir / "new.json", {.id = "new", .updated = 5, .messages = {{"user", "word"}}});
  put(dir / "mid.json", {.id = "mid", .updated = 3, .messages = {{"user", "word"}}});
  EXPECT_EQ(ids(list_chats()), (std::vector<std::string>{"old-pinned", "new", "mid"}));
  EXPECT_EQ(ids(search_chats("WORD")), (std::vector<std::string>{"new", "mid", "old-pinned"}));
  EXPECT_EQ(invoke("chat_search", {{"query", " \t\u3000"}}).payload, invoke("chat_list").payload);
}

TEST(ChatListTest, EqualKeysKeepFolderOrder) {
  TempHome home;
  fs::path dir = home.data() / "chats";
  // Enough files for the search to share them out between threads.
  for (int i = 0; i < 300; ++i)
    put(dir / ("c" + std::to_string(i) + ".json"), {.id = "c" + std::to_string(i), .updated = static_cast<std::uint64_t>(4 + i % 2)});
  // The folder's own order, as the system lists it.
  std::vector<std::string> folder_order;
  DIR* d = ::opendir(dir.c_str());
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.ends_with(".json")) folder_order.push_back(name.substr(0, name.size() - 5));
  }
  ::closedir(d);
  std::vector<std::string> expected;
  for (int parity : {1, 0})
    for (const auto& id : folder_order)
      if (std::stoi(id.substr(1)) % 2 == parity) expected.push_back(id);
  EXPECT_EQ(ids(list_chats()), expected);
  EXPECT_EQ(ids(search_chats("t")), expected);
}

TEST(ChatListTest, QueriesMatchAsFullLowerCasingDoes) {
  const std::string contents[] = {
      "Hello WORLD",
      "ÇALİŞ Hello",  // İ grows by one character when lower-cased
      "ΣΟΦΙΑ hello",
      "5 \u212A is a KELVIN",  // KELVIN SIGN lower-cases to "k"
      "straße HELLO ﬁle",  // ß and the ligature stay as they are
      "ǅ Dz HELLO",
      std::string(50, 'x') + "Я" + std::string(40, 'y') + " Hello",
      "ÇALIŞMALAR ve Çalışma",
      "ئۇيغۇرچە تېكىست، مرحبا بالعالم",
      "ΟΔΟΣ ΚΑΛΗ ΣΑΣ",  // final and other sigmas
      "\u212Bngstr\u00F6m \u2126",  // ANGSTROM SIGN and OHM SIGN lower-case to å and ω
      times("ab", 30) + "KELVIN kelvIn" + times("-", 17) + "HeLLO y hello",  // long enough to be read in blocks
  };
  const char* queries[] = {"hello", "k is", "kelvin", "i", "l", "dz", "y hello", "zzz", "çalış", "ış", "ar ve ç",
                           "ئۇيغۇر", "مرحبا", "بالعالم", "تېكىستى", "οδος", "ος κ", "σας", "ς", "σ", "ångström",
                           "ω", "li\u0307ş", "\u0307", "я"};
  for (const auto& content : contents) {
    Chat chat;
    Message m;
    m.id = "m";
    m.role = "user";
    m.content = content;
    chat.messages.push_back(m);
    for (const char* query : queries) {
      std::string lowered = lower_full(content);
      auto at = lowered.find(query);
      std::optional<std::string> expected;
      if (at != std::string::npos) expected = search_preview(content, count_chars(std::string_view(lowered).substr(0, at)));
      EXPECT_EQ(search_match(glance_of(chat), query), expected) << content << " / " << query;
    }
  }
}

TEST(ChatListTest, ListPreview) {
  auto chat_of = [](std::vector<std::pair<std::string, std::string>> messages) {
    Chat c;
    int n = 0;
    for (auto& [role, content] : messages) {
      Message m;
      m.id = std::to_string(n++);
      m.role = role;
      m.content = content;
      c.messages.push_back(m);
    }
    return c;
  };
  std::string long_text = times("\xD0\xAF", 200);  // 200 two-byte characters
  struct Case {
    const char* name;
    Chat chat;
    std::string preview;
  } cases[] = {
      {"first 80 characters", chat_of({{"assistant", long_text}}), times("\xD0\xAF", 80)},
      {"last assistant wins", chat_of({{"assistant", "early"}, {"user", "q"}, {"assistant", "late"}}), "late"},
      {"empty last assistant", chat_of({{"assistant", "early"}, {"assistant", ""}}), ""},
      {"only user messages", chat_of({{"user", "q"}}), ""},
      {"role compared exactly", chat_of({{"assistant", "a"}, {"Assistant", "b"}}), "a"},
      {"line breaks kept, no trim", chat_of({{"assistant", "  x\ny  "}}), "  x\ny  "},
  };
  for (const auto& c : cases) EXPECT_EQ(list_preview(glance_of(c.chat)), c.preview) << c.name;
}

TEST(ChatListTest, SearchPreviewWindow) {
  // Characters as numbered digits so the window is visible: char i is 'a' + i % 26.
  std::string text;
  for (int i = 0; i < 300; ++i) text += static_cast<char>('a' + i % 26);
  struct Case {
    std::size_t before;
    std::size_t from;
    std::size_t count;
  } cases[] = {{100, 70, 90}, {10, 0, 90}, {30, 0, 90}, {31, 1, 90}, {290, 260, 40}, {330, 300, 0}, {1000, 300, 0}};
  for (const auto& c : cases) EXPECT_EQ(search_preview(text, c.before), text.substr(c.from, c.count)) << c.before;
  EXPECT_EQ(search_preview("a\nb\r\nc", 0), "a b\r c");
  EXPECT_EQ(search_preview(times("\xC3\xA9", 200), 100), times("\xC3\xA9", 90));
}

TEST(ChatListTest, SearchMatchingRules) {
  TempHome home;
  fs::path dir = home.data() / "chats";
  Json with_extras = make_chat({.id = "extras", .updated = 1, .messages = {{"assistant", "plain"}}});
  with_extras["messages"][0]["reasoning"] = "hidden-word";
  with_extras["messages"][0]["error"] = "hidden-word";
  with_extras["messages"][0]["files"] = Json::array({{{"name", "hidden-word"}, {"text", "hidden-word"}}});
  with_extras["messages"][0]["alts"] = Json::array({{{"model", "m"}, {"content", "hidden-word"}}});
  write_text(dir / "extras.json", to_pretty(with_extras));
  put(dir / "title.json", {.id = "title", .title = "Holiday PLANS", .updated = 2, .messages = {{"user", "nothing"}}});
  put(dir / "mixed.json", {.id = "mixed", .updated = 3, .messages = {{"user", "first"}, {"assistant", "Our holiday Plans\nare set"}}});
  put(dir / "greek.json", {.id = "greek", .updated = 4, .messages = {{"user", "ΟΔΟΣ ΚΑΛΗ"}}});
  put(dir / "turkish.json", {.id = "turkish", .updated = 5, .messages = {{"user", "DİYARBAKIR ılık IŞIK"}}});

  EXPECT_TRUE(search_chats("hidden-word").empty());
  auto found = search_chats("  holiday plans ");
  ASSERT_EQ(ids(found), (std::vector<std::string>{"mixed", "title"}));
  EXPECT_EQ(found[0].preview, "Our holiday Plans are set");
  EXPECT_EQ(found[1].preview, "");
  // Final sigma: "ΟΔΟΣ" lower-cases to "οδος" both in the query and in the text.
  EXPECT_EQ(ids(search_chats("ΟΔΟΣ")), (std::vector<std::string>{"greek"}));
  EXPECT_EQ(ids(search_chats("οδος")), (std::vector<std::string>{"greek"}));
  // Root locale: "I" is "i", never the dotless "ı"; "İ" is "i" + combining dot.
  EXPECT_EQ(ids(search_chats("ışık")), (std::vector<std::string>{}));
  EXPECT_EQ(ids(search_chats("ılık")), (std::vector<std::string>{"turkish"}));
  EXPECT_EQ(ids(search_chats("isik")), (std::vector<std::string>{}));
  EXPECT_EQ(ids(search_chats("işik")), (std::vector<std::string>{"turkish"}));
  EXPECT_EQ(ids(search_chats("d\xC4\xB0yar")), (std::vector<std::string>{"turkish"}));
  EXPECT_EQ(ids(search_chats("di\xCC\x87yar")), (std::vector<std::string>{"turkish"}));
  EXPECT_EQ(ids(search_chats("diyar")), (std::vector<std::string>{}));
}

TEST(ChatListTest, ExpandingLowerCaseShiftsThePreviewAndNeverOverruns) {
  // 40 dotted capitals become 80 characters when lower-cased: the window starts later, by the difference.
  std::string content = times("\xC4\xB0", 40) + "xyz" + times("b", 100);
  Chat chat;
  Message m;
  m.id = "m";
  m.role = "user";
  m.content = content;
  chat.messages.push_back(m);
  auto preview = search_match(glance_of(chat), "xyz");
  ASSERT_TRUE(preview);
  EXPECT_EQ(*preview, times("b", 90));  // stored characters 50 to 139
  // The match lies past the end of the stored text in characters: empty preview, no fault.
  chat.messages[0].content = times("\xC4\xB0", 100) + "q";
  preview = search_match(glance_of(chat), "q");
  ASSERT_TRUE(preview);
  EXPECT_EQ(*preview, "");
}

TEST(ChatListTest, RawPrefilterNeverHidesAMatch) {
  struct Case {
    const char* raw;
    const char* query;
    bool may;
  } cases[] = {
      {R"({"c":"Hello World"})", "o w", true},
      {R"({"c":"Hello World"})", "xyz", false},
      {R"({"c":"\u0048ello"})", "hello", true},
      {"{\"c\":\"\xE2\x84\xAAilo\"}", "kilo", true},
      {"{\"c\":\"D\xC4\xB0YAR\"}", "yar", true},
      {R"({"c":"a\nb"})", "anb", false},
      {R"({"c":"a\u001bHello"})", "hello", true},  // a control character's escape hides nothing
      {R"({"c":"a\u001bHello"})", "xyz", false},
      {"{\"c\":\"\xC3\x87" "ALI\xC5\x9EMA\"}", "\xC3\xA7" "al\xC4\xB1\xC5\x9F", false},  // "ı" is not "I" lowered
      {"{\"c\":\"\xC3\x87" "ALI\xC5\x9EMA\"}", "\xC3\xA7" "ali\xC5\x9F", true},
      {R"({"c":"\u00c7ali\u015fma"})", "\xC3\xA7" "al\xC4\xB1\xC5\x9F", true},  // escapes are not looked into
      {"{\"c\":\"\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7 \"}", "\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7", true},
      {"{\"c\":\"\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8 \xD8\xA7\"}", "\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7", false},
      {"{\"c\":\"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3\"}", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82", true},  // final sigma
      {"{\"c\":\"D\xC4\xB0YAR\"}", "d\xC4\xB1y", true},  // U+0130 anywhere: no decision
  };
  for (const auto& c : cases) EXPECT_EQ(raw_may_match(c.raw, c.query), c.may) << c.raw << " / " << c.query;
  struct Applies {
    const char* query;
    bool applies;
  } applies[] = {{"hello world", true}, {"a/b", false}, {"a\"b", false}, {"a\\b", false}, {"a\nb", false}, {"\xC3\xA9", true}};
  for (const auto& a : applies) EXPECT_EQ(raw_prefilter_applies(a.query), a.applies) << a.query;

  // The prefilters rely on these facts of full lower-casing, checked for every character: only U+0130 and
  // U+212A lower-case to something holding ASCII; only U+0130 lower-cases to more than one character; and
  // the pattern of a character's lower-case form finds the character itself.
  std::vector<UChar32> lowering_to_ascii, lowering_to_several, missed;
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    char buffer[4];
    int32_t length = 0;
    U8_APPEND_UNSAFE(buffer, length, c);
    std::string_view text(buffer, static_cast<std::size_t>(length));
    std::string lowered = lower_full(text);
    if (c >= 0x80 && std::any_of(lowered.begin(), lowered.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; }))
      lowering_to_ascii.push_back(c);
    if (count_chars(lowered) != 1) lowering_to_several.push_back(c);
    else if (lowered != text && !LoweredPattern(lowered).may_occur_in(text)) missed.push_back(c);
  }
  EXPECT_EQ(lowering_to_ascii, (std::vector<UChar32>{0x130, 0x212A}));
  EXPECT_EQ(lowering_to_several, (std::vector<UChar32>{0x130}));
  EXPECT_EQ(missed, (std::vector<UChar32>{}));
  // The one choice made from context: a capital sigma at the end of a word becomes the final sigma.
  EXPECT_EQ(lower_full("\xCE\x91\xCE\xA3 \xCE\xA3\xCE\x91"), "\xCE\xB1\xCF\x82 \xCF\x83\xCE\xB1");
  EXPECT_TRUE(LoweredPattern("\xCE\xB1\xCF\x82 \xCF\x83\xCE\xB1").may_occur_in("\xCE\x91\xCE\xA3 \xCE\xA3\xCE\x91"));
}

TEST(ChatListTest, SearchFindsTextWrittenWithEscapes) {
  TempHome home;
  fs::path dir = home.data() / "chats";
  write_text(dir / "esc.json",
             R"({"id":"esc","title":"t","model":"m","created":0,"updated":1,"messages":[{"id":"m","role":"user","content":"\u0048ELLO there"}]})");
  write_text(dir / "kelvin.json",
             "{\"id\":\"kelvin\",\"title\":\"t\",\"model\":\"m\",\"created\":0,\"updated\":2,\"messages\":[{\"id\":\"m\",\"role\":\"user\",\"content\":\"5 \xE2\x84\xAA" "ELVIN\"}]}");
  write_text(dir / "arabic.json",
             R"({"id":"arabic","title":"t","model":"m","created":0,"updated":3,"messages":[{"id":"m","role":"user","content":"\u0645\u0631\u062d\u0628\u0627 \u001b"}]})");
  EXPECT_EQ(ids(search_chats("hello")), (std::vector<std::string>{"esc"}));
  EXPECT_EQ(ids(search_chats("kelvin")), (std::vector<std::string>{"kelvin"}));
  EXPECT_EQ(ids(search_chats("\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7")), (std::vector<std::string>{"arabic"}));
}

}  // namespace
}  // namespace velmor

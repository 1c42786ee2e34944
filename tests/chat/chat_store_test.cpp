#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "base/folders.hpp"
#include "chat/chat_keep.hpp"
#include "chat/chat_store.hpp"
#include "app/dispatcher.hpp"
#include "support/test_support.hpp"

namespace velmor {
namespace {

namespace fs = std::filesystem;

using testing::invoke;
using testing::pin_file;
using testing::read_text;
using testing::TempHome;
using testing::write_text;

Json chat_json(const std::string& id, const std::string& title = "T", std::uint64_t updated = 1) {
  return Json{{"id", id}, {"title", title}, {"model", "m"}, {"created", 1}, {"updated", updated}, {"messages", Json::array()}};
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) names.insert(entry.path().filename().string());
  return names;
}

TEST(ChatStoreTest, IdentifierRule) {
  TempHome home;
  struct Case {
    std::string id;
    bool valid;
  } cases[] = {
      {std::string(64, 'a'), true},
      {"0123-abc-XYZ", true},
      {"a", true},
      {std::string(65, 'a'), false},
      {"", false},
      {"a_b", false},
      {"a.b", false},
      {"../x", false},
      {"a/b", false},
      {"a\\b", false},
      {"a b", false},
      {"\xC3\xA9", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_chat_id(c.id), c.valid) << c.id;
    auto saved = invoke("chat_save", {{"chat", chat_json(c.id)}});
    if (c.valid) {
      EXPECT_TRUE(saved.ok) << c.id << ": " << saved.payload;
      EXPECT_TRUE(fs::exists(home.data() / "chats" / (c.id + ".json")));
    } else {
      EXPECT_FALSE(saved.ok) << c.id;
      EXPECT_EQ(saved.payload, "E_ID");
      auto deleted = invoke("chat_delete", {{"id", c.id}});
      EXPECT_EQ(deleted.payload, "E_ID");
      EXPECT_EQ(invoke("chat_get", {{"id", c.id}}).payload, "null");
    }
  }
  // Only the valid ones were written, and nothing escaped the folder.
  EXPECT_EQ(names_in(home.data() / "chats").size(), 3u);
  EXPECT_EQ(names_in(home.data()), (std::set<std::string>{"chats"}));
}

TEST(ChatStoreTest, InvalidIdentifierDoesNotCreateTheFolder) {
  TempHome home;
  EXPECT_EQ(invoke("chat_get", {{"id", "a.b"}}).payload, "null");
  EXPECT_FALSE(fs::exists(home.data() / "chats"));
}

TEST(ChatStoreTest, SaveWritesFileFormAndGetAnswersReplyForm) {
  TempHome home;
  Json chat = chat_json("abc", "First");
  chat["unknown"] = 5;
  chat["messages"].push_back({{"id", "m1"}, {"role", "user"}, {"content", "hi"}, {"junk", true}});
  ASSERT_TRUE(invoke("chat_save", {{"chat", chat}}).ok);
  chat["title"] = "Second";
  auto saved = invoke("chat_save", {{"chat", chat}});
  ASSERT_TRUE(saved.ok);
  EXPECT_EQ(saved.payload, "null");
  EXPECT_EQ(names_in(home.data() / "chats"), (std::set<std::string>{"abc.json"}));
  std::string file = read_text(home.data() / "chats" / "abc.json");
  EXPECT_EQ(file.substr(0, 36), "{\n  \"id\": \"abc\",\n  \"title\": \"Second\"");
  EXPECT_EQ(file.back(), '}');
  auto got = invoke("chat_get", {{"id", "abc"}});
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.payload,
            R"({"id":"abc","title":"Second","model":"m","created":1,"updated":1,"pinned":false,"systemPrompt":null,)"
            R"("messages":[{"id":"m1","role":"user","content":"hi"}]})");
}

TEST(ChatStoreTest, GetAnswersNullForMissingOrBrokenFiles) {
  TempHome home;
  fs::path dir = home.data() / "chats";
  ASSERT_TRUE(invoke("chat_save", {{"chat", chat_json("ok")}}).ok);
  write_text(dir / "stray.json", read_text(dir / "ok.json") + "x");
  write_text(dir / "half.json", "{\"id\":");
  EXPECT_EQ(invoke("chat_get", {{"id", "missing"}}).payload, "null");
  EXPECT_EQ(invoke("chat_get", {{"id", "stray"}}).payload, "null");
  EXPECT_EQ(invoke("chat_get", {{"id", "half"}}).payload, "null");
  EXPECT_NE(invoke("chat_get", {{"id", "ok"}}).payload, "null");
}

// `last` answers a large chat with its newest messages only and `earlier` counting those left out, after the
// side file of an answer being kept is folded in; a small chat is answered whole.
TEST(ChatStoreTest, GetWithLastAnswersTheNewestMessages) {
  TempHome home;
  auto chat_with = [](const std::string& id, int count, std::size_t size) {
    Json chat = chat_json(id, "Long", 7);
    for (int i = 1; i <= count; ++i)
      chat["messages"].push_back(
          {{"id", "m" + std::to_string(i)}, {"role", i % 2 ? "user" : "assistant"}, {"content", std::string(size, 'x')}});
    return chat;
  };
  ASSERT_TRUE(invoke("chat_save", {{"chat", chat_with("five", 5, 200'000)}}).ok);
  ASSERT_TRUE(invoke("chat_save", {{"chat", chat_with("kept", 3, 200'000)}}).ok);
  ASSERT_TRUE(invoke("chat_save", {{"chat", chat_with("small", 5, 1'000)}}).ok);
  Message answer;
  answer.id = "m4";
  answer.role = "assistant";
  answer.content = "kept";
  ASSERT_TRUE(keep_answer("kept", next_arrival(), KeptTurn{.req = "r", .after = "m3", .updated = 9, .answer = answer}));
  struct Case {
    const char* id;
    Json last;
    std::vector<std::string> messages;
    std::uint64_t earlier;  // 0: no `earlier` in the answer
  } cases[] = {
      {"five", 9, {"m1", "m2", "m3", "m4", "m5"}, 0},
      {"five", 5, {"m1", "m2", "m3", "m4", "m5"}, 0},
      {"five", 2, {"m4", "m5"}, 3},
      {"five", nullptr, {"m1", "m2", "m3", "m4", "m5"}, 0},
      {"kept", 2, {"m3", "m4"}, 2},
      {"small", 2, {"m1", "m2", "m3", "m4", "m5"}, 0},
  };
  for (const auto& c : cases) {
    std::string name = std::string(c.id) + " last " + c.last.dump();
    auto got = invoke("chat_get", {{"id", c.id}, {"last", c.last}});
    ASSERT_TRUE(got.ok) << name << ": " << got.payload;
    Json reply = got.json();
    std::vector<std::string> ids;
    for (const auto& m : reply["messages"]) ids.push_back(m["id"]);
    EXPECT_EQ(ids, c.messages) << name;
    EXPECT_EQ(reply.contains("earlier"), c.earlier > 0) << name;
    EXPECT_EQ(reply.value("earlier", std::uint64_t{0}), c.earlier) << name;
    // Everything else is the whole chat's answer.
    Json whole = invoke("chat_get", {{"id", c.id}}).json();
    reply.erase("earlier");
    reply.erase("messages");
    whole.erase("messages");
    EXPECT_EQ(reply, whole) << name;
  }
  // The kept answer's stamp is above the chat file's `updated`, and the reply holds it.
  EXPECT_GT(invoke("chat_get", {{"id", "kept"}}).json()["updated"].get<std::uint64_t>(), 7u);
  EXPECT_EQ(invoke("chat_get", {{"id", "missing"}, {"last", 2}}).payload, "null");
  EXPECT_FALSE(invoke("chat_get", {{"id", "five"}, {"last", -1}}).ok);
}

TEST(ChatStoreTest, ArgumentErrorsAreTheDispatchersTexts) {
  TempHome home;
  auto missing = invoke("chat_save", Json::object());
  EXPECT_EQ(missing.payload, "invalid args `chat` for command `chat_save`: command chat_save missing required key chat");
  auto bad = invoke("chat_save", {{"chat", Json::array({"c", "t"})}});
  EXPECT_EQ(bad.payload,
            "invalid args `chat` for command `chat_save`: invalid length 2, expected struct Chat with 9 elements");
  EXPECT_FALSE(fs::exists(home.data() / "chats"));
}

TEST(ChatStoreTest, SaveFailuresKeepTheOldFile) {
  TempHome home;
  fs::path dir = home.data() / "chats";
  // A folder in the place of the chat file: the final move fails and the temporary file goes.
  fs::create_directories(dir / "blocked.json");
  auto moved = invoke("chat_save", {{"chat", chat_json("blocked")}});
  EXPECT_FALSE(moved.ok);
  EXPECT_EQ(moved.payload, "E_WRITE|" + system_error_text(EISDIR));
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"blocked.json"}));
}

TEST(ChatStoreTest, ASaveOnAFullDiskSaysSoAndKeepsTheOldFile) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  TempHome home;
  fs::path dir = home.data() / "chats";
  ASSERT_TRUE(invoke("chat_save", {{"chat", chat_json("abc", "Before")}}).ok);
  const std::string before = read_text(dir / "abc.json");
  // The save's temporary file is a link to /dev/full, where every write fails with ENOSPC.
  fs::create_symlink("/dev/full", dir / ("abc." + std::to_string(TMP_COUNTER.load()) + ".tmp"));
  auto saved = invoke("chat_save", {{"chat", chat_json("abc", "After", 2)}});
  EXPECT_FALSE(saved.ok);
  EXPECT_EQ(saved.payload, "E_WRITE|disk full|No space left on device (os error 28)");
  EXPECT_EQ(read_text(dir / "abc.json"), before);
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"abc.json"}));
  // Nothing was applied: the same save goes through once there is room.
  EXPECT_TRUE(invoke("chat_save", {{"chat", chat_json("abc", "After", 2)}}).ok);
  EXPECT_NE(read_text(dir / "abc.json").find("After"), std::string::npos);
}

TEST(ChatStoreTest, SaveFailsWhenTheChatsFolderCannotBeMade) {
  TempHome home;
  write_text(home.data() / "chats", "a file, not a folder");
  auto saved = invoke("chat_save", {{"chat", chat_json("abc")}});
  EXPECT_FALSE(saved.ok);
  EXPECT_EQ(saved.payload, "E_WRITE|" + system_error_text(ENOTDIR));
}

TEST(ChatStoreTest, DeleteOneChat) {
  TempHome home;
  fs::path dir = home.data() / "chats";
  ASSERT_TRUE(invoke("chat_save", {{"chat", chat_json("abc")}}).ok);
  EXPECT_EQ(invoke("chat_delete", {{"id", "abc"}}).payload, "null");
  EXPECT_FALSE(fs::exists(dir / "abc.json"));
  auto again = invoke("chat_delete", {{"id", "abc"}});
  EXPECT_TRUE(again.ok);
  fs::create_directories(dir / "folder.json");
  auto refused = invoke("chat_delete", {{"id", "folder"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.payload, "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(dir / "folder.json"));
  // A link named like a chat is no chat, as for "delete all": it stays, and so does what it leads to.
  write_text(home.root / "outside.json", "keep");
  fs::create_symlink(home.root / "outside.json", dir / "link.json");
  fs::create_symlink(home.root / "gone.json", dir / "dangling.json");
  EXPECT_EQ(invoke("chat_delete", {{"id", "link"}}).payload, "null");
  EXPECT_EQ(invoke("chat_delete", {{"id", "dangling"}}).payload, "null");
  EXPECT_TRUE(fs::is_symlink(dir / "link.json"));
  EXPECT_TRUE(fs::is_symlink(dir / "dangling.json"));
  EXPECT_EQ(read_text(home.root / "outside.json"), "keep");

  // Only a missing file is already deleted; a chats folder that is no folder is a failure to report.
  fs::remove_all(dir);
  write_text(dir, "a file, not a folder");
  auto unreachable = invoke("chat_delete", {{"id", "abc"}});
  EXPECT_FALSE(unreachable.ok);
  EXPECT_EQ(unreachable.payload, "Not a directory (os error 20)");
}

// "Delete all" removes what the list shows and the temporary files of the store's writes, nothing else.
TEST(ChatStoreTest, DeleteAllRemovesListedChatsAndTemporaryFilesOnly) {
  TempHome home;
  fs::path dir = home.data() / "chats";
  fs::path elsewhere = home.root / "elsewhere";
  write_text(elsewhere / "outside.json", chat_json("outside").dump());
  const std::string CHAT = chat_json("inner").dump();
  struct Case {
    const char* name;
    std::string content;
    bool deleted;
  } cases[] = {
      {"a.json", CHAT, true},
      {"b..json", CHAT, true},  // the list reads it, whatever its name's identifier
      {"abc.3.tmp", "x", true},
      {"chat-named.json", "x", false},  // a chat-named file that is not a chat
      {"settings.json", "{\"theme\": \"dark\"}", false},
      {"half.json", CHAT.substr(0, CHAT.size() / 2), false},
      {"abc.JSON", CHAT, false},
      {".json", CHAT, false},
      {"x.json.bak", CHAT, false},
      {"noext", "x", false},
      {"t.txt", "x", false},
      {"c.x.tmp", "x", false},
      {"d.tmp", "x", false},
      {"e.1.2.tmp", "x", false},
  };
  std::set<std::string> kept;
  for (const auto& c : cases) {
    write_text(dir / c.name, c.content);
    if (!c.deleted) kept.insert(c.name);
  }
  // Named like chats, but a folder, a link and a FIFO are not chat files.
  fs::create_directories(dir / "sub.json");
  fs::create_symlink(elsewhere / "outside.json", dir / "link.json");
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  kept.insert({"sub.json", "link.json", "fifo.json"});
  EXPECT_EQ(invoke("chat_list").json().size(), 2u);

  EXPECT_EQ(invoke("chat_delete_all").payload, "null");
  EXPECT_EQ(names_in(dir), kept);
  EXPECT_EQ(invoke("chat_list").payload, "[]");
  EXPECT_EQ(read_text(elsewhere / "outside.json"), chat_json("outside").dump());
}

// The folder may be the user's own, on another disk beside other files: only its chats go.
TEST(ChatStoreTest, DeleteAllFollowsALinkedChatsFolder) {
  TempHome home;
  fs::path elsewhere = home.root / "elsewhere";
  write_text(elsewhere / "a.json", "x");
  write_text(elsewhere / "settings.json", "{\"theme\": \"dark\"}");
  write_text(elsewhere / "notes-2024.json", "[\"notes\"]");
  write_text(elsewhere / "keep.txt", "keep");
  fs::create_directories(home.data());
  fs::create_symlink(elsewhere, home.data() / "chats");
  ASSERT_TRUE(invoke("chat_save", {{"chat", chat_json("saved")}}).ok);
  EXPECT_EQ(invoke("chat_delete_all").payload, "null");
  EXPECT_EQ(names_in(elsewhere), (std::set<std::string>{"a.json", "settings.json", "notes-2024.json", "keep.txt"}));
  EXPECT_EQ(read_text(elsewhere / "a.json"), "x");
  EXPECT_TRUE(fs::is_symlink(home.data() / "chats"));
}

TEST(ChatStoreTest, DeleteAllReportsFailures) {
  TempHome home;
  fs::path dir = home.data() / "chats";
  ASSERT_TRUE(invoke("chat_save", {{"chat", chat_json("pinned")}}).ok);
  if (!pin_file(dir / "pinned.json", true)) GTEST_SKIP() << "cannot make a file undeletable here";
  auto result = invoke("chat_delete_all");
  pin_file(dir / "pinned.json", false);
  EXPECT_FALSE(result.ok);
  EXPECT_NE(result.payload.find("(os error "), std::string::npos) << result.payload;
  EXPECT_TRUE(fs::exists(dir / "pinned.json"));

  // A chats folder that cannot be listed is a failure too, not an empty folder.
  fs::remove_all(dir);
  write_text(dir, "a file, not a folder");
  auto unlisted = invoke("chat_delete_all");
  EXPECT_FALSE(unlisted.ok);
  EXPECT_EQ(unlisted.payload, "Not a directory (os error 20)");
}

TEST(ChatStoreTest, DeleteAllOnMissingFolderCreatesIt) {
  TempHome home;
  EXPECT_EQ(invoke("chat_delete_all").payload, "null");
  EXPECT_TRUE(fs::is_directory(home.data() / "chats"));
}

Chat titled(const std::string& id, const std::string& title) {
  Chat c;
  c.id = id;
  c.title = title;
  return c;
}

// Changes are applied in arrival order whatever order their work starts in.
TEST(ChatStoreTest, ChangesApplyInArrivalOrder) {
  TempHome home;
  auto title_on_disk = [&](const std::string& id) -> std::optional<std::string> {
    auto chat = read_chat(id);
    if (!chat) return std::nullopt;
    return chat->title;
  };
  // Arrival numbers taken in order; the changes are then applied out of that order.
  std::uint64_t n[15];
  for (auto& number : n) number = next_arrival();
  // A newer save landed first: the older one that starts late is dropped.
  ASSERT_TRUE(save_chat(titled("a", "newer"), n[1]));
  ASSERT_TRUE(save_chat(titled("a", "older"), n[0]));
  EXPECT_EQ(title_on_disk("a"), "newer");
  // A save that arrived before a delete does not bring the chat back; one after it writes.
  ASSERT_TRUE(delete_chat("a", n[3]));
  ASSERT_TRUE(save_chat(titled("a", "before delete"), n[2]));
  EXPECT_EQ(title_on_disk("a"), std::nullopt);
  ASSERT_TRUE(save_chat(titled("a", "after delete"), n[4]));
  EXPECT_EQ(title_on_disk("a"), "after delete");
  // The same for deleting everything, for chats never seen before too.
  ASSERT_TRUE(delete_all_chats(n[7]));
  ASSERT_TRUE(save_chat(titled("a", "late"), n[5]));
  ASSERT_TRUE(save_chat(titled("b", "late"), n[6]));
  EXPECT_EQ(title_on_disk("a"), std::nullopt);
  EXPECT_EQ(title_on_disk("b"), std::nullopt);
  ASSERT_TRUE(save_chat(titled("b", "fresh"), n[8]));
  EXPECT_EQ(title_on_disk("b"), "fresh");
  // A failed newer save does not hide an older one that arrives at the disk later.
  fs::create_directories(home.data() / "chats" / "c.json");
  EXPECT_FALSE(save_chat(titled("c", "fails"), n[10]));
  fs::remove(home.data() / "chats" / "c.json");
  ASSERT_TRUE(save_chat(titled("c", "older but written"), n[9]));
  EXPECT_EQ(title_on_disk("c"), "older but written");
  // A delete of all that starts after a save which arrived later leaves that chat as the save wrote it, and
  // the chat's order holds on: an older save that comes later still is dropped.
  ASSERT_TRUE(save_chat(titled("d", "before delete all"), n[11]));
  ASSERT_TRUE(save_chat(titled("e", "newer"), n[14]));
  ASSERT_TRUE(delete_all_chats(n[12]));
  EXPECT_EQ(title_on_disk("d"), std::nullopt);
  EXPECT_EQ(title_on_disk("e"), "newer");
  ASSERT_TRUE(save_chat(titled("e", "older"), n[13]));
  EXPECT_EQ(title_on_disk("e"), "newer");
}

// Through the dispatcher, as the interface sends them: saves and deletes issued back to back run on the task
// pool, and the chat ends as if they had been applied one by one in the order sent.
TEST(ChatStoreTest, SavesAndDeletesThroughTheDispatcherKeepTheirOrder) {
  TempHome home;
  struct Step {
    const char* command;
    std::string title;  // of a save
  };
  auto saves = [](int count) {
    std::vector<Step> steps;
    for (int i = 1; i <= count; ++i) steps.push_back({"chat_save", "v" + std::to_string(i)});
    return steps;
  };
  auto then = [](std::vector<Step> steps, std::vector<Step> more) {
    steps.insert(steps.end(), more.begin(), more.end());
    return steps;
  };
  const Step DELETE{"chat_delete", ""};
  const Step DELETE_ALL{"chat_delete_all", ""};
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::optional<std::string> title;  // of the chat at the end; none when it is gone
  } cases[] = {
      {"a burst of saves", saves(12), "v12"},
      {"saves, then a delete", then(saves(12), {DELETE}), std::nullopt},
      {"saves, then a delete of all", then(saves(12), {DELETE_ALL}), std::nullopt},
      {"a delete, then a save", {DELETE, {"chat_save", "after"}}, "after"},
      {"a delete of all, then a save", {DELETE_ALL, {"chat_save", "after"}}, "after"},
      {"save, delete, save", {{"chat_save", "first"}, DELETE, {"chat_save", "second"}}, "second"},
      {"save, delete of all, save", {{"chat_save", "first"}, DELETE_ALL, {"chat_save", "second"}}, "second"},
  };
  for (const auto& c : cases) {
    for (int round = 0; round < 10; ++round) {
      ASSERT_TRUE(delete_all_chats(next_arrival()));
      std::mutex lock;
      std::condition_variable done;
      std::size_t answered = 0;
      std::vector<std::string> failures;
      auto count = [&](bool ok, const std::string& payload) {
        std::lock_guard guard(lock);
        if (!ok) failures.push_back(payload);
        ++answered;
        done.notify_all();
      };
      int updated = 0;
      for (const auto& step : c.steps) {
        Json args = Json::object();
        if (step.command == std::string("chat_save")) args = {{"chat", chat_json("burst", step.title, ++updated)}};
        if (step.command == std::string("chat_delete")) args = {{"id", "burst"}};
        ASSERT_TRUE(invoke_handler(step.command, args, count));
      }
      std::unique_lock guard(lock);
      ASSERT_TRUE(done.wait_for(guard, std::chrono::seconds(60), [&] { return answered == c.steps.size(); }))
          << c.name << ": waited for every call to answer";
      EXPECT_TRUE(failures.empty()) << c.name << ": " << failures.front();
      guard.unlock();
      auto chat = read_chat("burst");
      EXPECT_EQ(chat ? std::optional(chat->title) : std::nullopt, c.title) << c.name << ", round " << round;
    }
  }
}

// A slow disk must not hold up the window: deletes answer from the task pool, not from the calling thread.
TEST(ChatStoreTest, DeletesRunOffTheCallingThread) {
  TempHome home;
  for (const char* command : {"chat_delete", "chat_delete_all"}) {
    auto answered_on = std::make_shared<std::promise<std::thread::id>>();
    auto future = answered_on->get_future();
    ASSERT_TRUE(invoke_handler(command, {{"id", "abc"}}, [answered_on](bool, const std::string&) {
      answered_on->set_value(std::this_thread::get_id());
    }));
    ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready) << command << " did not answer";
    EXPECT_NE(future.get(), std::this_thread::get_id()) << command;
  }
}

}  // namespace
}  // namespace velmor

#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/dispatcher.hpp"
#include "base/folders.hpp"
#include "chat/chat_fit.hpp"
#include "chat/chat_keep.hpp"
#include "chat/chat_pictures.hpp"
#include "chat/chat_store.hpp"
#include "support/test_support.hpp"

namespace velmor {
namespace {

namespace fs = std::filesystem;

using testing::invoke;
using testing::read_text;
using testing::TempHome;
using testing::write_text;

const std::string PNG = "data:image/png;base64,iVBORw0KGgo=";  // the PNG signature
const std::string PNG_BYTES = "\x89PNG\r\n\x1a\n";
// A photograph's size: the index must find it by its place, not by reading the whole chat again.
const std::string BIG_JPEG = "data:image/jpeg;base64,/9j/" + std::string(400'000, 'A');

Json picture_message_json(const std::string& id, const std::string& role, Json images = Json::array()) {
  Json m{{"id", id}, {"role", role}, {"content", "text of " + id}};
  if (!images.empty()) m["images"] = std::move(images);
  return m;
}

Json picture_chat_json(const std::string& id, Json messages) {
  return Json{{"id", id}, {"title", "T"}, {"model", "m"}, {"created", 1}, {"updated", 1}, {"messages", std::move(messages)}};
}

// Odd characters in a message id travel percent-encoded, a "/" among them.
const std::string ODD_ID = "m/1 ?#%\xC3\xBC";

Json picture_chat() {
  return picture_chat_json("c1", Json::array({picture_message_json("u1", "user", Json::array({PNG, BIG_JPEG})),
                                      picture_message_json("a1", "assistant"),
                                      picture_message_json(ODD_ID, "user", Json::array({BIG_JPEG, PNG}))}));
}

std::vector<std::string> urls_of(const std::vector<SentPicture>& pictures) {
  std::vector<std::string> out;
  for (const auto& p : pictures) out.push_back(p.text().value_or("unread"));
  return out;
}

std::string path_of(const std::string& address) {
  EXPECT_TRUE(address.starts_with(PICTURE_URI_PREFIX)) << address;
  return address.substr(std::string_view("velmor://app").size());
}

TEST(PictureAddressTest, PathsAndTheirParts) {
  EXPECT_EQ(picture_address("c1", ODD_ID, 3), "velmor://app/pictures/c1/m%2F1%20%3F%23%25%C3%BC/3");
  auto parsed = parse_picture_address(picture_address("c-1", ODD_ID, 12));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->chat, "c-1");
  EXPECT_EQ(parsed->message, ODD_ID);
  EXPECT_EQ(parsed->index, 12u);
  EXPECT_TRUE(parse_picture_path("/pictures/c1/a%2fb/0"));
  // Nothing that is not a stored chat's picture address is read: no other file of the data folder either.
  for (const char* bad : {"/pictures/c1/m1", "/pictures/c1/m1/", "/pictures/c1/m1/01", "/pictures/c1/m1/x",
                          "/pictures/c1/m1/-1", "/pictures/c1//0", "/pictures//m1/0", "/pictures/c1/m%zz/0",
                          "/pictures/c1/m%2/0", "/pictures/../settings/0", "/pictures/%2E%2E/m1/0",
                          "/pictures/c%2F..%2Fx/m1/0", "/pictures/a.b/m1/0", "/pictures/c1/m1/99999999999999999999",
                          "/assets/c1/m1/0"})
    EXPECT_FALSE(parse_picture_path(bad)) << bad;
  EXPECT_FALSE(parse_picture_address("velmor://other/pictures/c1/m1/0"));
}

TEST(PictureAddressTest, ChatGetAnswersAddressesThatServeThePictures) {
  TempHome home;
  // Stored before this run: where its pictures lie is not known yet.
  fs::create_directories(home.data() / "chats");
  write_text(home.data() / "chats" / "c1.json", to_pretty(picture_chat()));
  const std::string file_before = read_text(home.data() / "chats" / "c1.json");
  const std::size_t builds = picture_index_builds_for_tests();

  Json got = invoke("chat_get", {{"id", "c1"}}).json();
  ASSERT_EQ(got["messages"].size(), 3u);
  EXPECT_EQ(got["messages"][0]["images"],
            Json::array({"velmor://app/pictures/c1/u1/0", "velmor://app/pictures/c1/u1/1"}));
  EXPECT_FALSE(got["messages"][1].contains("images"));
  const Json odd = got["messages"][2]["images"];
  ASSERT_EQ(odd.size(), 2u);

  auto png = serve_picture(path_of(got["messages"][0]["images"][0]));
  ASSERT_TRUE(png) << png.error();
  EXPECT_EQ(png->mime, "image/png");
  EXPECT_EQ(png->bytes, PNG_BYTES);
  for (const auto& address : {got["messages"][0]["images"][1], odd[0]}) {
    auto jpeg = serve_picture(path_of(address));
    ASSERT_TRUE(jpeg) << address;
    EXPECT_EQ(jpeg->mime, "image/jpeg");
    EXPECT_EQ(jpeg->bytes.size(), 300'003u);
    EXPECT_EQ(jpeg->bytes.substr(0, 3), "\xFF\xD8\xFF");
  }
  EXPECT_EQ(serve_picture(path_of(odd[1]))->bytes, PNG_BYTES);
  // Four pictures, one read of the chat; its file keeps the pictures themselves.
  EXPECT_EQ(picture_index_builds_for_tests(), builds + 1);
  EXPECT_EQ(read_text(home.data() / "chats" / "c1.json"), file_before);

  struct Case {
    const char* path;
    const char* error;
  } absent[] = {
      {"/pictures/c1/u1/2", "E_NOT_FOUND"},    // past the message's pictures
      {"/pictures/c1/a1/0", "E_NOT_FOUND"},    // a message without pictures
      {"/pictures/c1/zz/0", "E_NOT_FOUND"},    // no such message
      {"/pictures/c2/u1/0", "E_NOT_FOUND"},    // no such chat
      {"/pictures/c1/u1/x", "E_NOT_FOUND"},    // not an address
  };
  for (const auto& c : absent) {
    auto served = serve_picture(c.path);
    ASSERT_FALSE(served) << c.path;
    EXPECT_EQ(served.error(), c.error) << c.path;
  }
}

TEST(PictureAddressTest, AChangedFileIsReadAgain) {
  TempHome home;
  ASSERT_TRUE(invoke("chat_save", {{"chat", picture_chat()}}).ok);
  ASSERT_EQ(serve_picture("/pictures/c1/u1/0")->bytes, PNG_BYTES);
  // The same ids now hold other pictures, in a file of another form: a picture with an escape in its string,
  // and a type that is no picture to draw.
  write_text(home.data() / "chats" / "c1.json",
             R"({"id":"c1","title":"T","model":"m","created":1,"updated":2,"messages":[)"
             R"({"id":"u1","role":"user","content":"x","images":["data:image\/jpeg;base64,\/9j\/","data:image/svg+xml;base64,PHN2Zz4="]}]})");
  auto jpeg = serve_picture("/pictures/c1/u1/0");
  ASSERT_TRUE(jpeg) << jpeg.error();
  EXPECT_EQ(jpeg->mime, "image/jpeg");
  EXPECT_EQ(jpeg->bytes, "\xFF\xD8\xFF");
  EXPECT_EQ(serve_picture("/pictures/c1/u1/1").error(), "E_PICTURE");
  EXPECT_EQ(serve_picture("/pictures/c1/m%2F1%20%3F%23%25%C3%BC/0").error(), "E_NOT_FOUND");
  EXPECT_EQ(invoke("chat_get", {{"id", "c1"}}).json()["messages"][0]["images"].size(), 2u);

  // A picture whose string is no JSON string makes the whole file no chat, read without its pictures or not.
  write_text(home.data() / "chats" / "c1.json",
             R"({"id":"c1","title":"T","model":"m","created":1,"updated":3,"messages":[)"
             R"({"id":"u1","role":"user","content":"x","images":["data:image/jpeg;base64,\x"]}]})");
  EXPECT_EQ(invoke("chat_get", {{"id", "c1"}}).payload, "null");
  EXPECT_FALSE(serve_picture("/pictures/c1/u1/0"));
}

TEST(PictureAddressTest, OnlyTheStoresChatFilesAreRead) {
  TempHome home;
  ASSERT_TRUE(invoke("chat_save", {{"chat", picture_chat()}}).ok);
  // A chat file elsewhere in the data folder, and a link to it among the chats: neither is served.
  const fs::path outside = home.data() / "outside.json";
  write_text(outside, picture_chat().dump());
  fs::create_symlink(outside, home.data() / "chats" / "link.json");
  for (const char* path : {"/pictures/link/u1/0", "/pictures/..%2Foutside/u1/0", "/pictures/../outside/u1/0"})
    EXPECT_FALSE(serve_picture(path)) << path;
}

TEST(PictureAddressTest, TheQuestionOfAnUnsettledRequestIsServedFromItsSideFile) {
  TempHome home;
  ASSERT_TRUE(invoke("chat_save", {{"chat", picture_chat_json("c1", Json::array({picture_message_json("u1", "user")}))}}).ok);
  Json question = picture_message_json("u2", "user", Json::array({PNG}));
  ASSERT_TRUE(invoke("chat_keep_question", {{"chat", "c1"}, {"after", "u1"}, {"question", question}}).ok);
  Json got = invoke("chat_get", {{"id", "c1"}}).json();
  ASSERT_EQ(got["messages"].size(), 2u);
  EXPECT_EQ(got["messages"][1]["images"], Json::array({"velmor://app/pictures/c1/u2/0"}));
  EXPECT_EQ(serve_picture("/pictures/c1/u2/0")->bytes, PNG_BYTES);
}

// What the page writes never stores an address: one of the same chat is the picture it names, anything else
// that is not a data URL refuses the write.
TEST(PictureAddressTest, WritesFromThePageTakeAddressedPicturesOrAreRefused) {
  TempHome home;
  ASSERT_TRUE(invoke("chat_save", {{"chat", picture_chat()}}).ok);
  ASSERT_TRUE(invoke("chat_save", {{"chat", picture_chat_json("c2", Json::array({picture_message_json("x", "user", Json::array({PNG}))}))}}).ok);

  // A save of a stored chat gives it only its fields: an address it carries is checked, and no message changes.
  Json chat = picture_chat();
  chat["title"] = "renamed";
  chat["messages"][0]["images"] = Json::array({"velmor://app/pictures/c1/u1/1", PNG});
  ASSERT_TRUE(invoke("chat_save", {{"chat", chat}}).ok);
  Json stored = Json::parse(read_text(home.data() / "chats" / "c1.json"));
  EXPECT_EQ(stored["title"], "renamed");
  EXPECT_EQ(stored["messages"][0]["images"], Json::array({PNG, BIG_JPEG}));

  const std::string before = read_text(home.data() / "chats" / "c1.json");
  for (const char* image : {"velmor://app/pictures/c2/x/0", "velmor://app/pictures/c1/u1/7", "velmor://app/pictures/c1/zz/0",
                            "https://example.com/a.jpg", "velmor://app/pictures/c1/u1/0/../1", ""}) {
    Json bad = picture_chat();
    bad["messages"][0]["images"][0] = image;
    auto saved = invoke("chat_save", {{"chat", bad}});
    EXPECT_FALSE(saved.ok) << image;
    EXPECT_EQ(saved.payload, "E_PICTURE") << image;
    auto kept = invoke("chat_keep_question", {{"chat", "c1"}, {"after", ODD_ID},
                                              {"question", picture_message_json("u9", "user", Json::array({image}))}});
    EXPECT_EQ(kept.payload, "E_PICTURE") << image;
    // Without a stored chat to take it from, a request carries pictures themselves.
    auto sent = invoke("chat_send", {{"req", "r1"}, {"messages", Json::array({bad["messages"][0]})}, {"options", Json::object()}});
    EXPECT_EQ(sent.payload, "E_PICTURE") << image;
  }
  EXPECT_EQ(read_text(home.data() / "chats" / "c1.json"), before);
  EXPECT_FALSE(fs::exists(side_file_of(home.data() / "chats", "c1")));

  ASSERT_TRUE(invoke("chat_keep_question", {{"chat", "c1"}, {"after", ODD_ID},
                                            {"question", picture_message_json("u4", "user", Json::array({"velmor://app/pictures/c1/u1/0"}))}})
                  .ok);
  Json side = Json::parse(read_text(side_file_of(home.data() / "chats", "c1")));
  EXPECT_EQ(side["question"]["images"], Json::array({PNG}));
}

}  // namespace
}  // namespace velmor

namespace velmor {
namespace {

// An answer settles into a picture chat without its pictures passing through the JSON library: the file is
// still exactly what the writer makes of the chat, every picture in its place.
TEST(PictureAddressTest, ASettledAnswerKeepsEveryPictureInTheWritersForm) {
  TempHome home;
  Json chat = picture_chat();
  chat["messages"][1]["content"] = std::string("a control \x01" "0 and a quote \"");
  ASSERT_TRUE(invoke("chat_save", {{"chat", chat}}).ok);
  const fs::path file = home.data() / "chats" / "c1.json";
  // A picture of the question that the writer escapes (no page sends one, but the file must stay JSON).
  const std::string escaped = "data:text/plain,\"\\\x01\xC3\xBC";
  Message question{.id = "u9", .role = "user", .content = "and these?", .images = {PNG, BIG_JPEG, escaped}};
  Message answer{.id = "a9", .role = "assistant", .content = "the same"};
  auto settled = settle_kept_answer("c1", next_arrival(),
                                    KeptTurn{.req = "r", .after = ODD_ID, .question = question, .answer = answer});
  ASSERT_TRUE(settled && *settled);

  const std::string text = read_text(file);
  auto stored = read_chat_text(text);
  ASSERT_TRUE(stored);
  EXPECT_EQ(text, to_pretty(to_json_value(*stored)));
  ASSERT_EQ(stored->messages.size(), 5u);
  EXPECT_EQ(stored->messages[0].images, (std::vector<std::string>{PNG, BIG_JPEG}));
  EXPECT_EQ(stored->messages[1].content, chat["messages"][1]["content"].get<std::string>());
  EXPECT_EQ(stored->messages[2].images, (std::vector<std::string>{BIG_JPEG, PNG}));
  EXPECT_EQ(stored->messages[3].images, question.images);
  EXPECT_EQ(stored->messages[4].content, "the same");

  // The places the settle wrote them at are the file's: each picture reads back from its place, and the file is
  // not read whole again to find them. Found again in the file (as after a start), they are the same.
  std::vector<Message> asked;
  for (const auto& m : stored->messages) asked.push_back(Message{.id = m.id, .role = m.role});
  for (const bool again : {false, true}) {
    const std::size_t builds = picture_index_builds_for_tests();
    auto taken = sent_pictures(asked, "c1");
    ASSERT_TRUE(taken) << again;
    ASSERT_EQ(taken->size(), stored->messages.size()) << again;
    for (std::size_t i = 0; i < taken->size(); ++i) EXPECT_EQ(urls_of((*taken)[i]), stored->messages[i].images) << i;
    EXPECT_EQ(picture_index_builds_for_tests(), builds + (again ? 1 : 0)) << again;
    fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(1));
  }
}

// A field set on a stored picture chat rewrites it around its pictures, as the writer would write it, and the
// next readers find them where that write put them.
TEST(PictureAddressTest, AFieldChangeKeepsEveryPictureWhereReadersFindIt) {
  TempHome home;
  ASSERT_TRUE(invoke("chat_save", {{"chat", picture_chat()}}).ok);
  const fs::path file = home.data() / "chats" / "c1.json";
  Json renamed = picture_chat();
  renamed["title"] = "Herons";
  renamed["pinned"] = true;
  struct Case {
    const char* command;
    Json args;
  } cases[] = {
      {"chat_set", {{"id", "c1"}, {"fields", {{"pinned", true}}}}},
      {"chat_save", {{"chat", renamed}}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(invoke(c.command, c.args).ok) << c.command;
    const std::string text = read_text(file);
    auto stored = read_chat_text(text);
    ASSERT_TRUE(stored) << c.command;
    EXPECT_EQ(text, to_pretty(to_json_value(*stored))) << c.command;
    EXPECT_EQ(to_json_value(*stored)["messages"], picture_chat()["messages"]) << c.command;
    const std::size_t builds = picture_index_builds_for_tests();
    std::vector<Message> asked;
    for (const auto& m : stored->messages) asked.push_back(Message{.id = m.id, .role = m.role});
    auto taken = sent_pictures(asked, "c1");
    ASSERT_TRUE(taken) << c.command;
    for (std::size_t i = 0; i < taken->size(); ++i) EXPECT_EQ(urls_of((*taken)[i]), stored->messages[i].images) << c.command;
    EXPECT_EQ(picture_index_builds_for_tests(), builds) << c.command;
  }
  auto stored = read_chat_text(read_text(file));
  EXPECT_TRUE(stored->pinned);
  EXPECT_EQ(stored->title, "Herons");
}

}  // namespace

// A chat whose photographs take it past the size any file is read whole at is still listed, found, opened, asked
// and answered: what is read of it whole is its text alone.
TEST(PictureAddressTest, AChatPastTheSizeReadWholeKeepsWorking) {
  TempHome home;
  // The chat and the copy its answer's settle writes beside it.
  if (auto room = free_space(home.root); room && *room < 3 * CHAT_FILE_CAP) GTEST_SKIP() << "too little free disk";
  fs::create_directories(home.data() / "chats");
  const fs::path file = home.data() / "chats" / "big.json";
  {
    // Written in pieces: four pictures of a quarter of the cap each, and a little more.
    const std::string prefix = "data:image/jpeg;base64,/9j/";
    const std::size_t length = std::string_view("data:image/jpeg;base64,").size() + (CHAT_FILE_CAP / 16 + 256) * 4;
    Json chat = picture_chat_json("big", Json::array({picture_message_json("u1", "user", Json::array({"@", "@"})),
                                                       picture_message_json("a1", "assistant"),
                                                       picture_message_json("u2", "user", Json::array({"@", "@"})),
                                                       picture_message_json("a2", "assistant")}));
    chat["messages"][3]["content"] = "a grey heron";
    const std::string text = to_pretty(chat);
    UniqueFd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    const std::string run(1 << 20, 'A');
    std::size_t at = 0;
    for (std::size_t found; (found = text.find("\"@\"", at)) != std::string::npos; at = found + 2) {
      ASSERT_EQ(write_fully(out.fd, text.substr(at, found + 1 - at) + prefix), 0);
      for (std::size_t left = length - prefix.size(); left > 0; left -= std::min(left, run.size()))
        ASSERT_EQ(write_fully(out.fd, std::string_view(run).substr(0, std::min(left, run.size()))), 0);
    }
    ASSERT_EQ(write_fully(out.fd, std::string_view(text).substr(at)), 0);
  }
  ASSERT_GT(fs::file_size(file), CHAT_FILE_CAP);

  Json listed = invoke("chat_list", Json::object()).json();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["preview"], "a grey heron");
  EXPECT_EQ(invoke("chat_search", {{"query", "heron"}}).json().size(), 1u);
  ASSERT_TRUE(invoke("chat_export", {{"id", "big"}, {"path", (home.root / "big.md").string()}, {"user", "Me"}, {"assistant", "AI"}}).ok);
  EXPECT_NE(read_text(home.root / "big.md").find("a grey heron"), std::string::npos);
  Json opened = invoke("chat_get", {{"id", "big"}}).json();
  ASSERT_EQ(opened["messages"].size(), 4u);
  EXPECT_EQ(opened["messages"][2]["images"][1], picture_address("big", "u2", 1));
  auto served = serve_picture("/pictures/big/u2/1");
  ASSERT_TRUE(served) << served.error();
  EXPECT_EQ(served->bytes.substr(0, 3), "\xFF\xD8\xFF");

  std::vector<Message> asked{Message{.id = "u1", .role = "user"}, Message{.id = "u2", .role = "user"}};
  auto taken = sent_pictures(asked, "big");
  ASSERT_TRUE(taken);
  ASSERT_EQ((*taken)[1].size(), 2u);
  EXPECT_GT((*taken)[1][0].length, CHAT_FILE_CAP / 4);

  Message question{.id = "u3", .role = "user", .content = "and the egret?"};
  Message answer{.id = "a3", .role = "assistant", .content = "a little egret"};
  auto settled = settle_kept_answer("big", next_arrival(), KeptTurn{.req = "r", .after = "a2", .question = question, .answer = answer});
  ASSERT_TRUE(settled && *settled);
  EXPECT_EQ(invoke("chat_list", Json::object()).json()[0]["preview"], "a little egret");
  EXPECT_EQ(invoke("chat_get", {{"id", "big"}}).json()["messages"].size(), 6u);
}

// This process's bytes read so far.
std::uint64_t bytes_read() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  ADD_FAILURE() << "no rchar in /proc/self/io";
  return 0;
}

// Searches go through a large picture chat stored before the start by its words alone, once its pictures are
// found: every search used to read them all again.
TEST(PictureAddressTest, SearchesReadALargePictureChatsWordsAlone) {
  TempHome home;
  fs::create_directories(home.data() / "chats");
  const Json big = Json::array({BIG_JPEG, BIG_JPEG});
  write_text(home.data() / "chats" / "c1.json",
             to_pretty(picture_chat_json("c1", Json::array({picture_message_json("u1", "user", big),
                                                            picture_message_json("a1", "assistant"),
                                                            picture_message_json("u2", "user", big)}))));
  for (int round = 0; round < 3; ++round) {
    const std::uint64_t before = bytes_read();
    Json found = invoke("chat_search", {{"query", "text of a1"}}).json();
    const std::uint64_t read = bytes_read() - before;
    ASSERT_EQ(found.size(), 1u) << round;
    if (round > 0) {
      EXPECT_LT(read, BIG_JPEG.size()) << round;
    }
  }
}

// The settle finds the pictures' places in the text it writes, so the chat's next readers skip its pictures
// without reading it whole; a file changed after that is read whole again by every reader.
TEST(PictureAddressTest, ASettledChatIsReadWithoutItsPicturesUntilItChanges) {
  TempHome home;
  ASSERT_TRUE(invoke("chat_save", {{"chat", picture_chat()}}).ok);
  Message question{.id = "u9", .role = "user", .content = "and the heron?", .images = {PNG}};
  Message answer{.id = "a9", .role = "assistant", .content = "a grey heron"};
  ASSERT_TRUE(settle_kept_answer("c1", next_arrival(), KeptTurn{.req = "r", .after = ODD_ID, .question = question, .answer = answer}));
  const std::size_t builds = picture_index_builds_for_tests();
  const fs::path file = home.data() / "chats" / "c1.json";
  auto without = read_chat_text_for_glance(file);
  ASSERT_TRUE(without);
  EXPECT_LT(without->size(), 2 * BIG_JPEG.size());
  EXPECT_EQ(without->find("base64"), std::string::npos);
  Json listed = invoke("chat_list", Json::object()).json();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["preview"], "a grey heron");
  Json found = invoke("chat_search", {{"query", "HERON"}}).json();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(invoke("chat_get", {{"id", "c1"}}).json()["messages"][3]["images"].size(), 1u);
  EXPECT_EQ(serve_picture("/pictures/c1/u9/0")->bytes, PNG_BYTES);
  EXPECT_EQ(picture_index_builds_for_tests(), builds);

  // Another writer's file of the same chat: its own text, not the settled one's places.
  write_text(file, R"({"id":"c1","title":"T","model":"m","created":1,"updated":9,"messages":[)"
                   R"({"id":"u1","role":"user","content":"x","images":["data:image/png;base64,iVBORw0KGgo="]},)"
                   R"({"id":"a1","role":"assistant","content":"an egret"}]})");
  EXPECT_EQ(*read_chat_text_for_glance(file), read_text(file));
  EXPECT_EQ(invoke("chat_list", Json::object()).json()[0]["preview"], "an egret");
  EXPECT_EQ(invoke("chat_search", {{"query", "heron"}}).json().size(), 0u);
  EXPECT_EQ(invoke("chat_search", {{"query", "egret"}}).json().size(), 1u);
}

// A question carries every stored picture it names, or is refused: the model never answers without one.
TEST(PictureAddressTest, AQuestionTakesItsStoredPicturesOrIsRefused) {
  TempHome home;
  ASSERT_TRUE(invoke("chat_save", {{"chat", picture_chat()}}).ok);
  std::vector<Message> sent{Message{.id = "u1", .role = "user"}, Message{.id = "new", .role = "user"},
                            Message{.id = "a1", .role = "assistant", .content = "x"}};
  sent[1].images = {"velmor://app/pictures/c1/u1/1", PNG};
  auto taken = sent_pictures(sent, "c1");
  ASSERT_TRUE(taken);
  ASSERT_EQ(taken->size(), 3u);
  EXPECT_EQ(urls_of((*taken)[0]), (std::vector<std::string>{PNG, BIG_JPEG}));
  EXPECT_EQ(urls_of((*taken)[1]), (std::vector<std::string>{BIG_JPEG, PNG}));
  EXPECT_TRUE((*taken)[2].empty());

  // The request's own question, kept beside the chat, brings its own pictures: the page sends them no more.
  const Message question{.id = "new", .role = "user", .images = {BIG_JPEG}};
  std::vector<Message> asked_with{Message{.id = "u1", .role = "user"}, Message{.id = "new", .role = "user"}};
  auto with_question = sent_pictures(asked_with, "c1", &question);
  ASSERT_TRUE(with_question);
  EXPECT_EQ(urls_of((*with_question)[0]), (std::vector<std::string>{PNG, BIG_JPEG}));
  EXPECT_EQ(urls_of((*with_question)[1]), (std::vector<std::string>{BIG_JPEG}));

  for (const char* image : {"velmor://app/pictures/c1/u1/7", "velmor://app/pictures/c2/u1/0", "https://example.com/a.jpg"}) {
    std::vector<Message> asked{Message{.id = "new", .role = "user"}};
    asked[0].images = {image};
    auto refused = sent_pictures(asked, "c1");
    ASSERT_FALSE(refused) << image;
    EXPECT_EQ(refused.error(), "E_PICTURE") << image;
  }
}

// Pictures stored with escapes (another writer's "\/") are sent decoded, and the rest as they stand; both
// reach the request body as the JSON writer would write them.
TEST(PictureAddressTest, StoredPicturesWithEscapesAreSentDecoded) {
  TempHome home;
  ASSERT_TRUE(invoke("chat_save", {{"chat", picture_chat()}}).ok);
  const fs::path file = home.data() / "chats" / "c1.json";
  std::string text = read_text(file);
  const std::string plain = "\"" + BIG_JPEG + "\"";
  ASSERT_NE(text.find(plain), std::string::npos);
  std::string escaped = BIG_JPEG;
  escaped.replace(escaped.find('/'), 1, "\\/");
  text.replace(text.find(plain), plain.size(), "\"" + escaped + "\"");
  write_text(file, text);

  std::vector<Message> sent{Message{.id = "u1", .role = "user", .content = "see"}};
  auto taken = sent_pictures(sent, "c1");
  ASSERT_TRUE(taken);
  EXPECT_EQ(urls_of((*taken)[0]), (std::vector<std::string>{PNG, BIG_JPEG}));
  const Json frame = Json{{"messages", Json::array()}};
  auto entries = conversation_entries(sent, *taken);
  Json expected = frame;
  expected["messages"] = encode_messages(std::nullopt, entries);
  const auto body = request_body(frame, std::nullopt, entries).whole();
  ASSERT_TRUE(body);
  EXPECT_TRUE(*body == to_compact(expected)) << body->size() << " against " << to_compact(expected).size();
  // A picture is read as the body goes out: the file's bytes then, whatever happened to its name.
  ASSERT_TRUE((*taken)[0][0].fd >= 0);
  fs::remove(file);
  EXPECT_EQ((*taken)[0][0].text(), PNG);
}

}  // namespace velmor

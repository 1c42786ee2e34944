/*
 * Checks the Markdown export of a saved chat. render_chat_markdown sets the layout. The
 * chat_export command looks the chat up by id, renders it with the caller's labels and writes it
 * only into a regular file, replacing what was there. Errors come back as E_NOT_FOUND, or as
 * E_WRITE followed by the system's error text. The helpers build the smallest chat JSON that
 * read_record<Chat> accepts, all with the chat id "c1".
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "base/folders.hpp"
#include "base/unique_fd.hpp"
#include "chat/chat_export.hpp"
#include "support/test_support.hpp"

namespace velmor {
namespace {

namespace fs = std::filesystem;

using testing::invoke;
using testing::read_text;
using testing::TempHome;
using testing::write_text;

// Every message gets the id "m"; rendering does not need unique ids.
Json message(const std::string& role, const std::string& content) {
  return {{"id", "m"}, {"role", role}, {"content", content}};
}

Json titled_chat(const std::string& title, Json messages) {
  return {{"id", "c1"}, {"title", title}, {"model", "m"}, {"created", 0}, {"updated", 0}, {"messages", std::move(messages)}};
}

// The read result is dereferenced unchecked, so callers must pass JSON that reads as a Chat.
std::string render(const Json& chat) { return render_chat_markdown(*read_record<Chat>(chat), "You", "Assistant"); }

// The layout is a title heading, then a "## label" heading for each message shown. A user's file
// names come as "[name]" paragraphs before the text. An assistant label gets "(model)" when the
// model is non-empty. Content is trimmed, and reasoning and file texts never appear.
TEST(ChatExportTest, RenderingRules) {
  Json user_with_file = message("user", "Hi");
  user_with_file["files"] = Json::array({{{"name", "notes.pdf"}, {"text", "ignored text"}}});
  // Leading and trailing spaces are trimmed, so the paragraph reads "Hello!".
  Json answer = message("assistant", " Hello! ");
  answer["model"] = "m1";
  answer["reasoning"] = "never shown";
  EXPECT_EQ(render(titled_chat("Plans", {user_with_file, answer})),
            "# Plans\n\n## You\n\n[notes.pdf]\n\nHi\n\n## Assistant (m1)\n\nHello!\n");

  Json attachment_only = message("user", " \n\t");
  attachment_only["files"] = Json::array({{{"name", "a.txt"}, {"text", "x"}}, {{"name", "b.txt"}, {"text", "y"}}});
  Json image_only = message("user", "");
  image_only["images"] = Json::array({"data:image/png;base64,AA"});
  Json failed = message("assistant", "partial");
  // Only the presence of the error key matters: an empty error still leaves the answer out.
  failed["error"] = "";
  Json empty_model = message("assistant", "answer");
  empty_model["model"] = "";
  Json assistant_file = message("assistant", "ok");
  assistant_file["files"] = Json::array({{{"name", "hidden.txt"}, {"text", "x"}}});
  // A whitespace-only user message still gets its heading and an empty paragraph. A
  // whitespace-only answer is dropped entirely. Any role other than exactly "user" takes the
  // assistant label.
  struct Case {
    const char* name;
    Json chat;
    std::string text;
  } cases[] = {
      {"empty title", titled_chat("", Json::array()), "# \n"},
      {"title not trimmed", titled_chat(" T ", Json::array()), "#  T \n"},
      {"attachment only", titled_chat("T", {attachment_only}), "# T\n\n## You\n\n[a.txt]\n\n[b.txt]\n\n\n"},
      {"image only", titled_chat("T", {image_only}), "# T\n\n## You\n\n\n"},
      {"white space only answer left out", titled_chat("T", {message("assistant", " \u00A0\u2003 ")}), "# T\n"},
      {"error present, even empty", titled_chat("T", {failed}), "# T\n"},
      {"no model", titled_chat("T", {message("assistant", "a")}), "# T\n\n## Assistant\n\na\n"},
      {"empty model", titled_chat("T", {empty_model}), "# T\n\n## Assistant\n\nanswer\n"},
      {"other roles take the assistant label", titled_chat("T", {message("system", "s"), message("", "e"), message("User", "u")}),
       "# T\n\n## Assistant\n\ns\n\n## Assistant\n\ne\n\n## Assistant\n\nu\n"},
      {"files of an answer are not listed", titled_chat("T", {assistant_file}), "# T\n\n## Assistant\n\nok\n"},
      {"Unicode white space trimmed", titled_chat("T", {message("user", "\u3000inner  space\u2029")}), "# T\n\n## You\n\ninner  space\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.chat), c.text) << c.name;
}

TEST(ChatExportTest, CommandWritesReplacesAndRefuses) {
  TempHome home;
  Json chat = titled_chat("Plans", {message("user", "Hi")});
  ASSERT_TRUE(invoke("chat_save", {{"chat", chat}}).ok);
  fs::path target = home.root / "out.md";
  // The 500 bytes are longer than the rendered chat, so leftovers would show if the file were not
  // truncated.
  write_text(target, std::string(500, 'x'));
  auto args = Json{{"id", "c1"}, {"path", target.string()}, {"user", "Sen"}, {"assistant", "AI"}};
  auto written = invoke("chat_export", args);
  ASSERT_TRUE(written.ok) << written.payload;
  EXPECT_EQ(written.payload, "null");
  EXPECT_EQ(read_text(target), "# Plans\n\n## Sen\n\nHi\n");

  // Missing ids, ids with a dot or a parent step, and an overlong id all answer E_NOT_FOUND
  // without creating the target, so the id is checked before the path is opened.
  for (const char* id : {"missing", "a.b", "../c1", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}) {
    fs::path untouched = home.root / "never.md";
    args["id"] = id;
    args["path"] = untouched.string();
    EXPECT_EQ(invoke("chat_export", args).payload, "E_NOT_FOUND") << id;
    EXPECT_FALSE(fs::exists(untouched));
  }
  // A chat file that does not parse is also reported as not found.
  write_text(home.data() / "chats" / "broken.json", "{");
  args["id"] = "broken";
  EXPECT_EQ(invoke("chat_export", args).payload, "E_NOT_FOUND");

  args["id"] = "c1";
  args["path"] = (home.root / "no-such-folder" / "out.md").string();
  auto refused = invoke("chat_export", args);
  EXPECT_FALSE(refused.ok);
  // The missing parent folder is reported with the system text and is not created.
  EXPECT_EQ(refused.payload, "E_WRITE|No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(home.root / "no-such-folder"));

  // The embedded NUL must not cut the path: nothing may appear at the part before it.
  args["path"] = (home.root / "cut").string() + std::string(1, '\0') + "tail.md";
  EXPECT_EQ(invoke("chat_export", args).payload, "E_WRITE|Invalid argument (os error 22)");
  EXPECT_FALSE(fs::exists(home.root / "cut"));

  // Leaving out assistant is an argument error naming that key.
  auto missing = invoke("chat_export", {{"id", "c1"}, {"path", "x"}, {"user", "u"}});
  EXPECT_EQ(missing.payload,
            "invalid args `assistant` for command `chat_export`: command chat_export missing required key assistant");
}

TEST(ChatExportTest, OnlyARegularFileIsWritten) {
  // A pipe or a device picked in the save dialog is refused at once; nothing is written into it.
  TempHome home;
  ASSERT_TRUE(invoke("chat_save", {{"chat", titled_chat("Plans", {message("user", "Hi")})}}).ok);
  auto args = Json{{"id", "c1"}, {"path", ""}, {"user", "You"}, {"assistant", "AI"}};
  fs::path pipe = home.root / "pipe.md";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);

  {
    // With a non-blocking reader open, a write-open would succeed, so the refusal shows the type
    // is checked, not the open's outcome.
    UniqueFd reader(::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader);
    args["path"] = pipe.string();
    EXPECT_EQ(invoke("chat_export", args).payload, "E_WRITE|" + system_error_text(EINVAL));
    char byte;
    // A non-blocking read of a FIFO that never had a writer returns 0.
    EXPECT_EQ(::read(reader.fd, &byte, 1), 0);  // no writer ever came
  }

  // Without a reader a blocking open would wait for one for ever, holding a task thread.
  auto answer = std::async(std::launch::async, [&] { return invoke("chat_export", args); });
  if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    UniqueFd release(::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    answer.wait();
    FAIL() << "the export waited for a reader";
  }
  // ENXIO is what a non-blocking write-open of a FIFO with no reader gives.
  EXPECT_EQ(answer.get().payload, "E_WRITE|" + system_error_text(ENXIO));

  // A character device is refused with EINVAL, and a directory with EISDIR.
  args["path"] = "/dev/null";
  EXPECT_EQ(invoke("chat_export", args).payload, "E_WRITE|" + system_error_text(EINVAL));
  args["path"] = home.root.string();
  EXPECT_EQ(invoke("chat_export", args).payload, "E_WRITE|" + system_error_text(EISDIR));

  // A link to a regular file is that file.
  fs::path real = home.root / "real.md";
  write_text(real, "old");
  // The link is followed, and the file it points to is replaced.
  fs::create_symlink(real, home.root / "link.md");
  args["path"] = (home.root / "link.md").string();
  EXPECT_EQ(invoke("chat_export", args).payload, "null");
  EXPECT_EQ(read_text(real), "# Plans\n\n## You\n\nHi\n");
}

}  // namespace
}  // namespace velmor

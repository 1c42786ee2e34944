/*
 * Checks cut_pictures, which reads a chat file through a descriptor and returns its text with the
 * picture strings of messages emptied, along with one cut per picture giving its span in the file,
 * its `at` position in the cut text and its `escaped` and `unchecked` flags. Each case writes a
 * text to a temporary home, cuts it and rebuilds the expected result by deleting every span from
 * the original text. The first test covers what is cut and where it lies, including markers split
 * across the cutter's reads. The second covers the inputs where it returns nothing.
 */
#include "chat/picture_cuts.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "base/unique_fd.hpp"
#include "support/test_support.hpp"

namespace velmor {
namespace {

using testing::TempHome;
using testing::write_text;

// 1 << 20 is 1048576 bytes; split_at_marker relies on this being the cutter's read size, so the
// two must stay equal.
constexpr std::uint64_t PIECE = 1 << 20;  // as the cutter reads
// 2^40 bytes, far above any text here, so the cap never decides a case that does not pass one.
constexpr std::uint64_t NO_CAP = std::uint64_t{1} << 40;

// The whole text's size is passed as the length to read; UniqueFd closes the descriptor when the
// function returns.
std::optional<TextWithoutPictures> cut_text(const TempHome& home, const std::string& text, std::uint64_t cap = NO_CAP) {
  const fs::path path = home.root / "chat.json";
  write_text(path, text);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return cut_pictures(fd.fd, text.size(), cap);
}

// `text` without what each cut leaves out.
std::string without(const std::string& text, const TextWithoutPictures& cut) {
  // Cuts must be in ascending order and must not overlap, because `at` only moves forward.
  // Deleting a span leaves the quotes around it, so `["data:x"]` with offset 2 and length 6
  // becomes `[""]`.
  std::string out;
  std::uint64_t at = 0;
  for (const auto& c : cut.cuts) {
    out.append(text, at, c.span.offset - at);
    at = c.span.offset + c.span.length;
  }
  return out + text.substr(at);
}

// A chat whose `marker` (in `tail`) stands at the last byte of the cutter's first piece: a picture's escape, a
// text's escape or the key "images" split between two reads.
std::string split_at_marker(const std::string& tail, const std::string& marker) {
  // The user message's content string is opened and left open, so the padding and the start of
  // `tail` are text inside it.
  const std::string head = R"({"id":"c","messages":[{"id":"u","content":")";
  // Puts the marker's first byte at index PIECE - 1. With H = head.size() and the marker at index
  // k of `tail`, pad is PIECE - 1 - H - k, and the marker lands at H + pad + k = PIECE - 1.
  const std::size_t pad = PIECE - 1 - head.size() - tail.find(marker);
  return head + std::string(pad, 'w') + tail;
}

// Only the `images` arrays of elements of `messages` are cut. The root's `images` and the nested
// `alts` ones in the second case stay, as does an `"images": [...]` written inside a content
// string.
TEST(PictureCuts, LeavesOutEveryMessagesPicturesAndTellsWhereTheyLie) {
  TempHome home;
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> pictures;  // each one's text in the file, in order
    // In every case below this is true exactly when the picture's text in the file holds a
    // backslash escape.
    std::vector<bool> escaped;
  } cases[] = {
      {"pretty, two messages",
       "{\n  \"id\": \"c\",\n  \"messages\": [\n    {\n      \"id\": \"u\",\n      \"images\": [\n        "
       "\"data:image/png;base64,iVBO\",\n        \"\"\n      ]\n    },\n    {\n      \"id\": \"a\",\n      \"content\": "
       "\"an \\\"images\\\": [\\\"x\\\"] text\"\n    }\n  ],\n  \"updated\": 3\n}\n",
       {"data:image/png;base64,iVBO", ""},
       {false, false}},
      {"another writer's escapes, and images elsewhere kept",
       R"({"images":["root"],"messages":[{"images":["data:image\/png;base64,a\/b"],"alts":[{"images":["kept"]}]}]})",
       {R"(data:image\/png;base64,a\/b)"},
       {true}},
      {"a picture's escape across two reads", split_at_marker(R"(","images":["data:image\/png"]}]})", "\\"),
       {R"(data:image\/png)"},
       {true}},
      {"a text's escape across two reads", split_at_marker(R"(\"q\"","images":["data:x"]}]})", "\\"), {"data:x"}, {false}},
      {"the key across two reads", split_at_marker(R"(","images":["data:x"]}]})", "images"), {"data:x"}, {false}},
      {"a picture's closing quote ending a read", split_at_marker(R"(","images":["data:x"]}]})", "\"]}"),
       {"data:x"},
       {false}},
      {"a picture's opening quote starting a read", split_at_marker(R"(","images":["data:x"]}]})", "[\""), {"data:x"}, {false}},
      {"a \\u escape and letters past ASCII, left to the JSON reader",
       "{\"messages\":[{\"images\":[\"data:text/plain,\\u0041\xC3\xBC\x7F\",\"data:\xC3\xBC\",\"data:\x7F\"]}]}",
       {"data:text/plain,\\u0041\xC3\xBC\x7F", "data:\xC3\xBC", "data:\x7F"},
       {true, false, false}},
  };
  for (const auto& c : cases) {
    auto cut = cut_text(home, c.text);
    ASSERT_TRUE(cut) << c.name;
    EXPECT_EQ(cut->text, without(c.text, *cut)) << c.name;
    // The cut text must keep at least 64 bytes of spare capacity beyond its size.
    EXPECT_GE(cut->text.capacity(), cut->text.size() + 64) << c.name;
    ASSERT_EQ(cut->cuts.size(), c.pictures.size()) << c.name;
    for (std::size_t i = 0; i < c.pictures.size(); ++i) {
      const PictureCut& p = cut->cuts[i];
      EXPECT_EQ(c.text.substr(p.span.offset, p.span.length), c.pictures[i]) << c.name << " " << i;
      EXPECT_EQ(p.span.escaped, c.escaped[i]) << c.name << " " << i;
      // `at` is the index of the closing quote in the cut text, so the byte before it and the byte
      // at it are the two quotes of the emptied string.
      EXPECT_EQ(cut->text.substr(p.at - 1, 2), "\"\"") << c.name << " " << i;
      const bool plain = std::all_of(c.pictures[i].begin(), c.pictures[i].end(),
                                     [](char b) { return static_cast<unsigned char>(b) < 0x80; }) &&
                         c.pictures[i].find("\\u") == std::string::npos;
      EXPECT_EQ(p.unchecked, !plain) << c.name << " " << i;
    }
  }
}

// What cannot be cut is left to the readers of the whole file, which decide; a file no JSON is fails at once.
TEST(PictureCuts, GivesUpOnWhatItCannotCut) {
  TempHome home;
  struct Case {
    const char* name;
    std::string text;
    // Cap on the bytes of kept text; the default leaves it out of play.
    std::uint64_t cap = NO_CAP;
  } cases[] = {
      {"an unknown escape in a picture", R"({"messages":[{"images":["data:\x"]}]})"},
      {"a control character in a picture", "{\"messages\":[{\"images\":[\"data:\x01\"]}]}"},
      // Far from the quote, where eight bytes are looked at together.
      {"a control character amid a picture",
       "{\"messages\":[{\"images\":[\"data:image/png;base64,AAAAAAAAAAAAAAAA\x01" + std::string(64, 'A') + "\"]}]}"},
      {"a newline amid a picture", "{\"messages\":[{\"images\":[\"data:image/png;base64,AAAAAAAAAAAAAAAA\n" + std::string(64, 'A') + "\"]}]}"},
      {"unclosed", R"({"messages":[{"images":["data:x"]})"},
      {"unclosed picture", R"({"messages":[{"images":["data:x)"},
      {"mismatched", R"({"messages":[{"images":["data:x"}]})"},
      {"two roots", R"({"messages":[]} {})"},
      {"text after the root", R"({"messages":[]} x)"},
      {"no root", R"("messages")"},
      {"empty", ""},
      {"zeros", std::string("[") + std::string(3 * PIECE, '\0')},
      {"text past the cap", R"({"messages":[{"content":"0123456789","images":["data:x"]}]})", 40},
      {"a picture past the cap", R"({"messages":[{"images":["data:0123456789012345678901234567890"]}]})", 32},
  };
  // Each case must give no result. "text past the cap" already runs past 40 bytes before its
  // picture starts. "a picture past the cap" keeps only 30 bytes against a cap of 32 but holds a
  // 36-byte picture. The check after the loop keeps 30 of 45 bytes under a cap of 40 and passes.
  for (const auto& c : cases) EXPECT_FALSE(cut_text(home, c.text, c.cap)) << c.name;
  // The cap counts the text kept, not the pictures left out.
  EXPECT_TRUE(cut_text(home, R"({"messages":[{"images":["data:0123456789"]}]})", 40));
}

}  // namespace
}  // namespace velmor

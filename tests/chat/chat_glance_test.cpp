/*
 * Checks GlanceReader, which reads the fields the chat list and search use. It has a fast path,
 * read_common_form, that may decline a text, and a full read, which is compared against
 * read_chat_text as the strict reference. Hand-picked texts test number limits, nulls, duplicate
 * keys, escapes, bad UTF-8, NUL bytes and nesting depth. Thousands of seeded random edits of one
 * valid chat follow. Seen turns a glance into owned values so results from the two readers compare
 * with ==.
 */
#include <gtest/gtest.h>

#include <random>

#include "chat/chat_glance.hpp"
#include "chat/chat_records.hpp"

namespace velmor {
namespace {

// Everything the list and the search take from a chat, as comparable values.
struct Seen {
  std::string id, title, model;
  std::uint64_t updated;
  bool pinned;
  std::optional<std::string> folder;
  std::vector<std::pair<std::string, std::string>> messages;
  // Defaulted equality compares every field, so any difference in what the list shows fails.
  bool operator==(const Seen&) const = default;
};

Seen seen(const ChatGlance& g) {
  // Fields are copied into owned strings so glances from different readers compare by value.
  Seen out{std::string(g.id), std::string(g.title), std::string(g.model), g.updated, g.pinned, {}, {}};
  if (g.folder) out.folder = std::string(*g.folder);
  for (const auto& m : g.messages) out.messages.emplace_back(m.role, m.content);
  return out;
}

// The fast path may decline any text, but what it accepts the strict reader accepts and reads the same;
// and the reader as a whole accepts exactly what the strict reader accepts.
void expect_agreement(GlanceReader& reader, const std::string& text) {
  // read_chat_text is the reference: the fast path may decline anything but never accept more, and
  // the full read must accept exactly the same texts.
  auto strict = read_chat_text(text);
  auto fast = reader.read_common_form(text);
  if (fast) {
    ASSERT_TRUE(strict.has_value()) << "fast path accepted what the strict reader refuses: " << text;
    EXPECT_EQ(seen(*fast), seen(glance_of(*strict))) << text;
  }
  auto either = reader.read(text);
  ASSERT_EQ(either != nullptr, strict.has_value()) << text;
  if (either) {
    EXPECT_EQ(seen(*either), seen(glance_of(*strict))) << text;
  }
}

// The common form: escapes including a surrogate pair, updated at the largest 64-bit value,
// unknown keys nested deep, nulls in optional fields, and extra keys inside files and alts. The
// "12}" after predicted_n is what with_number replaces.
const std::string VALID = R"({
  "id": "c1", "title": "T\u00e9", "model": "m", "created": 1, "updated": 18446744073709551615, "pinned": true,
  "systemPrompt": null, "folder": "Work", "extra": {"deep": [1, 2.5, -3, null, "x"]},
  "messages": [
    {"id": "a", "role": "user", "content": "Hello \ud83d\ude00\n", "images": ["data:x"],
     "files": [{"name": "n", "text": "t", "more": 1}]},
    {"id": "b", "role": "assistant", "content": "\u0645\u0631\u062d\u0628\u0627", "reasoning": "r",
     "stats": {"timings": {"predicted_n": 12}, "usage": null}, "model": null, "error": "e", "cut": false,
     "alts": [{"model": "m2", "content": "c", "stats": null}]}
  ]
})";

TEST(GlanceReaderTest, AcceptsAndReadsExactlyWhatTheStrictReaderDoes) {
  GlanceReader reader;
  // Guards the fast path itself: the usual form falling back to the slower read would not show up
  // in agreement checks.
  ASSERT_TRUE(reader.read_common_form(VALID)) << "the common form must take the fast path";
  // A text read from a file has room past its end for the reader's padding; one without it is copied.
  std::string roomy = VALID;
  // Reserving extra capacity gives the text spare room past its end without changing its contents.
  roomy.reserve(VALID.size() + 64);
  ASSERT_TRUE(reader.read_common_form(roomy));
  // Replaces the two digits of predicted_n, so only that number changes.
  auto with_number = [](std::string number) {
    std::string text = VALID;
    return text.replace(text.find("12}"), 2, number);
  };
  // Only agreement is checked: whether each text is accepted is left to the strict reader. The
  // updated values cover -0, -1, 1.0 and one past the largest 64-bit value.
  const std::string cases[] = {
      VALID,
      with_number("1e400"),                           // refused by both
      with_number("123456789012345678901234567890"),  // only the strict reader takes it (as a float)
      R"({"id":"x","title":"","model":"","created":0,"updated":-0,"messages":[]})",
      R"({"id":"x","title":"","model":"","created":0,"updated":-1,"messages":[]})",
      R"({"id":"x","title":"","model":"","created":0,"updated":1.0,"messages":[]})",
      R"({"id":"x","title":"","model":"","created":0,"updated":18446744073709551616,"messages":[]})",
      R"({"id":"x","title":"","model":"","created":0,"updated":1,"pinned":null,"messages":[]})",
      R"({"id":"x","title":"","model":"","created":0,"updated":1,"folder":null,"messages":[]})",
      R"({"id":"x","title":"","model":"","created":0,"updated":1,"folder":5,"messages":[]})",
      R"({"id":"x","title":"","model":"","created":0,"messages":[]})",
      R"({"id":"x","id":"y","title":"","model":"","created":0,"updated":1,"messages":[]})",
      R"({"id":"x","title":"","model":"","created":0,"updated":1,"messages":[],"u":1,"u":2})",
      R"({"id":"x","title":"","model":"","created":0,"updated":1,"messages":[{"id":"a","role":"r","content":"c","stats":{"k":1,"k":2}}]})",
      R"({"id":"x","title":"","model":"","created":0,"updated":1,"messages":[{"id":"a","role":"r","content":"c","content":"d"}]})",
      R"({"\u0069d":"x","title":"","model":"","created":0,"updated":1,"messages":[]})",
      R"(["x","t","m",0,1,false,null,null,[["a","user","hi"]]])",
      R"({"id":"x","title":"","model":"","created":0,"updated":1,"messages":[["a","user","hi"]]})",
      R"({"id":"x","title":"","model":"","created":0,"updated":1,"messages":[{"id":"a","role":"r","content":"c","files":[{"name":"n"}]}]})",
      R"({"id":"x","title":"","model":"","created":0,"updated":1,"messages":[{"id":"a","role":"r","content":"c","images":[null]}]})",
      // A picture's string is checked without being read: its escapes must still be sound.
      R"({"id":"x","title":"","model":"","created":0,"updated":1,"messages":[{"id":"a","role":"r","content":"c","images":["data:\/ok","\u00e9"]}]})",
      R"({"id":"x","title":"","model":"","created":0,"updated":1,"messages":[{"id":"a","role":"r","content":"c","images":["data:\x"]}]})",
      R"({"id":"x","title":"","model":"","created":0,"updated":1,"messages":[{"id":"a","role":"r","content":"c","images":["\ud800"]}]})",
      R"({"id":"x","title":"","model":"","created":0,"updated":1,"messages":[{"id":"a","role":"r","content":"c","images":[5]}]})",
      R"({"id":"x","title":"","model":"","created":0,"updated":1,"messages":[{"id":"a","role":"r","content":"c","images":["a" "b"]}]})",
      R"({"id":"x","title":"","model":"","created":0,"updated":1,"messages":[{"id":"a","role":"r","content":"c","images":["a","k":{"n":{"m":3}}}]}]})",
      "{\"id\":\"x\",\"title\":\"\",\"model\":\"\",\"created\":0,\"updated\":1,\"messages\":[{\"id\":\"a\",\"role\":\"r\",\"content\":\"c\",\"images\":[\"a\x01\"]}]}",
      "{\"id\":\"x\",\"title\":\"\",\"model\":\"\",\"created\":0,\"updated\":1,\"messages\":[{\"id\":\"a\",\"role\":\"r\",\"content\":\"c\",\"images\":[\"\xC3\x28\"]}]}",
      R"({"id":"x","title":"","model":"","created":0,"updated":1,"messages":[{"id":"a","role":"r","content":"c","cut":null}]})",
      R"({"id":"x","title":"","model":"","created":0,"updated":1,"messages":[{"id":"a","role":"r","content":"c","alts":[{"model":"m"}]}]})",
      R"({"id":"x","title":"\ud800","model":"","created":0,"updated":1,"messages":[]})",
      R"({"id":"x","title":"\udc00","model":"","created":0,"updated":1,"messages":[]})",
      "\xEF\xBB\xBF{\"id\":\"x\",\"title\":\"\",\"model\":\"\",\"created\":0,\"updated\":1,\"messages\":[]}",
      R"({"id":"x","title":"","model":"","created":0,"updated":1,"messages":[]} x)",
      "{\"id\":\"x\",\"title\":\"\xC3\x28\",\"model\":\"\",\"created\":0,\"updated\":1,\"messages\":[]}",
      "{\"id\":\"x\",\"title\":\"a\x01\",\"model\":\"\",\"created\":0,\"updated\":1,\"messages\":[]}",
      "",
      "null",
  };
  // The same reader is used for every case, so state left from one read must not change the next.
  for (const auto& text : cases) expect_agreement(reader, text);

  // A NUL byte is never JSON: no chat is read from a text holding one, wherever it stands.
  const std::string minimal = R"({"id":"x","title":"","model":"","created":0,"updated":1,"messages":[]})";
  // The NUL is placed after the object, after garbage, inside whitespace, before the object and
  // inside a string.
  const std::string nul(1, '\0');
  for (const std::string& text : {minimal + nul, minimal + nul + "garbage", VALID + " " + nul + " ", nul + minimal,
                                  R"({"id":"x)" + nul + R"(","title":"","model":"","created":0,"updated":1,"messages":[]})"}) {
    expect_agreement(reader, text);
    EXPECT_EQ(reader.read(text), nullptr) << text;
  }

  // Nesting past the strict reader's limit, and just within the fast path's.
  for (int depth : {60, 70, 127, 130, 400}) {
    // Depth counts opening brackets of the nested arrays under the unknown key "u", with the
    // matching closing brackets after them.
    std::string nested = std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
    expect_agreement(reader, R"({"id":"x","title":"","model":"","created":0,"updated":1,"messages":[],"u":)" + nested + "}");
  }
}

// Seeded with 7 so every run makes the same 3000 texts. Each gets one to three edits that replace,
// insert or erase bytes drawn from JSON punctuation, literal letters and bytes that make or break
// UTF-8 sequences.
TEST(GlanceReaderTest, MutatedFilesStillAgree) {
  GlanceReader reader;
  std::mt19937 rng(7);
  const std::string alphabet = "{}[]\":,\\u0-.e1 nultrf\xC3\xA9\xED\xA0\x80";
  for (int round = 0; round < 3000; ++round) {
    std::string text = VALID;
    int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      std::size_t at = rng() % text.size();
      char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0: text[at] = c; break;
        case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c); break;
        // Erase clamps its count at the end of the text, so up to 8 bytes are removed without
        // overrun.
        default: text.erase(at, 1 + rng() % 8); break;
      }
      // Keeps the text non-empty, since the next position is taken modulo its size.
      if (text.empty()) text = "{";
    }
    expect_agreement(reader, text);
    // Stops at the first fatal failure rather than repeating it for every remaining round.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace velmor

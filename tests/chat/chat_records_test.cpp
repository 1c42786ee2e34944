/*
 * Tests the chat record reader and writer. `read_chat_text` parses a whole text into a `Chat`, and
 * `read_record<T>` reads one record from an already parsed `Json`. `to_json_value` turns a record
 * back into `Json`, and `to_pretty` or `to_compact` renders it. The cases pin down the written key
 * order and which fields are left out, the object and array input forms, and how strict the reader
 * is. They also check the fault messages, reading time on a huge object, and how
 * `read_send_options` narrows numbers.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "chat/chat_records.hpp"
#include "base/json.hpp"

namespace velmor {
namespace {

// Short parse helper, used by the temperature test to keep its calls short.
Json J(std::string_view text) { return Json::parse(text); }

// The input gives keys out of order and adds undeclared ones ("extra", "unknown"). The output
// follows the declared field order and drops the unknown keys. It leaves out empty reasoning,
// false cut, null stats, null contextFrom and null folder, but keeps `"model": ""`. It also writes
// pinned and systemPrompt, which the input never gave.
TEST(ChatRecordsTest, FileFormIsPrettyInDeclaredOrderWithOmissions) {
  auto chat = read_chat_text(R"({
    "messages": [
      {"content": "Hi", "role": "user", "id": "m1", "files": [{"text": "body", "name": "a.txt"}],
       "images": ["data:image/png;base64,AA"], "extra": 1},
      {"id": "m2", "role": "assistant", "content": "Hé", "reasoning": "", "cut": false, "model": "",
       "stats": {"usage": {"b": 2, "a": 1.5}, "timings": null}, "alts": [{"model": "x", "content": "old"}],
       "contextFrom": "m1", "error": "E_NET|boom"},
      {"id": "m3", "role": "assistant", "content": "", "stats": null, "cut": true, "contextFrom": null}
    ],
    "updated": 2, "id": "c1", "title": "T", "model": "mod", "created": 1, "folder": null, "unknown": [1, 2]
  })");
  // Streaming the error shows the reader's fault message if the fixture stops parsing.
  ASSERT_TRUE(chat) << chat.error();
  // Inside the free-form stats value, keys come out sorted ("timings" before "usage", "a" before
  // "b") and are not kept in input order. Attachments write name before text.
  const char* expected = R"({
  "id": "c1",
  "title": "T",
  "model": "mod",
  "created": 1,
  "updated": 2,
  "pinned": false,
  "systemPrompt": null,
  "messages": [
    {
      "id": "m1",
      "role": "user",
      "content": "Hi",
      "images": [
        "data:image/png;base64,AA"
      ],
      "files": [
        {
          "name": "a.txt",
          "text": "body"
        }
      ]
    },
    {
      "id": "m2",
      "role": "assistant",
      "content": "Hé",
      "stats": {
        "timings": null,
        "usage": {
          "a": 1.5,
          "b": 2
        }
      },
      "model": "",
      "error": "E_NET|boom",
      "alts": [
        {
          "model": "x",
          "content": "old"
        }
      ],
      "contextFrom": "m1"
    },
    {
      "id": "m3",
      "role": "assistant",
      "content": "",
      "cut": true
    }
  ]
})";
  // The pretty form indents by two spaces and puts each array element on its own line.
  EXPECT_EQ(to_pretty(to_json_value(*chat)), expected);
  // The compact form has no whitespace at all and keeps the same key order as the pretty one.
  EXPECT_TRUE(to_compact(to_json_value(*chat))
                  .starts_with(R"({"id":"c1","title":"T","model":"mod","created":1,"updated":2,"pinned":false,"systemPrompt":null,"messages":[{"id":"m1",)"));
}

// A present folder is written after systemPrompt. Empty strings, zero timestamps and pinned true
// are all written as given.
TEST(ChatRecordsTest, FolderAndSystemPromptAndEmptyMessages) {
  auto chat = read_chat_text(R"({"id":"c","title":"","model":"","created":0,"updated":0,"pinned":true,
                                 "systemPrompt":"be brief","folder":"Work","messages":[]})");
  ASSERT_TRUE(chat);
  EXPECT_EQ(to_compact(to_json_value(*chat)),
            R"({"id":"c","title":"","model":"","created":0,"updated":0,"pinned":true,"systemPrompt":"be brief","folder":"Work","messages":[]})");
  // An empty messages array stays `[]` even in the pretty form.
  EXPECT_TRUE(to_pretty(to_json_value(*chat)).ends_with("\n  \"messages\": []\n}"));
}

// A default-built message writes only id, role and content. Reading that back gives the same text
// and leaves model and stats unset, so leaving a field out round-trips as "absent".
TEST(ChatRecordsTest, MessageWithDefaultsReadsBackTheSame) {
  Message m;
  m.id = "a";
  m.role = "user";
  m.content = "x";
  Json written = to_json_value(m);
  EXPECT_EQ(to_compact(written), R"({"id":"a","role":"user","content":"x"})");
  auto back = read_record<Message>(written);
  ASSERT_TRUE(back);
  EXPECT_EQ(to_compact(to_json_value(*back)), to_compact(written));
  EXPECT_FALSE(back->model.has_value());
  EXPECT_FALSE(back->stats.has_value());
}

// Table of whole file texts, each paired with whether `read_chat_text` must accept it.
TEST(ChatRecordsTest, FileReaderRules) {
  std::string base_head = R"({"id":"c","title":"t","model":"m","created":0,"updated":5,)";
  // The base head ends after "updated" with no messages key, so each tail supplies the rest of the
  // object.
  auto chat_with = [&](const std::string& tail) { return base_head + tail + "}"; };
  std::vector<std::pair<std::string, bool>> cases;
  std::vector<std::string> names;
  // The names are kept parallel to the cases only to label failures.
  auto add = [&](std::string name, std::string text, bool reads) {
    names.push_back(std::move(name));
    cases.emplace_back(std::move(text), reads);
  };
  add("minimal object", chat_with(R"("messages":[])"), true);
  // A missing pinned reads as false, but an explicit null is rejected: absent and null are not the
  // same here.
  add("pinned null", chat_with(R"("pinned":null,"messages":[])"), false);
  add("pinned missing reads false", chat_with(R"("messages":[])"), true);
  add("messages null", chat_with(R"("messages":null)"), false);
  add("messages missing", base_head + R"("pinned":false})", false);
  // created must be a plain non-negative integer literal that fits in u64. `1e3` fails even though
  // it is whole, 2^64 fails, and 2^64-1 passes.
  add("created -1", R"({"id":"c","title":"t","model":"m","created":-1,"updated":5,"messages":[]})", false);
  add("created 1.5", R"({"id":"c","title":"t","model":"m","created":1.5,"updated":5,"messages":[]})", false);
  add("created 1e3", R"({"id":"c","title":"t","model":"m","created":1e3,"updated":5,"messages":[]})", false);
  add("created string", R"({"id":"c","title":"t","model":"m","created":"1","updated":5,"messages":[]})", false);
  add("created beyond u64", R"({"id":"c","title":"t","model":"m","created":18446744073709551616,"updated":5,"messages":[]})", false);
  add("created max u64", R"({"id":"c","title":"t","model":"m","created":18446744073709551615,"updated":5,"messages":[]})", true);
  add("title null", R"({"id":"c","title":null,"model":"m","created":0,"updated":5,"messages":[]})", false);
  // systemPrompt accepts null, unlike title.
  add("systemPrompt null", chat_with(R"("systemPrompt":null,"messages":[])"), true);
  add("systemPrompt number", chat_with(R"("systemPrompt":3,"messages":[])"), false);
  // The array form of a chat needs exactly 9 elements, in declared field order.
  add("array of 9", R"(["c","t","m",0,5,false,null,null,[]])", true);
  add("array of 8", R"(["c","t","m",0,5,false,null,null])", false);
  add("array of 10", R"(["c","t","m",0,5,false,null,null,[],1])", false);
  // A message array takes 3 to 12 elements, with missing trailing fields defaulting. The twelfth
  // element is contextFrom. 2 or 13 elements fail.
  add("message array of 3", chat_with(R"("messages":[["m","user","c"]])"), true);
  add("message array of 11", chat_with(R"("messages":[["m","user","c","",[],[],null,null,null,false,[]]])"), true);
  add("message array of 12", chat_with(R"("messages":[["m","user","c","",[],[],null,null,null,false,[],"m0"]])"), true);
  add("message array of 13", chat_with(R"("messages":[["m","user","c","",[],[],null,null,null,false,[],null,1]])"), false);
  add("message array of 2", chat_with(R"("messages":[["m","user"]])"), false);
  add("message reasoning null", chat_with(R"("messages":[{"id":"m","role":"user","content":"c","reasoning":null}])"), false);
  add("message cut null", chat_with(R"("messages":[{"id":"m","role":"user","content":"c","cut":null}])"), false);
  add("message images null", chat_with(R"("messages":[{"id":"m","role":"user","content":"c","images":null}])"), false);
  add("message images with number", chat_with(R"("messages":[{"id":"m","role":"user","content":"c","images":[1]}])"), false);
  // stats accepts any JSON value, even a mixed array.
  add("message stats any value", chat_with(R"("messages":[{"id":"m","role":"user","content":"c","stats":[1,"x"]}])"), true);
  add("attachment array of 2", chat_with(R"("messages":[{"id":"m","role":"user","content":"c","files":[["n","t"]]}])"), true);
  add("attachment array of 1", chat_with(R"("messages":[{"id":"m","role":"user","content":"c","files":[["n"]]}])"), false);
  add("alt array of 2", chat_with(R"("messages":[{"id":"m","role":"a","content":"c","alts":[["x","y"]]}])"), true);
  add("alt fault deep inside", chat_with(R"("messages":[{"id":"m","role":"a","content":"c","alts":[{"model":"x","content":5}]}])"), false);
  // A repeated declared key fails at every level: chat, message and attachment. The same holds
  // when the attachment sits inside a message in array form.
  add("declared key twice", chat_with(R"("title":"again","messages":[])"), false);
  add("declared key twice in a message", chat_with(R"("messages":[{"id":"m","role":"user","content":"c","role":"x"}])"), false);
  add("declared key twice in an attachment", chat_with(R"("messages":[{"id":"m","role":"u","content":"c","files":[{"name":"a","text":"b","name":"c"}]}])"), false);
  // Undeclared keys may repeat, and so may keys inside stats. The large-object test shows the
  // later value wins there.
  add("undeclared key twice", chat_with(R"("x":1,"x":2,"messages":[])"), true);
  add("undeclared key twice in a message", chat_with(R"("messages":[{"id":"m","role":"u","content":"c","x":1,"x":2}])"), true);
  add("key twice inside stats", chat_with(R"("messages":[{"id":"m","role":"u","content":"c","stats":{"a":1,"a":2}}])"), true);
  add("message array, dup key in its attachment", chat_with(R"("messages":[["m","u","c","",[],[{"name":"a","name":"b","text":"t"}]]])"), false);
  // The text must hold exactly one value with only JSON whitespace around it. A byte-order mark, a
  // NUL, a second value or any stray character is rejected.
  add("trailing character", chat_with(R"("messages":[])") + "x", false);
  add("second value", chat_with(R"("messages":[])") + " {}", false);
  add("whitespace around", " \t\r\n" + chat_with(R"("messages":[])") + "\n\t ", true);
  add("byte-order mark", "\xEF\xBB\xBF" + chat_with(R"("messages":[])"), false);
  add("NUL and more after the value", chat_with(R"("messages":[])") + std::string("\0garbage", 8), false);
  add("NUL after the value", chat_with(R"("messages":[])") + std::string(1, '\0'), false);
  add("not JSON", "{", false);
  add("empty text", "", false);
  add("string at the top", R"("chat")", false);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto chat = read_chat_text(cases[i].first);
    EXPECT_EQ(chat.has_value(), cases[i].second) << names[i] << ": " << cases[i].first;
  }
}

TEST(ChatRecordsTest, LargeObjectInAChatFileReadsInLinearTime) {
  // One 40,000-key object (about 430 KB), its first key given again at the end: the later value takes
  // the first one's place. A builder that searches each object's keys linearly takes seconds here.
  std::string stats = "{";
  // Builds key0 to key39999, each holding its own index.
  for (int i = 0; i < 40000; ++i) stats += "\"key" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // Repeating key0 with -1 keeps the count at 40000 while replacing the first value.
  stats += "\"key0\":-1}";
  std::string text = R"({"id":"c","title":"t","model":"m","created":0,"updated":5,"messages":[)"
                     R"({"id":"m","role":"assistant","content":"c","stats":)" + stats + "}]}";
  // The timing covers only `read_chat_text`, not building the text.
  auto started = std::chrono::steady_clock::now();
  auto chat = read_chat_text(text);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(chat) << chat.error();
  const Json& read = *chat->messages.at(0).stats;
  ASSERT_EQ(read.size(), 40000u);
  EXPECT_EQ(read["key0"], -1);
  EXPECT_EQ(read["key39999"], 39999);
  // A guard against the quadratic builder (minutes in this build), not a benchmark: the linear one takes
  // well under a second in a release build and a fraction of this bound with sanitizers.
  EXPECT_LT(took, std::chrono::seconds(5));
}

// Array positions map in order, so created reads 3, pinned true, systemPrompt "sp" and folder "f".
// The 4-element message array fills reasoning from its fourth slot.
TEST(ChatRecordsTest, MissingPinnedReadsFalseAndArrayFormReadsInOrder) {
  auto chat = read_chat_text(R"(["c","t","m",3,4,true,"sp","f",[["m","assistant","c","r"]]])");
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->created, 3u);
  EXPECT_TRUE(chat->pinned);
  EXPECT_EQ(chat->systemPrompt, "sp");
  EXPECT_EQ(chat->folder, "f");
  ASSERT_EQ(chat->messages.size(), 1u);
  EXPECT_EQ(chat->messages[0].reasoning, "r");
}

// Fault messages name the record type. For a wrong array length they give the maximum count: a
// 1-element message array reports "with 13 elements". A missing field is quoted in backticks.
TEST(ChatRecordsTest, ArgumentFaultDescriptionsNameTheRecords) {
  struct Case {
    const char* json;
    const char* contains;
  } cases[] = {
      {R"("x")", "expected struct Chat"},
      {R"(["c","t","m",0,5,false,null,null])", "invalid length 8, expected struct Chat with 9 elements"},
      {R"({"id":"c","title":"t","model":"m","created":0,"updated":5,"messages":[5]})", "expected struct Message"},
      {R"({"id":"c","title":"t","model":"m","created":0,"updated":5,"messages":[["a"]]})", "struct Message with 13 elements"},
      {R"({"id":"c","title":"t","model":"m","created":0,"updated":5,"messages":[{"id":"m","role":"u","content":"c","files":[["n"]]}]})",
       "struct Attachment with 2 elements"},
      {R"({"id":"c","title":"t","model":"m","created":0,"updated":5,"messages":[{"id":"m","role":"u","content":"c","alts":[["n"]]}]})",
       "struct Alt with 3 elements"},
      {R"({"id":"c","title":"t","model":"m","created":0,"updated":5,"messages":[{"id":"m","role":"u","content":"c","alts":[true]}]})",
       "expected struct Alt"},
      {R"({"title":"t","model":"m","created":0,"updated":5,"messages":[]})", "missing field `id`"},
  };
  for (const auto& c : cases) {
    // Reading from already parsed `Json` means only record-level faults can occur here.
    auto chat = read_record<Chat>(Json::parse(c.json));
    ASSERT_FALSE(chat) << c.json;
    EXPECT_NE(chat.error().find(c.contains), std::string::npos) << chat.error();
  }
}

// Send options accept an object or an array of 3 to 5 elements, and every field is optional.
// maxTokens may be null but must otherwise be an integer literal that fits in u32 (2^32 fails).
// noSystem and thinking must be booleans. Any top-level scalar, including null, is rejected.
TEST(SendOptionsTest, ReaderRules) {
  struct Case {
    const char* json;
    bool reads;
    const char* error_part;
  } cases[] = {
      {"{}", true, ""},
      {"[null,null,null]", true, ""},
      {R"(["p",true,0.5,true,7])", true, ""},
      {"[]", false, "struct SendOptions with 5 elements"},
      {"[null]", false, "struct SendOptions with 5 elements"},
      {"[null,null]", false, "struct SendOptions with 5 elements"},
      {"[null,null,null,false,null,null]", false, "struct SendOptions with 5 elements"},
      {R"({"noSystem":null})", false, "boolean"},
      {R"({"maxTokens":null})", true, ""},
      {R"({"maxTokens":1.5})", false, "u32"},
      {R"({"maxTokens":-1})", false, "u32"},
      {R"({"maxTokens":4294967296})", false, "u32"},
      {R"({"maxTokens":1e3})", false, "u32"},
      {R"({"thinking":"yes"})", false, "boolean"},
      {R"({"unknown":[1]})", true, ""},
      {"null", false, "struct SendOptions"},
      {R"("x")", false, "struct SendOptions"},
      {"3", false, "struct SendOptions"},
      {"true", false, "struct SendOptions"},
  };
  for (const auto& c : cases) {
    auto options = read_send_options(Json::parse(c.json));
    EXPECT_EQ(options.has_value(), c.reads) << c.json;
    // The expected fragment is checked only on failure. The empty fragment in passing cases would
    // match any text anyway.
    if (!options) {
      EXPECT_NE(options.error().find(c.error_part), std::string::npos) << c.json << " -> " << options.error();
    }
  }
}

// temperature is rounded to the nearest float instead of being range-checked. 1e300 and -1e39
// become infinities with their sign kept, and 0.1 equals `0.1f`.
TEST(SendOptionsTest, TemperatureIsTheNearestFloat) {
  auto one = read_send_options(J(R"({"temperature":1})"));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->temperature, 1.0f);
  auto huge = read_send_options(J(R"({"temperature":1e300})"));
  ASSERT_TRUE(huge);
  EXPECT_TRUE(std::isinf(*huge->temperature));
  auto big_negative = read_send_options(J(R"({"temperature":-1e39})"));
  ASSERT_TRUE(big_negative);
  EXPECT_TRUE(std::isinf(*big_negative->temperature) && *big_negative->temperature < 0);
  auto tenth = read_send_options(J(R"([null,null,0.1])"));
  ASSERT_TRUE(tenth);
  EXPECT_EQ(*tenth->temperature, 0.1f);
  // Fields the array leaves null read as unset or false.
  EXPECT_FALSE(tenth->noSystem);
  EXPECT_FALSE(tenth->maxTokens);
}

}  // namespace
}  // namespace velmor

/*
 * Tests the strict JSON parser, and the record reader and writer that are built from describe
 * templates. Each record type has a record_name and a describe function. That function calls the
 * visitor once per field with a key, a reference and flags. The same description drives
 * read_record_text and to_json_value. So the call order in describe sets both the written key
 * order and the positions used by the array form. Reading errors are checked by a substring of
 * their message, and writing is checked against exact compact or pretty text.
 */
#include <gtest/gtest.h>

#include <limits>

#include "base/json.hpp"
#include "base/record.hpp"

namespace velmor {
namespace {

struct Inner {
  static constexpr const char* record_name = "Inner";
  std::string name;
  std::optional<std::string> note;
};
// note is not Req, so a missing note reads as nullopt, and OmitEmpty leaves a nullopt note out
// when writing.
template <class V> void describe(Inner& r, V& v) {
  v("name", r.name, Req);
  v("note", r.note, OmitEmpty);
}

struct Sample {
  static constexpr const char* record_name = "Sample";
  std::string id;
  // With Def this default survives when "count" is absent on read, and it appears as 7 in the
  // writer test.
  std::uint32_t count = 7;
  float ratio = 0.5f;
  std::vector<Inner> items;
  Json extra;
};
// The array form fills fields by position in this order, so ["y",4] sets id and count and leaves
// ratio at 0.5.
template <class V> void describe(Sample& r, V& v) {
  v("id", r.id, Req);
  v("count", r.count, Def);
  v("ratio", r.ratio, Def);
  v("items", r.items, Def);
  v("extra", r.extra, Def);
}

TEST(StrictParser, RefusesWhatNlohmannAccepts) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"a":1})", true},
      {"  {\"a\":1}  \n", true},
      {"\xEF\xBB\xBF{\"a\":1}", false},       // byte-order mark
      {R"({"a":1,"a":2})", false},             // key twice
      {R"({"o":{"a":1,"a":1}})", false},       // key twice, nested
      {R"({"a":1} x)", false},                 // text after the value
      {"{\"a\":1}\0garbage"s, false},          // nlohmann's lexer ends the input at a NUL
      {"{\"a\":1}\0"s, false},
      {"{\"a\":1} \0 "s, false},
      {"{\"a\":\"x\0y\"}"s, false},           // a NUL inside a string
      {"\0{\"a\":1}"s, false},
      {R"({"a":)", false},                     // truncated
      {"", false},
      {R"([1,2,[3,{"b":null}]])", true},
  };
  // Only acceptance is checked here; the parsed value is ignored.
  for (const auto& c : cases) EXPECT_EQ(parse_json(c.text).has_value(), c.ok) << c.text;
}

TEST(StrictParser, BoundsNesting) {
  // The unclosed 100000-deep input must be refused, while 50 balanced levels must still parse.
  std::string deep(100000, '[');
  EXPECT_FALSE(parse_json(deep).has_value());
  std::string ok = std::string(50, '[') + std::string(50, ']');
  EXPECT_TRUE(parse_json(ok).has_value());
}

TEST(StrictParser, LargeObjectsKeepOrderAndStillRefuseALateDuplicate) {
  // Hub answers can hold tens of thousands of members; the duplicate check must not search linearly.
  std::string text = "{";
  // The result is "k0":0,"k1":1,... with a comma added only before members after the first.
  for (int i = 0; i < 60000; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  auto parsed = parse_json(text + "}");
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), 60000u);
  EXPECT_EQ(parsed->begin().key(), "k0");
  EXPECT_EQ((*parsed)["k59999"], 59999);
  // Appending "k123" after all 60000 members must still be detected as a duplicate key.
  EXPECT_FALSE(parse_json(text + ",\"k123\":0}"));
}

TEST(RecordReader, ObjectAndArrayForms) {
  // The unknown "zzz" key is ignored. The second item uses the array form, giving name "m" and
  // note "t".
  auto r = read_record_text<Sample>(R"({"zzz":[1,2],"count":3,"id":"x","items":[{"name":"n"},["m","t"]]})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->id, "x");
  EXPECT_EQ(r->count, 3u);
  EXPECT_FLOAT_EQ(r->ratio, 0.5f);
  ASSERT_EQ(r->items.size(), 2u);
  EXPECT_EQ(r->items[1].note, "t");
  EXPECT_FALSE(r->items[0].note.has_value());

  auto a = read_record_text<Sample>(R"(["y", 4])");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->id, "y");
  EXPECT_EQ(a->count, 4u);
  EXPECT_FLOAT_EQ(a->ratio, 0.5f);
}

TEST(RecordReader, RefusesMalformedRecords) {
  // Integer fields refuse any floating point text, even whole values such as 8192.0 or 1e3.
  // 4294967296 is 2^32, one past the u32 maximum. Six array elements exceed Sample's five fields.
  struct Case {
    const char* text;
    const char* message_part;
  } cases[] = {
      {R"({"count":1})", "missing field `id`"},
      {R"({"id":null})", "invalid type: null, expected a string"},
      {R"({"id":"x","count":8192.0})", "floating point"},
      {R"({"id":"x","count":-1})", "expected u32"},
      {R"({"id":"x","count":4294967296})", "expected u32"},
      {R"({"id":"x","count":1e3})", "floating point"},
      {R"({"id":"x","count":null})", "invalid type: null"},
      {R"({"id":"x","items":[{"note":"n"}]})", "missing field `name`"},
      {R"(["x",1,0.5,[],null,"extra"])", "invalid length 6, expected struct Sample with 5 elements"},
      {R"([])", "invalid length 0"},
      {R"("text")", "expected struct Sample"},
      {R"({"id":"x","ratio":"1"})", "expected f32"},
  };
  for (const auto& c : cases) {
    auto r = read_record_text<Sample>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().find(c.message_part), std::string::npos) << c.text << " -> " << r.error();
  }
}

TEST(RecordWriter, DeclaredOrderFloatsAndOmission) {
  Sample s;
  s.id = "a\"b\\c\n\x01";
  // 0.7f must be written in its shortest form, 0.7, not as the float's full decimal expansion.
  s.ratio = 0.7f;
  s.items = {Inner{"n", std::nullopt}, Inner{"m", "t"}};
  // Members keep insertion order (b before a) when written, while sorted_keys returns them in key
  // order.
  s.extra = Json::object({{"b", 1}, {"a", 2}});
  EXPECT_EQ(to_compact(to_json_value(s)),
            R"({"id":"a\"b\\c\n\u0001","count":7,"ratio":0.7,"items":[{"name":"n"},{"name":"m","note":"t"}],)"
            R"("extra":{"b":1,"a":2}})");
  EXPECT_EQ(to_compact(sorted_keys(s.extra)), R"({"a":2,"b":1})");
}

struct Flagged {
  static constexpr const char* record_name = "Flagged";
  std::vector<std::string> tags;
  std::optional<Json> stats;
  bool cut = false;
  Json kept;
};
template <class V> void describe(Flagged& r, V& v) {
  v("tags", r.tags, Def | OmitEmpty);
  // SortedKeys sorts nested objects too, including objects inside arrays, and applies only to this
  // field.
  v("stats", r.stats, OmitEmpty | SortedKeys);
  v("cut", r.cut, Def | OmitEmpty);
  v("kept", r.kept, Def);
}

TEST(RecordWriter, OmitEmptyAndSortedKeysFlags) {
  const Json nested = Json::parse(R"({"z":1,"a":[{"y":2,"b":3}],"m":{"d":4,"c":5}})");
  // A null stats is left out just like nullopt. kept has only Def, so null is still written. A
  // false cut is omitted through OmitEmpty. Sorting still reaches objects when stats is an array.
  struct Case {
    const char* name;
    Flagged value;
    const char* written;
  } cases[] = {
      {"all empty", Flagged{{}, std::nullopt, false, Json(nullptr)}, R"({"kept":null})"},
      {"stats null is left out", Flagged{{}, Json(nullptr), false, Json::object({{"b", 1}, {"a", 2}})},
       R"({"kept":{"b":1,"a":2}})"},
      {"present values; only the flagged field is sorted",
       Flagged{{"x"}, nested, true, nested},
       R"({"tags":["x"],"stats":{"a":[{"b":3,"y":2}],"m":{"c":5,"d":4},"z":1},"cut":true,)"
       R"("kept":{"z":1,"a":[{"y":2,"b":3}],"m":{"d":4,"c":5}}})"},
      {"stats that is not an object", Flagged{{}, Json::array({Json::object({{"b", 1}, {"a", 2}})}), false, 0},
       R"({"stats":[{"a":2,"b":1}],"kept":0})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_compact(to_json_value(c.value)), c.written) << c.name;
}

TEST(RecordWriter, FloatTexts) {
  // Whole values keep a ".0" suffix, and infinity and NaN are written as null.
  struct Case {
    float value;
    const char* text;
  } cases[] = {{0.7f, "0.7"}, {1.0f, "1.0"}, {0.95f, "0.95"}, {0.0f, "0.0"}, {2.5f, "2.5"},
               {std::numeric_limits<float>::infinity(), "null"}, {std::nanf(""), "null"}};
  for (const auto& c : cases) EXPECT_EQ(to_compact(json_f32(c.value)), c.text);
}

TEST(RecordWriter, PrettyFormAndBadUtf8) {
  Json v = Json::object({{"a", Json::array()}, {"b", Json::object()}, {"c", Json::array({1, "x"})}});
  // Two-space indentation is used, and empty arrays and objects stay on one line.
  EXPECT_EQ(to_pretty(v), "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    1,\n    \"x\"\n  ]\n}");
  EXPECT_EQ(to_pretty(Json::array()), "[]");
  // The invalid byte 0xff becomes the UTF-8 replacement character EF BF BD. lossy_utf8 does the
  // same for a lead byte 0xC3 that has no continuation byte.
  EXPECT_EQ(to_compact(Json(std::string("/m/\xff" "a"))), "\"/m/\xEF\xBF\xBD" "a\"");
  EXPECT_EQ(lossy_utf8("ok\xC3"), "ok\xEF\xBF\xBD");
}

}  // namespace
}  // namespace velmor

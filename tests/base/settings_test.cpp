/*
 * Checks how the settings record is kept on disk and in memory. Saving writes a byte-exact file
 * with owner-only permissions. Loading takes a file whole or falls back to the defaults whole. The
 * save_settings command checks its value, writes the file, and only then updates AppState and the
 * OFFLINE flag. Each test runs in its own TempHome, and SetUp calls init_settings so the shared
 * state starts from that empty home rather than from an earlier test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/folders.hpp"
#include "base/settings.hpp"
#include "support/test_support.hpp"

namespace velmor {
namespace {

using testing::invoke;
using testing::read_text;
using testing::TempHome;
using testing::write_text;

// Compared byte for byte: two-space indent, keys in field order, no trailing newline. Changing a
// field, its default or its order means changing this text too.
const char* const DEFAULT_FILE = R"({
  "language": "",
  "welcomed": false,
  "theme": "light",
  "modelsDir": "",
  "gpu": "auto",
  "ctx": 8192,
  "threads": 0,
  "memory": "auto",
  "temperature": 0.7,
  "topP": 0.95,
  "maxTokens": 0,
  "systemPrompt": "",
  "thinking": false,
  "defaultModel": "",
  "autoLoad": true,
  "sendOnEnter": true,
  "autoUpdate": true,
  "autoTitle": true,
  "apiServer": false,
  "apiPort": 8765,
  "apiKey": "",
  "offline": false
})";

struct SettingsTest : ::testing::Test {
  TempHome home;
  // Reloads from the fresh home, so AppState and OFFLINE hold nothing left by another test.
  void SetUp() override { init_settings(); }
  fs::path file() const { return home.data() / "settings.json"; }
};

TEST_F(SettingsTest, DefaultFileIsByteExact) {
  ASSERT_TRUE(save_settings_file(default_settings()));
  EXPECT_EQ(read_text(file()), DEFAULT_FILE);
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // Masking with 0777 drops the file-type bits. The file must be 0600 and the data folder 0700.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(home.data().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A theme of "light" together with offline false means the defaults were taken. Unknown keys are
// ignored and missing keys take defaults. Anything else refused anywhere loses every field,
// including the valid theme. This covers a float where an integer is wanted, values out of range
// (ctx -1 or 4294967296, apiPort 70000), a null, a duplicate key, text or a NUL after the object,
// leading bytes, a bare string and a too-large float. The array form is read by position, so its
// third item sets theme.
TEST_F(SettingsTest, FileReadingFallsBackWhole) {
  struct Case {
    std::string text;
    std::string theme;  // expected theme after loading; "light" means the default record
    bool offline;
  } cases[] = {
      {"{}", "light", false},
      {R"({"theme":"dark"})", "dark", false},
      {R"({"theme":"dark","offline":true,"unknown":{"x":[1]}})", "dark", true},
      {R"({"theme":"dark","offline":true,"ctx":8192.0})", "light", false},
      {R"({"theme":"dark","offline":true,"ctx":-1})", "light", false},
      {R"({"theme":"dark","offline":true,"ctx":4294967296})", "light", false},
      {R"({"theme":"dark","offline":true,"apiPort":70000})", "light", false},
      {R"({"theme":"dark","offline":true,"language":null})", "light", false},
      {R"({"theme":"dark","offline":true,"theme":"x"})", "light", false},
      {R"({"theme":"dark","offline":true} x)", "light", false},
      {"{\"theme\":\"dark\",\"offline\":true}  \r\n\t", "dark", true},
      {"\xEF\xBB\xBF{\"theme\":\"dark\",\"offline\":true}", "light", false},
      {R"({"theme":"dark","offline":true})" + std::string("\0garbage", 8), "light", false},
      {R"(["uz", true, "dark"])", "dark", false},
      {R"("dark")", "light", false},
      {R"({"theme":"dark","offline":true,"temperature":1e60})", "light", false},
      {"{\"theme\":\"da", "light", false},
  };
  for (const auto& c : cases) {
    write_text(file(), c.text);
    init_settings();
    // Read after init_settings, so it shows what the file gave.
    Settings s = AppState.copy();
    EXPECT_EQ(s.theme, c.theme) << c.text;
    EXPECT_EQ(OFFLINE.load(), c.offline) << c.text;
  }
}

// Reading with no file answers the compact default record and must not create the file.
TEST_F(SettingsTest, MissingFileGivesDefaultsAndCreatesNothing) {
  auto r = invoke("get_settings");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.payload, to_compact(to_json_value(default_settings())));
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(SettingsTest, SaveSettingsWritesAnswersAndSetsOffline) {
  auto r = invoke("save_settings", {{"value", {{"temperature", 1}, {"offline", true}, {"theme", "dark"}}}});
  ASSERT_TRUE(r.ok) << r.payload;
  // An integer 1 comes back as 1.0 in the answer and in the file, because temperature is held as a
  // float.
  EXPECT_NE(r.payload.find(R"("temperature":1.0)"), std::string::npos);
  EXPECT_TRUE(OFFLINE.load());
  EXPECT_EQ(AppState.copy().theme, "dark");
  EXPECT_NE(read_text(file()).find("\"temperature\": 1.0,"), std::string::npos);
  // The next start reads back what was saved.
  init_settings();
  EXPECT_EQ(AppState.copy().theme, "dark");
}

// A key is made only when apiServer is on and apiKey is empty: 42 characters, the 10-character
// prefix and 32 lowercase hex digits. Sending the answer back keeps its key. Saving with the
// server off and no key leaves it empty. Two spaces are not empty, so they are kept.
TEST_F(SettingsTest, ApiKeyIsMadeOnlyWhenEmptyAndServerOn) {
  auto on = invoke("save_settings", {{"value", {{"apiServer", true}}}});
  ASSERT_TRUE(on.ok);
  std::string key = on.json()["apiKey"];
  EXPECT_EQ(key.size(), 42u);
  EXPECT_EQ(key.substr(0, 10), "sk-velmor-");
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef", 10), std::string::npos);
  auto again = invoke("save_settings", {{"value", on.json()}});
  EXPECT_EQ(again.json()["apiKey"], key);
  auto off = invoke("save_settings", {{"value", {{"apiServer", false}}}});
  EXPECT_EQ(off.json()["apiKey"], "");
  auto blanks = invoke("save_settings", {{"value", {{"apiServer", true}, {"apiKey", "  "}}}});
  EXPECT_EQ(blanks.json()["apiKey"], "  ");
}

// Argument errors carry the argument and command names. Port 0 gives E_PORT with the value. Floats
// beyond f32 range are refused whatever their sign.
TEST_F(SettingsTest, SaveSettingsRefusals) {
  struct Case {
    Json args;
    std::string error;
  } cases[] = {
      {Json::object(), "invalid args `value` for command `save_settings`: command save_settings missing required key value"},
      {{{"value", 5}}, "invalid args `value` for command `save_settings`: invalid type: integer `5`, expected struct Settings"},
      {{{"value", {{"apiPort", 0}}}}, "E_PORT|0"},
      {{{"value", {{"temperature", 1e60}}}}, "invalid args `value` for command `save_settings`: invalid value: temperature is not a finite f32"},
      {{{"value", {{"topP", -1e300}}}}, "invalid args `value` for command `save_settings`: invalid value: topP is not a finite f32"},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // Covers each kind of control character in the key, one of them spanning two bytes and one an
  // embedded NUL; the std::string constructor with a length keeps the NUL.
  for (std::string key : {std::string("a\nb"), std::string("a\r"), std::string("\tkey"), std::string("k\x7f"),
                          std::string("k\xc2\x85"), std::string("a\0b", 3)})
    all.push_back({{{"value", {{"apiServer", true}, {"apiKey", key}}}},
                   "invalid args `value` for command `save_settings`: "
                   "invalid value: apiKey holds a control character"});
  for (const auto& c : all) {
    auto r = invoke("save_settings", c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.payload, c.error) << c.args.dump();
  }
  // No refused save may write the file.
  EXPECT_FALSE(fs::exists(file()));
}

// The failed move must leave both the theme and OFFLINE as they were, so memory is changed only
// after the write succeeds.
TEST_F(SettingsTest, FailedWriteKeepsStateAndOffline) {
  ASSERT_TRUE(invoke("save_settings", {{"value", {{"theme", "dark"}}}}).ok);
  // A folder in place of the file makes the move fail.
  fs::remove(file());
  // The folder holds a child, so it is not empty and the rename over it fails.
  fs::create_directories(file() / "blocker");
  auto r = invoke("save_settings", {{"value", {{"theme", "other"}, {"offline", true}}}});
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.payload.find("os error"), std::string::npos) << r.payload;
  EXPECT_EQ(AppState.copy().theme, "dark");
  EXPECT_FALSE(OFFLINE.load());
}

}  // namespace
}  // namespace velmor

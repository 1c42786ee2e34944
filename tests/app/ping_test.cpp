/*
 * Tests the version ping. A turn sends a GET to the version endpoint at VELMOR_TEST_MAKER_ORIGIN,
 * carrying the stored install identifier as the device query. start_version_ping and
 * stop_version_ping repeat such turns on a background thread. The fixture provides a temporary
 * home and a logging fake server, and turns automatic updates on before each test. Its destructor
 * stops the ping before turning updates back on. install_id reads, keeps or replaces the
 * install-id file in the data folder, and the tests check which contents survive and how a new one
 * is written.
 */
#include "app/ping.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "fakes/http_fakes.hpp"
#include "base/settings.hpp"
#include "base/uuid.hpp"
#include "support/test_support.hpp"

using namespace velmor;
using namespace velmor::testing;

namespace {

// Upper-case hyphenated form, one of the forms install_id returns unchanged.
constexpr const char* SAMPLE_ID = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";

// Copies the shared settings, changes one field and stores the whole value back, so the other
// settings keep their values.
void set_auto_update(bool on) {
  Settings settings = AppState.copy();
  settings.autoUpdate = on;
  AppState.replace(settings);
}

struct PingTest : ::testing::Test {
  TempHome home;
  CleanNetwork network;
  RequestLog log;
  int answer_status = 200;
  FakeHttpServer maker{[this](httplib::Server& s) {
    s.Get("/velmor/version.json", [this](const httplib::Request& req, httplib::Response& res) {
      log.add(req);
      res.status = answer_status;
      res.set_content(R"({"latest":"9.9.9"})", "application/json");
    });
    // Redirects to itself without end, so a turn can be checked for giving up on a redirect loop.
    s.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
  }};
  ScopedEnv origin{"VELMOR_TEST_MAKER_ORIGIN", maker.origin()};

  // Turns need automatic updates on; starting from a known value keeps each test independent of
  // the ones before it.
  PingTest() { set_auto_update(true); }
  // The destructor body runs before members are destroyed, so the ping thread stops while the fake
  // server still exists. The setting is then put back for the next test.
  ~PingTest() override {
    stop_version_ping();
    set_auto_update(true);
  }
  fs::path id_file() const { return home.data() / "install-id"; }
};

TEST_F(PingTest, TurnSendsTheIdentifierAsFoundWithTheUserAgent) {
  // A braced form plus a line break; both the query and the file must show it untouched.
  const std::string stored = std::string("{") + SAMPLE_ID + "}";
  write_text(id_file(), stored + "\n");
  // True means the turn went ahead and tried to send, whatever the answer; false means it was
  // skipped.
  ASSERT_TRUE(version_ping_turn());
  auto seen = log.all();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/velmor/version.json?device=" + stored);  // braces and case kept, not encoded
  EXPECT_EQ(seen[0].header("User-Agent"), "Velmor/1.0.4");
  EXPECT_TRUE(seen[0].body.empty());
  EXPECT_EQ(read_text(id_file()), stored + "\n");  // a usable file is never rewritten
}

TEST_F(PingTest, FirstSendingTurnCreatesTheIdentifierAndLaterTurnsReuseIt) {
  // The first turn writes a new identifier and the second reads it back, so both requests carry
  // the same device value.
  ASSERT_TRUE(version_ping_turn());
  ASSERT_TRUE(version_ping_turn());
  std::string id = read_text(id_file());
  // The whole file content is the identifier, with no line break after it.
  EXPECT_TRUE(is_uuid(id));
  auto seen = log.all();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/velmor/version.json?device=" + id);
  EXPECT_EQ(seen[1].target, seen[0].target);
}

TEST_F(PingTest, TurnIsSkippedWhileAutomaticUpdatesAreOffOrOfflineIsOn) {
  struct Case {
    bool auto_update;
    bool offline;
  };
  // The three combinations other than updates-on and online; each must skip the turn.
  for (auto [auto_update, offline] : {Case{false, false}, Case{true, true}, Case{false, true}}) {
    set_auto_update(auto_update);
    OFFLINE.store(offline);
    EXPECT_FALSE(version_ping_turn()) << auto_update << offline;
  }
  EXPECT_EQ(log.count(), 0u);
  EXPECT_FALSE(fs::exists(id_file()));  // created at the first sending turn only
}

TEST_F(PingTest, BadAnswersEndTheTurnQuietly) {
  write_text(id_file(), SAMPLE_ID);
  // A 404 still counts as a turn taken and leaves the identifier file alone.
  answer_status = 404;
  EXPECT_TRUE(version_ping_turn());
  EXPECT_EQ(log.count(), 1u);
  EXPECT_EQ(read_text(id_file()), SAMPLE_ID);

  // An endless answer is dropped at its head; a redirect loop gives up; an unreachable host fails.
  TcpFake endless(endless_body());
  std::string closed_origin;
  {
    TcpFake closed([](int) {});
    closed_origin = closed.origin();
  }
  // Appending the endpoint path after "/loop?" turns it into a query string, so the request lands
  // on the self-redirect route.
  for (const std::string& where : {endless.origin(), maker.origin() + "/loop?", closed_origin}) {
    ScopedEnv elsewhere("VELMOR_TEST_MAKER_ORIGIN", where);
    EXPECT_TRUE(version_ping_turn()) << where;
  }
  // The endless answer was read once, on a single connection.
  EXPECT_EQ(endless.connections(), 1);
}

TEST_F(PingTest, InstallIdAcceptsFourFormsAndReplacesAnythingElse) {
  struct Case {
    std::string content;
    std::optional<std::string> kept;  // none: replaced by a new identifier
  };
  const std::string lower = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  // Kept: lower, upper, unhyphenated, braced and URN forms, with outer blanks and line breaks
  // trimmed from the returned value. Replaced: empty text, non-hex text, one digit short, an
  // unclosed brace, a non-hex last digit, one digit too many, a stray leading byte, and two
  // identifiers.
  const Case cases[] = {
      {lower, lower},
      {SAMPLE_ID, SAMPLE_ID},
      {"3F2504E04F8941D39A0C0305E82C3301", "3F2504E04F8941D39A0C0305E82C3301"},
      {"{" + lower + "}\n", "{" + lower + "}"},
      {"URN:uuid:" + lower + "\r\n", "URN:uuid:" + lower},
      {" \t\u3000" + lower + "\u00a0\n", lower},
      {"", std::nullopt},
      {"not an identifier", std::nullopt},
      {lower.substr(1), std::nullopt},
      {"{" + lower, std::nullopt},
      {"urn:uuid:" + lower.substr(0, 35) + "g", std::nullopt},
      {"3f2504e0-4f89-41d3-9a0c-0305e82c33011", std::nullopt},
      {"\xff" + lower, std::nullopt},
      {lower + " " + lower, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    write_text(id_file(), c.content);
    std::string id = install_id();
    if (c.kept) {
      EXPECT_EQ(id, *c.kept);
      // A kept identifier leaves the file byte for byte as written, outer blanks included.
      EXPECT_EQ(read_text(id_file()), c.content);
      continue;
    }
    EXPECT_TRUE(is_uuid(id));
    // New identifiers use lower-case hex only.
    for (char ch : id) EXPECT_FALSE(ch >= 'A' && ch <= 'F');
    EXPECT_EQ(read_text(id_file()), id);  // written whole, without a line break
    // A second call reads back what the first wrote, so the new identifier is stable.
    EXPECT_EQ(install_id(), id);
  }
}

TEST_F(PingTest, InstallIdIsWrittenDirectlyAndPrivately) {
  std::string id = install_id();
  struct stat st {};
  ASSERT_EQ(::stat(id_file().c_str(), &st), 0);
  // Only the owner may read and write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(home.data())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"install-id"});  // no temporary file left beside it
  EXPECT_EQ(install_id(), id);
}

TEST_F(PingTest, UnwritableInstallIdGivesAFreshIdentifierEachTime) {
  fs::create_directories(id_file());  // a folder where the file belongs: neither readable nor writable as one
  std::string first = install_id();
  std::string second = install_id();
  EXPECT_TRUE(is_uuid(first));
  EXPECT_TRUE(is_uuid(second));
  // With nowhere to keep it, each call makes a new identifier, so two calls differ.
  EXPECT_NE(first, second);
}

TEST_F(PingTest, ThreadRepeatsItsTurnsAndStops) {
  // No first delay and 20 ms between turns.
  start_version_ping(std::chrono::milliseconds(0), std::chrono::milliseconds(20));
  start_version_ping(std::chrono::milliseconds(0), std::chrono::milliseconds(20));  // one thread per run
  // Three logged requests show the loop repeats its turns.
  ASSERT_TRUE(log.wait_for_count(3));
  stop_version_ping();
  auto seen = log.all();
  // Every turn reuses the same identifier.
  for (const auto& request : seen) EXPECT_EQ(request.target, seen[0].target);
}

TEST_F(PingTest, StopEndsTheFirstWaitAndARequestUnderWay) {
  // With the default delays, stopping at once must end the first wait before any request goes out.
  start_version_ping();
  stop_version_ping();
  EXPECT_EQ(log.count(), 0u);

  std::atomic<bool> seen{false};
  // The fake sets seen once the request arrives and then never answers.
  TcpFake silent(stall_after_request(seen));
  ScopedEnv elsewhere("VELMOR_TEST_MAKER_ORIGIN", silent.origin());
  // With a 12-hour interval, only the first turn can run during the test.
  start_version_ping(std::chrono::milliseconds(0), std::chrono::hours(12));
  // Polls for up to 20 seconds (4000 × 5 ms) until the request reaches the fake.
  for (int i = 0; i < 4000 && !seen.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(seen.load());
  // stop_version_ping must return while the request still waits for an answer.
  stop_version_ping();
  EXPECT_EQ(silent.connections(), 1);
}

}  // namespace

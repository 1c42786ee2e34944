// The signed self-update, end to end through the shell's command registry: a loopback fake serves the
// manifest and the file, keys and signatures come from Debian's minisign tool, and a stand-in file plays
// the application (never this test binary).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "fakes/file_server.hpp"
#include "fakes/http_fakes.hpp"
#include "base/app_handle.hpp"
#include "base/settings.hpp"
#include "shell/ipc.hpp"
#include "shell/updater.hpp"
#include "support/test_support.hpp"

namespace velmor {
namespace {

namespace fs = std::filesystem;
using testing::Behaviour;
using testing::EventRecorder;
using testing::FakeFileServer;
using testing::read_text;
using testing::TempHome;
using testing::write_text;

// EVP_EncodeBlock writes a terminating NUL after the encoded text, hence the extra byte in the
// buffer; the returned length leaves it out. For example, 5 bytes need 4 * ((5 + 2) / 3) = 8
// characters in a 9-byte buffer, and the result is cut to 8.
std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Byte i is (i * 131 + seed) & 0xFF, so two payloads with different seeds differ, and any two
// files of these sizes can be told apart.
std::string binary_payload(std::size_t size, char seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + static_cast<std::size_t>(seed)) & 0xFF);
  return bytes;
}

fs::perms mode_of(const fs::path& p) { return fs::status(p).permissions(); }

// The names in a folder, used to check that no temporary file is left next to the application.
std::vector<std::string> folder_listing(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  return names;
}

// The restart callback records the paths it would restart. A mutex guards the list because the
// callback may run on the task runtime while the test reads it.
struct Restarts {
  std::mutex lock;
  std::vector<fs::path> calls;
  std::vector<fs::path> all() {
    std::lock_guard guard(lock);
    return calls;
  }
};

struct CallResult {
  bool ok = false;
  std::string payload;
};

// Answers of calls that run on the task runtime.
struct PendingCall {
  // The promise lives on the heap because the answer may arrive on another thread after start_call
  // has returned and moved the PendingCall. The callback holds its own share of the promise, so
  // the answer always has a live promise to set.
  std::shared_ptr<std::promise<CallResult>> promise = std::make_shared<std::promise<CallResult>>();
  std::future<CallResult> future = promise->get_future();
  CallResult get() {
    // Waiting at most 60 seconds leaves room for downloads and for the stall limits in the tests
    // below.
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) throw std::runtime_error("no answer");
    return future.get();
  }
};

PendingCall start_call(const std::string& cmd, Json args) {
  PendingCall pending;
  auto promise = pending.promise;
  route_call(IpcCall{cmd, std::move(args)},
             [promise](bool ok, const std::string& payload) { promise->set_value({ok, payload}); });
  return pending;
}

// Starts a call and blocks until its answer arrives.
CallResult call(const std::string& cmd, Json args = Json::object()) { return start_call(cmd, std::move(args)).get(); }

class UpdaterTest : public ::testing::Test {
 protected:
  TempHome home;
  EventRecorder events;
  FakeFileServer server;
  HostingConfig config = generate_context();
  std::shared_ptr<Restarts> restarts = std::make_shared<Restarts>();
  fs::path app;
  // The literal is split after \x7f because a following E would otherwise be read as part of the
  // hex escape. The explicit length of 20 (15 + 1 + 1 + 3) keeps the embedded NUL.
  const std::string old_app = std::string("old application\0\x7f" "ELF", 20);

  void SetUp() override {
    init_settings();
    OFFLINE.store(false);
    // Forgets any update an earlier test found, so installing without a fresh check is refused.
    UPDATER.remember(std::nullopt);
    app = home.root / "opt" / "velmor" / "velmor";
    write_text(app, old_app);
    // An unusual mode is set so that the install test can check the replacement keeps it.
    fs::permissions(app, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    // Registers the updater commands with default limits and this test's release key; tests that
    // need other limits register again.
    use_limits({});
  }

  void TearDown() override {
    OFFLINE.store(false);
    PLUGIN_COMMANDS.clear();
  }

  UpdaterSetup setup_with(UpdateLimits limits, std::string public_key) {
    UpdaterSetup setup;
    setup.manifest_url = server.url(std::string(UPDATE_MANIFEST_PATH));
    setup.public_key = std::move(public_key);
    setup.limits = limits;
    setup.application = app;
    // The lambda holds its own share of the log, so the log stays alive for as long as the
    // registered callback does.
    setup.restart = [log = restarts](const fs::path& application) -> std::expected<void, std::string> {
      std::lock_guard guard(log->lock);
      log->calls.push_back(application);
      return {};
    };
    return setup;
  }

  void use_limits(UpdateLimits limits) { register_updater_commands(config, setup_with(limits, release_public_key())); }

  // A key pair made with minisign, once per name and test.
  fs::path key(const std::string& name) {
    fs::path base = home.root / "keys" / name;
    if (!fs::exists(base.string() + ".sec")) {
      fs::create_directories(base.parent_path());
      std::string cmd = "minisign -G -W -f -p " + base.string() + ".pub -s " + base.string() + ".sec >/dev/null 2>&1";
      EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    return base;
  }
  std::string release_public_key() { return base64(read_text(key("release").string() + ".pub")); }

  // The .minisig file text of `data`; prehashed is minisign's default, -l the plain form.
  std::string sign(const fs::path& key_base, const std::string& data, bool prehashed = true,
                   const std::string& comment = "timestamp:1700000000 file:velmor") {
    fs::path file = home.root / "signing" / "payload";
    write_text(file, data);
    // The old signature is removed first, so a signing run that fails is not hidden by reading a
    // previous .minisig.
    fs::remove(file.string() + ".minisig");
    // -t sets the trusted comment that the signature covers; the install test with an edited
    // comment depends on that.
    std::string cmd = "minisign -S -W " + std::string(prehashed ? "" : "-l ") + "-s " + key_base.string() +
                      ".sec -m " + file.string() + " -t '" + comment + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return read_text(file.string() + ".minisig");
  }

  std::string manifest(const std::string& version, const std::string& signature_file, bool with_details = true) {
    // The manifest carries the whole .minisig file text encoded in base64. Both platforms get the
    // same entry, and the updater reads the linux-x86_64 one.
    Json entry = {{"url", server.url("/files/velmor")}, {"signature", base64(signature_file)}};
    Json m = Json::object();
    m["version"] = version;
    if (with_details) {
      // notes is a JSON string whose text is itself JSON; the check answers it unchanged as body.
      m["notes"] = R"({"en":"Faster answers"})";
      m["pub_date"] = "2030-01-02T03:04:05Z";
    }
    m["platforms"] = Json{{"windows-x86_64", entry}, {"linux-x86_64", entry}};
    return to_compact(m);
  }

  // Serves `bytes` as the new application and a manifest naming `version` with `signature_file`.
  void publish(const std::string& version, const std::string& bytes, const std::string& signature_file) {
    server.put("/files/velmor", bytes);
    server.put(std::string(UPDATE_MANIFEST_PATH), manifest(version, signature_file));
  }

  // Publishes a correctly signed newer version and lets the check find it.
  void find_update(const std::string& bytes) {
    publish("99.0.0", bytes, sign(key("release"), bytes));
    // timeout is passed as a command argument, in the same units the other checks use.
    auto found = call("plugin:updater|check", {{"timeout", 20000}});
    ASSERT_TRUE(found.ok) << found.payload;
    // A null payload means no newer version was found; anything else means the check now remembers
    // the update to install.
    ASSERT_NE(found.payload, "null");
  }

  std::vector<Json> progress_of(const std::string& id) {
    std::vector<Json> out;
    for (auto& [name, payload] : events.snapshot())
      if (name == UPDATER_PROGRESS_EVENT && payload.value("id", "") == id) out.push_back(payload);
    return out;
  }

  void expect_untouched() {
    EXPECT_EQ(read_text(app), old_app);
    // Besides the unchanged bytes, the folder must still hold only the application, with no
    // leftover temporary file.
    EXPECT_EQ(folder_listing(app.parent_path()), std::vector<std::string>{"velmor"});
    EXPECT_TRUE(restarts->all().empty());
  }
};

TEST(Semver, PrecedenceTable) {
  struct Case {
    const char *a, *b;
    // order is the expected sign of compare(a, b); the swapped comparison must give the opposite
    // sign.
    int order;  // sign of a compared with b
  } cases[] = {
      {"1.0.10", "1.0.4", 1},
      {"1.0.4", "1.0.4", 0},
      {"1.0.3", "1.0.4", -1},
      {"1.10.0", "1.9.9", 1},
      {"2.0.0", "1.99.99", 1},
      {"1.0.0-alpha", "1.0.0", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-alpha.beta", "1.0.0-beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-rc.1", "1.0.0", -1},
      {"1.0.5-rc.1", "1.0.4", 1},
      {"1.0.4+build.7", "1.0.4", 0},
      {"1.0.4-x-y", "1.0.4-x", 1},
      {"18446744073709551615.0.0", "18446744073709551614.9.9", 1},
  };
  for (const auto& c : cases) {
    auto a = parse_semver(c.a), b = parse_semver(c.b);
    ASSERT_TRUE(a && b) << c.a << " / " << c.b;
    auto sign = [](int v) { return (v > 0) - (v < 0); };
    EXPECT_EQ(sign(compare_semver(*a, *b)), c.order) << c.a << " vs " << c.b;
    EXPECT_EQ(sign(compare_semver(*b, *a)), -c.order) << c.b << " vs " << c.a;
  }
}

TEST(Semver, RefusesWhatIsNotASemanticVersion) {
  // Refused: missing or extra parts, a leading v or space, leading zeros in numeric parts or
  // numeric prerelease parts, empty parts or identifiers, a space in an identifier, and a major
  // version that overflows 64 bits.
  for (const char* text : {"", "1.0", "1.0.4.1", "v1.0.4", "01.0.4", "1.00.4", "1..4", "1.0.x", "1.0.4-", "1.0.4+",
                           "1.0.4-01", "1.0.4-al pha", "1.0.4-a..b", "18446744073709551616.0.0", " 1.0.4"})
    EXPECT_FALSE(parse_semver(text)) << text;
  // A leading zero is allowed in an identifier that is not purely numeric (0a) and in build
  // metadata (001).
  for (const char* text : {"0.0.0", "1.0.4-0a", "1.0.4-rc.1+exp.sha.5114f85", "1.0.4+001"})
    EXPECT_TRUE(parse_semver(text)) << text;
}

TEST_F(UpdaterTest, CheckAnswersOnlyANewerVersion) {
  std::string sig = sign(key("release"), "x");
  std::string current = APP_VERSION;
  struct Case {
    std::string version;
    bool newer;
  } cases[] = {{"99.0.0", true}, {current, false}, {"0.9.0", false}, {current + "-rc.1", false}, {current + "+1", false}};
  for (const auto& c : cases) {
    server.put(std::string(UPDATE_MANIFEST_PATH), manifest(c.version, sig));
    auto answer = call("plugin:updater|check", {{"timeout", 20000}});
    ASSERT_TRUE(answer.ok) << c.version << ": " << answer.payload;
    if (!c.newer) {
      EXPECT_EQ(answer.payload, "null") << c.version;
      continue;
    }
    Json expected = {{"version", c.version},
                     {"currentVersion", current},
                     {"date", "2030-01-02T03:04:05Z"},
                     {"body", R"({"en":"Faster answers"})"}};
    EXPECT_EQ(answer.payload, to_compact(expected));
  }

  // Notes and date are optional.
  server.put(std::string(UPDATE_MANIFEST_PATH), manifest("99.0.1", sig, false));
  auto bare = call("plugin:updater|check", {{"timeout", 20000}});
  ASSERT_TRUE(bare.ok) << bare.payload;
  EXPECT_EQ(bare.payload, to_compact(Json{{"version", "99.0.1"}, {"currentVersion", current}, {"date", nullptr}, {"body", nullptr}}));
  // Each check fetched the manifest again: six checks in all, with no cached answer.
  EXPECT_EQ(server.request_count(std::string(UPDATE_MANIFEST_PATH)), std::size(cases) + 1);
}

TEST_F(UpdaterTest, BadManifestsAreRefusedClearly) {
  std::string good_sig = base64(sign(key("release"), "x"));
  Json entry = {{"url", server.url("/files/velmor")}, {"signature", good_sig}};
  auto with = [&](Json m) { return to_compact(m); };
  struct Case {
    std::string name, text, fragment;
  } cases[] = {
      {"not JSON", "<html>not found</html>", "not valid JSON"},
      {"not an object", "[\"99.0.0\"]", "not a JSON object"},
      {"NUL after a good manifest", with({{"version", "99.0.0"}, {"platforms", {{"linux-x86_64", entry}}}}) + std::string("\0garbage", 8),
       "not valid JSON"},
      {"no version", with({{"platforms", {{"linux-x86_64", entry}}}}), "missing field `version`"},
      {"invalid version", with({{"version", "99.0"}, {"platforms", {{"linux-x86_64", entry}}}}), "`99.0` is not a semantic version"},
      {"no platforms", with({{"version", "99.0.0"}}), "no platforms"},
      {"other platforms only", with({{"version", "99.0.0"}, {"platforms", {{"windows-x86_64", entry}, {"darwin-aarch64", entry}}}}),
       "no entry for linux-x86_64"},
      {"no url", with({{"version", "99.0.0"}, {"platforms", {{"linux-x86_64", {{"signature", good_sig}}}}}}), "missing field `url`"},
      {"signature not base64",
       with({{"version", "99.0.0"}, {"platforms", {{"linux-x86_64", {{"url", "http://127.0.0.1:1/x"}, {"signature", "***"}}}}}}),
       "signature"},
      {"signature not a minisign file",
       with({{"version", "99.0.0"}, {"platforms", {{"linux-x86_64", {{"url", "http://127.0.0.1:1/x"}, {"signature", base64("hello")}}}}}}),
       "not a minisign signature"},
  };
  for (const auto& c : cases) {
    server.put(std::string(UPDATE_MANIFEST_PATH), c.text);
    auto answer = call("plugin:updater|check", {{"timeout", 20000}});
    EXPECT_FALSE(answer.ok) << c.name;
    EXPECT_TRUE(answer.payload.starts_with("E_UPDATE|")) << c.name << ": " << answer.payload;
    EXPECT_NE(answer.payload.find(c.fragment), std::string::npos) << c.name << ": " << answer.payload;
  }
  // None of them left an update to install.
  auto install = call("plugin:updater|download_and_install", {{"id", "r"}, {"version", "99.0.0"}});
  EXPECT_FALSE(install.ok);
  EXPECT_TRUE(install.payload.starts_with("E_UPDATE|no update to version 99.0.0")) << install.payload;
}

TEST_F(UpdaterTest, OfflineAsksNothing) {
  find_update("new application");
  std::size_t before = server.requests().size();
  OFFLINE.store(true);
  auto check = call("plugin:updater|check", {{"timeout", 20000}});
  auto install = call("plugin:updater|download_and_install", {{"id", "r"}, {"version", "99.0.0"}});
  EXPECT_EQ(check.payload, "E_OFFLINE");
  EXPECT_FALSE(check.ok);
  EXPECT_EQ(install.payload, "E_OFFLINE");
  EXPECT_FALSE(install.ok);
  // With OFFLINE set, neither command sent a request to the server.
  EXPECT_EQ(server.requests().size(), before);
  expect_untouched();
}

TEST_F(UpdaterTest, GoodUpdateReplacesTheApplicationAndRestarts) {
  for (bool prehashed : {true, false}) {
    SCOPED_TRACE(prehashed ? "prehashed" : "plain");
    // 16 + 300000 bytes, so the download arrives in several progress chunks; the seed differs
    // between the two passes, so the second install really changes the file.
    std::string new_app = "new application " + binary_payload(300000, prehashed ? 'a' : 'b');
    publish("99.0.0", new_app, sign(key("release"), new_app, prehashed));
    ASSERT_TRUE(call("plugin:updater|check", {{"timeout", 20000}}).ok);
    std::string id = prehashed ? "install-1" : "install-2";

    auto answer = call("plugin:updater|download_and_install", {{"id", id}, {"version", "99.0.0"}});
    ASSERT_TRUE(answer.ok) << answer.payload;
    EXPECT_EQ(answer.payload, "null");
    EXPECT_EQ(read_text(app), new_app);
    // The replacement keeps the mode set in SetUp.
    EXPECT_EQ(mode_of(app), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    EXPECT_EQ(folder_listing(app.parent_path()), std::vector<std::string>{"velmor"});
    EXPECT_EQ(restarts->all().back(), app);

    // Started (with the announced length), chunks that add up to the file, Finished last.
    auto progress = progress_of(id);
    ASSERT_GE(progress.size(), 3u);
    EXPECT_EQ(to_compact(progress.front()),
              to_compact(Json{{"id", id}, {"event", "Started"}, {"data", {{"contentLength", new_app.size()}}}}));
    EXPECT_EQ(to_compact(progress.back()), to_compact(Json{{"id", id}, {"event", "Finished"}}));
    std::uint64_t received = 0;
    // The events between the first and the last must all be Progress, and their chunkLength values
    // must add up to the file size.
    for (std::size_t i = 1; i + 1 < progress.size(); ++i) {
      EXPECT_EQ(progress[i]["event"], "Progress");
      received += progress[i]["data"]["chunkLength"].get<std::uint64_t>();
    }
    EXPECT_EQ(received, new_app.size());
  }
  // One restart for each of the two installs.
  EXPECT_EQ(restarts->all().size(), 2u);
}

TEST_F(UpdaterTest, UnknownLengthStartsAtZero) {
  std::string new_app = binary_payload(50000, 'c');
  find_update(new_app);
  Behaviour no_length;
  no_length.omit_length = true;
  server.set_fallback("/files/velmor", no_length);
  auto answer = call("plugin:updater|download_and_install", {{"id", "u"}, {"version", "99.0.0"}});
  ASSERT_TRUE(answer.ok) << answer.payload;
  auto progress = progress_of("u");
  ASSERT_FALSE(progress.empty());
  // Without a Content-Length from the server, Started announces 0.
  EXPECT_EQ(progress.front()["data"]["contentLength"], 0);
  EXPECT_EQ(read_text(app), new_app);
}

TEST_F(UpdaterTest, BadSignaturesLeaveTheApplicationByteIdentical) {
  std::string new_app = "new application " + binary_payload(20000, 'd');
  std::string good = sign(key("release"), new_app);
  std::string altered = new_app;
  // Flipping the lowest bit of the middle byte changes one byte; the good signature then no longer
  // matches.
  altered[new_app.size() / 2] ^= 0x01;
  std::string edited_comment = good;
  // The replacement is 20 characters, the length of the text it replaces, so only the trusted
  // comment changes while the signature bytes stay as signed.
  edited_comment.replace(edited_comment.find("timestamp:1700000000"), 20, "timestamp:1700000001");
  struct Case {
    std::string name, served, signature, fragment;
  } cases[] = {
      {"another key", new_app, sign(key("other"), new_app), "another key"},
      {"another key, plain", new_app, sign(key("other"), new_app, false), "another key"},
      {"one byte altered", altered, good, "does not match the file"},
      {"one byte altered, plain", altered, sign(key("release"), new_app, false), "does not match the file"},
      {"trusted comment edited", new_app, edited_comment, "trusted comment"},
  };
  for (const auto& c : cases) {
    publish("99.0.0", c.served, c.signature);
    ASSERT_TRUE(call("plugin:updater|check", {{"timeout", 20000}}).ok) << c.name;
    auto answer = call("plugin:updater|download_and_install", {{"id", c.name}, {"version", "99.0.0"}});
    EXPECT_FALSE(answer.ok) << c.name;
    EXPECT_TRUE(answer.payload.starts_with("E_SIGNATURE|")) << c.name << ": " << answer.payload;
    EXPECT_NE(answer.payload.find(c.fragment), std::string::npos) << c.name << ": " << answer.payload;
    // The whole file arrived before it was refused.
    EXPECT_EQ(progress_of(c.name).back()["event"], "Finished") << c.name;
    expect_untouched();
  }

  // A build without a key refuses before downloading anything.
  register_updater_commands(config, setup_with({}, ""));
  publish("99.0.0", new_app, good);
  ASSERT_TRUE(call("plugin:updater|check", {{"timeout", 20000}}).ok);
  std::size_t downloads = server.request_count("/files/velmor");
  auto keyless = call("plugin:updater|download_and_install", {{"id", "k"}, {"version", "99.0.0"}});
  EXPECT_EQ(keyless.payload, "E_SIGNATURE|this build has no update key");
  EXPECT_EQ(server.request_count("/files/velmor"), downloads);
  expect_untouched();
}

TEST_F(UpdaterTest, FailedDownloadsLeaveTheApplication) {
  std::string new_app = binary_payload(40000, 'e');
  Behaviour stall;
  stall.stall_after = 1000;
  Behaviour unannounced;
  unannounced.omit_length = true;
  Behaviour missing;
  missing.status = 404;
  struct Case {
    std::string name;
    Behaviour behaviour;
    UpdateLimits limits;
    std::string prefix;
  } cases[] = {
      {"stalled", stall, {.stall = std::chrono::milliseconds(300)}, "E_NET|the download stalled"},
      {"announced too large", Behaviour{}, {.max_bytes = 10000}, "E_UPDATE|the update is larger than 10000 bytes"},
      {"grows too large", unannounced, {.max_bytes = 10000}, "E_UPDATE|the update is larger than 10000 bytes"},
      {"not found", missing, {}, "E_NET|HTTP status 404"},
  };
  for (const auto& c : cases) {
    // Limits are registered again for each case, and each case then checks again, because
    // registering replaces the commands.
    use_limits(c.limits);
    find_update(new_app);
    server.set_fallback("/files/velmor", c.behaviour);
    auto answer = call("plugin:updater|download_and_install", {{"id", c.name}, {"version", "99.0.0"}});
    EXPECT_FALSE(answer.ok) << c.name;
    EXPECT_TRUE(answer.payload.starts_with(c.prefix)) << c.name << ": " << answer.payload;
    expect_untouched();
    // Frees any connection the stalled server still holds before the next case.
    server.release_stalls();
  }
}

TEST_F(UpdaterTest, SlowDownloadThatMovesIsNotCut) {
  // Each pause is a tenth of the stall limit, and the whole transfer lasts longer than the limit.
  use_limits({.stall = std::chrono::milliseconds(1000)});
  std::string new_app = binary_payload(4096, 'f');
  find_update(new_app);
  Behaviour slow;
  slow.chunk = 256;
  slow.delay = std::chrono::milliseconds(100);
  server.set_fallback("/files/velmor", slow);
  auto answer = call("plugin:updater|download_and_install", {{"id", "slow"}, {"version", "99.0.0"}});
  ASSERT_TRUE(answer.ok) << answer.payload;
  EXPECT_EQ(read_text(app), new_app);
  EXPECT_EQ(restarts->all().size(), 1u);
}

TEST_F(UpdaterTest, OneInstallAtATime) {
  std::string new_app = binary_payload(30000, 'g');
  find_update(new_app);
  Behaviour stall;
  stall.stall_after = 1000;
  server.set_fallback("/files/velmor", stall);

  auto first = start_call("plugin:updater|download_and_install", {{"id", "first"}, {"version", "99.0.0"}});
  // Waiting for the first install's first progress event makes sure it is running before the
  // second install starts.
  ASSERT_TRUE(events.wait_for(UPDATER_PROGRESS_EVENT, [](const Json& p) { return p.value("id", "") == "first"; }));
  auto second = call("plugin:updater|download_and_install", {{"id", "second"}, {"version", "99.0.0"}});
  EXPECT_FALSE(second.ok);
  // The second install is refused with E_BUSY and emits no progress events.
  EXPECT_EQ(second.payload, "E_BUSY");
  EXPECT_TRUE(progress_of("second").empty());

  // Releasing the stall lets the first install finish and restart once.
  server.release_stalls();
  auto done = first.get();
  EXPECT_TRUE(done.ok) << done.payload;
  EXPECT_EQ(read_text(app), new_app);
  EXPECT_EQ(restarts->all().size(), 1u);
}

TEST_F(UpdaterTest, InstallNeedsAFoundVersionAndItsArguments) {
  find_update("new application");
  struct Case {
    Json args;
    std::string error;
  } cases[] = {
      {{{"id", "r"}, {"version", "98.0.0"}}, "E_UPDATE|no update to version 98.0.0 was found by the last check"},
      {{{"version", "99.0.0"}}, "invalid args `id` for command `plugin:updater|download_and_install`: command "
                                "plugin:updater|download_and_install missing required key id"},
      {{{"id", "r"}, {"version", 99}}, "invalid args `version` for command `plugin:updater|download_and_install`: "
                                      "invalid type: integer `99`, expected a string"},
  };
  for (const auto& c : cases) {
    auto answer = call("plugin:updater|download_and_install", c.args);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.payload, c.error);
  }
  // A later check that finds nothing newer withdraws the update.
  server.put(std::string(UPDATE_MANIFEST_PATH), manifest("0.0.1", sign(key("release"), "x")));
  ASSERT_EQ(call("plugin:updater|check", {{"timeout", 20000}}).payload, "null");
  auto withdrawn = call("plugin:updater|download_and_install", {{"id", "r"}, {"version", "99.0.0"}});
  // A check that finds nothing newer clears the remembered update, so the version found earlier is
  // refused too.
  EXPECT_EQ(withdrawn.payload, "E_UPDATE|no update to version 99.0.0 was found by the last check");
  expect_untouched();
}

TEST_F(UpdaterTest, InstallFailureRemovesItsTemporaryFile) {
  // The application file is gone: nothing is created in its folder.
  fs::remove(app);
  // install_in_place fails when the application file is missing and leaves nothing in the folder.
  auto missing = install_in_place(app, "bytes");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  EXPECT_TRUE(folder_listing(app.parent_path()).empty());
}

TEST(UpdaterSetupOfThisBuild, EndpointAndKeyFollowTheTestVariables) {
  UpdaterSetup setup;
  {
    testing::ScopedEnv origin("VELMOR_TEST_MAKER_ORIGIN", "http://127.0.0.1:1");
    testing::ScopedEnv key("VELMOR_TEST_UPDATE_PUBKEY", "UldR");
    // The setup is built while both variables are set; ScopedEnv restores them when the block
    // ends.
    setup = build_updater_setup();
  }
  // The manifest URL is the origin variable followed by a fixed path, and the key is the
  // variable's text unchanged.
  EXPECT_EQ(setup.manifest_url, "http://127.0.0.1:1/korvo-ai/latest.json");
  EXPECT_EQ(setup.public_key, "UldR");
}

}  // namespace
}  // namespace velmor

// Shared set-up of the download suites: a private data folder, an event recorder, a loopback file server,
// short waits, and a finish step the test controls.
#pragma once

#include <openssl/evp.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "download/downloads.hpp"
#include "download/jobs.hpp"
#include "download/transfer.hpp"
#include "fakes/file_server.hpp"
#include "base/folders.hpp"
#include "base/settings.hpp"
#include "support/test_support.hpp"

namespace velmor::testing {

// Bytes that differ from position to position, so a misplaced range shows up.
inline std::string pattern_bytes(std::size_t n, unsigned seed = 7) {
  std::string out(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xFF);
  }
  return out;
}

inline std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0x0F]);
  }
  return out;
}

// The finish step of the suites' "model" jobs: records each finish value and answers what the test asks.
struct FakeFinish {
  static inline std::mutex lock;
  static inline std::vector<Json> calls;
  static inline std::function<std::expected<void, std::string>(const Json&)> answer;

  static std::expected<void, std::string> hook(const Json& finish) {
    std::function<std::expected<void, std::string>(const Json&)> reply;
    {
      std::lock_guard guard(lock);
      calls.push_back(finish);
      reply = answer;
    }
    if (reply) return reply(finish);
    return {};
  }
  static std::vector<Json> seen() {
    std::lock_guard guard(lock);
    return calls;
  }
  static void reset() {
    std::lock_guard guard(lock);
    calls.clear();
    answer = nullptr;
  }
};

inline DownloadTiming short_timing() {
  DownloadTiming t;
  t.body_poll = milliseconds(10);
  t.stall_limit = milliseconds(400);
  t.stall_unit = milliseconds(1);
  t.retry_unit = milliseconds(20);
  t.retry_step = milliseconds(1);
  t.report_every = milliseconds(10);
  t.sample_every = milliseconds(5);
  t.speed_window = milliseconds(300);
  t.min_speed_span = milliseconds(30);
  return t;
}

class DownloadTest : public ::testing::Test {
 protected:
  TempHome home;
  EventRecorder events;
  FakeFileServer server;

  void SetUp() override {
    DOWNLOADS.with([](DownloadTable& table) { table.clear(); });
    OFFLINE.store(false);
    set_download_timing_for_tests(short_timing());
    set_free_space_probe_for_tests(nullptr);
    FakeFinish::reset();
    replace_finish_steps_for_tests({{"model", &FakeFinish::hook}});
  }
  void TearDown() override {
    // Every worker of the test finishes (its last save and event) before the folder and recorder go.
    EXPECT_TRUE(eventually([] { return download_workers_running() == 0; })) << "a worker is still running";
    OFFLINE.store(false);
    set_free_space_probe_for_tests(nullptr);
    set_download_timing_for_tests(DownloadTiming{});
    DOWNLOADS.with([](DownloadTable& table) { table.clear(); });
  }

  fs::path dest(const std::string& name) const { return home.root / "models" / name; }

  FileSpec file(const std::string& path, const std::string& bytes, bool with_digest = true,
                const std::string& name = "") {
    server.put(path, bytes);
    FileSpec spec;
    spec.url = server.url(path);
    spec.dest = dest(name.empty() ? path.substr(1) : name).string();
    spec.size = bytes.size();
    if (with_digest) spec.sha256 = sha256_hex(bytes);
    return spec;
  }

  std::string start(std::vector<FileSpec> files, const std::string& target = "t",
                    Json finish = Json{{"type", "model"}}) {
    auto id = start_download("model", target, "Label", std::move(files), std::move(finish));
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error());
    return id.value_or("");
  }

  // Waits for a `download` event of the job in `state`; returns its payload (null on time-out).
  Json wait_state(const std::string& id, const std::string& state) {
    Json found;
    events.wait_for("download", [&](const Json& p) {
      if (p["id"] == id && p["state"] == state) {
        found = p;
        return true;
      }
      return false;
    });
    return found;
  }
  bool wait_event(const std::string& name, const std::string& id) {
    return events.wait_for(name, [&](const Json& p) { return p == Json(id); });
  }
  std::vector<Json> download_events(const std::string& id) {
    std::vector<Json> out;
    for (auto& [name, payload] : events.snapshot())
      if (name == "download" && payload["id"] == id) out.push_back(payload);
    return out;
  }
  std::optional<DownloadEntry> entry(const std::string& id) { return DOWNLOADS.copy(id); }
  // Puts a job straight into the table, in any state, without a worker.
  void place(const std::string& id, DownloadState state, std::vector<FileSpec> files = {},
             const std::string& target = "t", const std::string& kind = "model") {
    DownloadEntry e;
    e.id = id;
    e.kind = kind;
    e.target = target;
    e.label = "Placed";
    e.state = state;
    e.files = std::move(files);
    e.finish = Json{{"type", "model"}};
    e.control = new_control(CONTROL_RUN);
    DOWNLOADS.with([&](DownloadTable& table) { table.insert_or_assign(id, std::move(e)); });
  }
  // Polls (bounded) until `done` holds.
  static bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 2000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return done();
  }
  static std::uint64_t length_of(const std::string& path) {
    std::error_code ec;
    auto n = fs::file_size(path, ec);
    return ec ? 0 : n;
  }
  Json saved_file() {
    auto text = read_file(home.data() / "downloads.json", LIST_FILE_CAP);
    if (!text) return nullptr;
    return Json::parse(*text);
  }
};

}  // namespace velmor::testing

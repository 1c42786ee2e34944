// The worker: resume, header and body checks, retries, control check points and the job's end.
#include <algorithm>
#include <future>
#include <thread>

#include "base/http.hpp"
#include "download_fixture.hpp"
#include "support/ports.hpp"

namespace velmor::testing {
namespace {


// Tests the download worker from start to finish against a scripted local file server. Each test
// builds FileSpecs and may seed the destination or its partial file. It then scripts the server's
// answer to each request, starts a job and waits for the job's closing `download` event.
// Assertions compare the final state and error text, the Range header of each recorded request,
// the destination's bytes and whether the partial file remains. Timing overrides, the global
// OFFLINE flag and pause, resume and cancel calls steer the worker between its check points. The
// server's request log is shared by all cases of a test, so each case serves its own path.
constexpr std::size_t N = 200000;  // a few body messages

// The job's last `download` state: waits for a state that ends a worker run.
struct End {
  // "paused", "error" or "done" as read from the event, or "timeout" when no such event came.
  std::string state;
  Json error;
  Json done;
};

class Transfers : public DownloadTest {
 protected:
  // Waits for a `download` event of this job whose state ends a worker run; "running", "verifying"
  // and "installing" views are passed over. "done" is taken even though the `installed` event
  // comes later, which is why tests that need it wait for it separately.
  End wait_end(const std::string& id) {
    End end;
    bool seen = events.wait_for("download", [&](const Json& p) {
      if (p["id"] != id) return false;
      const auto& s = p["state"];
      if (s == "paused" || s == "error" || s == "done") {
        end.state = s.get<std::string>();
        end.error = p["error"];
        end.done = p["done"];
        return true;
      }
      return false;
    });
    // wait_for gave up, so the returned state matches no expected state and the failing assertion
    // prints it.
    if (!seen) end.state = "timeout";
    return end;
  }
  // Range header of every recorded request for this path, in request order. nullopt means the
  // request carried no Range.
  std::vector<std::optional<std::string>> ranges(const std::string& path) {
    std::vector<std::optional<std::string>> out;
    for (const auto& r : server.requests())
      if (r.path == path) out.push_back(r.range);
    return out;
  }
};

// One row of the resume table. `prepare` seeds files before the job starts, and `script` is the
// server's behaviour for successive requests. `ranges` lists the expected Range headers, where an
// empty vector means the worker made no request at all.
struct ResumeCase {
  const char* name;
  bool digest;
  // false is turned into f.size = 0 by the loop below.
  bool size_known;
  std::function<void(const FileSpec&, const std::string& bytes)> prepare;
  std::vector<Behaviour> script;
  std::string final_state;
  std::string error_prefix;  // for "error"
  std::vector<std::optional<std::string>> ranges;  // the Range header of each request
  // false where the destination is not expected to equal the served bytes, as in the row whose
  // first byte is replaced and taken unchecked.
  bool dest_is_file = true;  // dest holds the served bytes at the end
  std::optional<std::string> partial_after;  // content of the partial file at the end; nullopt: none
};

// A server that answers a Range request with the whole file and status 200.
Behaviour ignore_range() {
  Behaviour b;
  b.ignore_range = true;
  return b;
}
// Starts from a default Behaviour and lets the lambda set only the fields a case needs.
Behaviour with(std::function<void(Behaviour&)> f) {
  Behaviour b;
  f(b);
  return b;
}
// Seeds the worker's partial file, which lives at part_path(dest).
void write_partial(const FileSpec& f, const std::string& bytes) { write_text(part_path(f.dest), bytes); }

TEST_F(Transfers, ResumeAndHeaderChecks) {
  // With a 70000-byte prefix as the partial file, a resume asks for "bytes=70000-". The garbage
  // comes from another pattern, so it has the prefix's length but different content.
  const std::string bytes = pattern_bytes(N);
  const std::string prefix = bytes.substr(0, 70000);
  const std::string garbage = pattern_bytes(70000, 99);
  const std::string five_failures = "E_NET|";
  // Worked rows: with announce = 5 on a 206, the job expects 200000 and reads a total of 5, so it
  // fails with "E_CHANGED|200000|5", giving the expected size first. With announce = 1234 on a 200
  // to a range, the length matches neither the remaining 130000 nor the whole 200000. cut_after =
  // 0 then ends that answer, and the second request repeats the same range. After cut_after =
  // 50000, the next request resumes at "bytes=50000-".
  std::vector<ResumeCase> cases = {
      {"fresh download", true, true, [](auto&, auto&) {}, {}, "done", "", {std::nullopt}},
      {"resumes its partial file with a range", true, true,
       [&](auto& f, auto&) { write_partial(f, prefix); }, {}, "done", "", {"bytes=70000-"}},
      {"dest of the right size is taken without a request or digest check", true, true,
       [&](auto& f, auto&) { write_text(f.dest, garbage.substr(0, 1) + bytes.substr(1)); }, {}, "done", "", {},
       false},
      {"dest of another size is fetched again and replaced", true, true,
       [&](auto& f, auto&) { write_text(f.dest, "old"); }, {}, "done", "", {std::nullopt}},
      {"unknown size: any dest is complete", false, false, [&](auto& f, auto&) { write_text(f.dest, "old"); }, {},
       "done", "", {}, false},
      {"partial file longer than the size starts over", true, true,
       [&](auto& f, auto& b) { write_partial(f, b + "extra"); }, {}, "done", "", {std::nullopt}},
      {"complete partial file with digest is verified, not fetched", true, true,
       [&](auto& f, auto& b) { write_partial(f, b); }, {}, "done", "", {}},
      {"complete partial file without digest is moved at once", false, true,
       [&](auto& f, auto& b) { write_partial(f, b); }, {}, "done", "", {}},
      {"200 of the whole file to a range empties the partial file and restarts the digest", true, true,
       [&](auto& f, auto&) { write_partial(f, garbage); }, {ignore_range()}, "done", "", {"bytes=70000-"}},
      {"200 of another length to a range keeps the partial file", true, true,
       [&](auto& f, auto&) { write_partial(f, prefix); },
       {with([](Behaviour& b) { b.ignore_range = true; b.announce = 1234; b.cut_after = 0; })}, "done", "",
       {"bytes=70000-", "bytes=70000-"}},
      {"200 without a length to a range keeps the partial file", true, true,
       [&](auto& f, auto&) { write_partial(f, prefix); },
       {with([](Behaviour& b) { b.ignore_range = true; b.omit_length = true; })}, "done", "",
       {"bytes=70000-", "bytes=70000-"}},
      {"206 starting elsewhere than the partial file's end is refused and retried", true, true,
       [&](auto& f, auto&) { write_partial(f, prefix); },
       {with([](Behaviour& b) { b.content_range = "bytes 0-199999/200000"; })}, "done", "",
       {"bytes=70000-", "bytes=70000-"}},
      {"206 with a total of another size fails at once and drops the partial file", true, true,
       [&](auto& f, auto&) { write_partial(f, prefix); }, {with([](Behaviour& b) { b.announce = 5; })}, "error",
       "E_CHANGED|200000|5", {"bytes=70000-"}, false, std::nullopt},
      {"206 with an unknown total is not size-checked", true, true,
       [&](auto& f, auto&) { write_partial(f, prefix); },
       {with([](Behaviour& b) { b.content_range = "bytes 70000-199999/*"; })}, "done", "", {"bytes=70000-"}},
      {"content-encoding skips the header size checks", true, true,
       [&](auto& f, auto&) { write_partial(f, prefix); },
       {with([](Behaviour& b) { b.announce = 5; b.content_encoding = true; })}, "done", "", {"bytes=70000-"}},
      {"200 of another length to a fresh request fails at once", true, true, [](auto&, auto&) {},
       {with([](Behaviour& b) { b.announce = 5; b.cut_after = 5; })}, "error", "E_CHANGED|200000|5",
       {std::nullopt}, false, std::nullopt},
      {"a body that ends early is resumed from where it stopped", true, true, [](auto&, auto&) {},
       {with([](Behaviour& b) { b.omit_length = true; b.cut_after = 50000; })}, "done", "",
       {std::nullopt, "bytes=50000-"}},
      {"a dropped connection is resumed", true, true, [](auto&, auto&) {},
       {with([](Behaviour& b) { b.cut_after = 60000; })}, "done", "", {std::nullopt, "bytes=60000-"}},
      {"a redirect is followed", true, true, [](auto&, auto&) {},
       {with([](Behaviour& b) { b.status = 302; b.location = "/moved"; })}, "done", "", {std::nullopt}},
  };
  // Each case uses the path /file<i>, so ranges(path) sees only that case's requests even though
  // the log is shared.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    std::string path = "/file" + std::to_string(i);
    FileSpec f = file(path, bytes, c.digest);
    // Target of the redirect row's Location; putting it again each time is harmless.
    server.put("/moved", bytes);
    // A size of 0 is how these tests express an unknown size.
    if (!c.size_known) f.size = 0;
    // Seeding happens before start, so the worker finds the files on its first look.
    c.prepare(f, bytes);
    // Requests past the end of the script are served normally, as the second, resumed request in
    // the cut and refused rows shows.
    server.script(path, c.script);
    std::string id = start({f}, path);
    End end = wait_end(id);
    // ASSERT stops the test here, since later checks assume the state; the error is printed to
    // help.
    ASSERT_EQ(end.state, c.final_state) << end.error;
    if (c.final_state == "error") {
      EXPECT_EQ(end.error, c.error_prefix);
    }
    EXPECT_EQ(ranges(path), c.ranges);
    if (c.final_state == "done") {
      // "done" comes before the completion step, so the test waits for `installed` before looking
      // at the destination.
      EXPECT_TRUE(wait_event("installed", id));
      if (c.dest_is_file) {
        EXPECT_TRUE(read_text(f.dest) == bytes);
      }
      // After success the partial file has always been moved or removed.
      EXPECT_FALSE(fs::exists(part_path(f.dest)));
    }
    if (c.final_state == "error") {
      // Both error rows give nullopt, so the partial file must be gone after those failures.
      EXPECT_EQ(fs::exists(part_path(f.dest)), c.partial_after.has_value());
    }
  }
  // Checked over every request of every case: the worker always asks for an unencoded body.
  for (const auto& r : server.requests()) EXPECT_EQ(r.accept_encoding, "identity");
}

TEST_F(Transfers, VerifyingIsShownWhileAPartialFileIsHashed) {
  // A 3 MiB partial file with 5 bytes left, large enough that hashing it yields at least one
  // "verifying" view.
  const std::string bytes = pattern_bytes(3 * 1048576 + 5);
  FileSpec f = file("/big", bytes);
  write_partial(f, bytes.substr(0, 3 * 1048576));
  std::string id = start({f});
  ASSERT_EQ(wait_end(id).state, "done");
  auto views = download_events(id);
  auto verifying = std::count_if(views.begin(), views.end(), [](const Json& v) { return v["state"] == "verifying"; });
  EXPECT_GE(verifying, 1);
  std::uint64_t last = 0;
  // Progress among "running" views must never decrease, including across the switch from hashing
  // to fetching.
  for (const auto& v : views) {
    if (v["state"] != "running") continue;
    if (v["done"].get<std::uint64_t>() < last) ADD_FAILURE() << "progress went back while running: " << v.dump();
    last = v["done"].get<std::uint64_t>();
  }
  EXPECT_TRUE(read_text(f.dest) == bytes);
}

TEST_F(Transfers, DigestChecks) {
  const std::string bytes = pattern_bytes(N);
  FileSpec upper = file("/upper", bytes);
  // Upper-cases the expected hex digest; the job must still finish, so the digest comparison
  // ignores case.
  for (auto& c : *upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string id = start({upper}, "upper");
  EXPECT_EQ(wait_end(id).state, "done");

  FileSpec wrong = file("/wrong", bytes);
  // A valid digest of other content, so the body arrives whole but fails the check.
  wrong.sha256 = sha256_hex("something else");
  id = start({wrong}, "wrong");
  End end = wait_end(id);
  EXPECT_EQ(end.state, "error");
  EXPECT_EQ(end.error, "E_HASH");
  EXPECT_EQ(server.request_count("/wrong"), 1u) << "a wrong digest is not retried";
  EXPECT_FALSE(fs::exists(part_path(wrong.dest)));
  EXPECT_FALSE(fs::exists(wrong.dest));
  // Only the first job reached the completion step; the failed one must not have called it.
  EXPECT_TRUE(FakeFinish::seen().size() == 1) << "no completion after a failed transfer";
}

// A failure that keeps coming ends the job after five attempts, and the job's error tells what failed: the
// server's status, a connection that could not be made, or a server that stopped sending. A file the server
// does not have (404) fails at the first answer, without a wait to retry.
TEST_F(Transfers, RetriesEndAfterFiveAttemptsWithoutProgress) {
  // The five-attempt limit is checked against the server's request count, except for cases with
  // their own url, which never reach the file server.
  struct Case {
    const char* name;
    Behaviour fallback;
    bool size_known;
    std::string partial;
    std::string error_prefix;
    std::string url;  // empty: the file server's
  };
  const std::string bytes = pattern_bytes(N);
  // The port stays reserved but unserved while `closed` lives, so connecting to it is refused.
  const ReservedPort closed = reserve_port();  // nothing listens there while it is held
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed.port) + "/file";
  // The client refuses to resolve this name itself: no query leaves the machine, and a resolver that answers
  // every name cannot turn the case into another.
  set_unresolvable_host_for_tests("files.velmor.invalid");
  // Each case gives the error the job must begin with; "E_NET|" alone covers the redirect loop,
  // whose detail is not fixed.
  const Case cases[] = {
      {"server error", with([](Behaviour& b) { b.status = 503; }), true, "", "E_NET|HTTP status 503"},
      {"not found", with([](Behaviour& b) { b.status = 404; }), true, "", "E_NET|HTTP status 404"},
      {"redirect loop", with([](Behaviour& b) { b.status = 302; b.location = "/loop3"; }), true, "", "E_NET|"},
      {"416 to a range of unknown size", with([](Behaviour& b) { b.status = 416; }), false, bytes.substr(0, 10),
       "E_NET|HTTP status 416"},
      {"stalled body", with([](Behaviour& b) { b.stall_after = 0; }), true, "", "E_NET|stalled"},
      {"connection closed before the body", with([](Behaviour& b) { b.cut_after = 0; }), true, "",
       "E_NET|interrupted: "},
      {"range ignored with a foreign length", with([](Behaviour& b) {
         b.ignore_range = true;
         b.announce = 77;
         b.cut_after = 0;
       }), true, bytes.substr(0, 10), "E_NET|range ignored"},
      {"connection refused", {}, true, "", "E_NET|unreachable: ", refused},
      {"a name that resolves nowhere", {}, true, "", "E_NET|unreachable: Could not resolve host",
       "http://files.velmor.invalid/file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's index in the array, found by pointer difference, keeps paths unique: /retry-0,
    // /retry-1 and so on.
    std::string path = std::string("/retry-") + std::to_string(&c - cases);
    // Served at /loop3 with Location /loop3, so every redirect points back at itself.
    if (std::string(c.name) == "redirect loop") path = "/loop3";
    FileSpec f = file(path, bytes, false);
    if (!c.url.empty()) f.url = c.url;
    if (!c.size_known) f.size = 0;
    if (!c.partial.empty()) write_partial(f, c.partial);
    server.set_fallback(path, c.fallback);
    std::string id = start({f}, path);
    End end = wait_end(id);
    EXPECT_EQ(end.state, "error");
    ASSERT_TRUE(end.error.is_string());
    // rfind with position 0 is true only when the error starts with the expected prefix.
    EXPECT_EQ(end.error.get<std::string>().rfind(c.error_prefix, 0), 0u) << end.error;
    const bool not_found = c.error_prefix == "E_NET|HTTP status 404";
    // The redirect loop is skipped because each followed redirect adds a request to the same path,
    // so its count is not five.
    if (std::string(c.name) != "redirect loop") {
      // 404 allows one request and other server failures five; cases pointed elsewhere must not
      // touch the file server at all.
      EXPECT_EQ(server.request_count(path), c.url.empty() ? (not_found ? 1u : 5u) : 0u);
    }
    bool waited = false;
    // A wait before a retry shows up as a string `retry` in some view; a 404 must never show one.
    for (const Json& v : download_events(id)) waited = waited || v["retry"].is_string();
    EXPECT_EQ(waited, !not_found);
    // The partial file stays byte for byte after the job fails.
    if (!c.partial.empty()) {
      EXPECT_EQ(read_text(part_path(f.dest)), c.partial) << "the partial file is kept";
    }
  }
  set_unresolvable_host_for_tests("");
}

// Server script for /grow: six cut answers of 20000 bytes each, then three 500s, after which the
// server answers normally.
TEST_F(Transfers, AttemptsThatAddBytesKeepRetrying) {
  const std::string bytes = pattern_bytes(N);
  FileSpec f = file("/grow", bytes);
  // Six attempts that add bytes, then three that add none: the count restarted at the last growth, so
  // the job goes on.
  std::vector<Behaviour> script;
  // Each cut attempt adds 20000 bytes, so 120000 of the 200000 are kept after six attempts.
  for (int i = 0; i < 6; ++i) script.push_back(with([](Behaviour& b) { b.cut_after = 20000; }));
  // Three failures without growth stay under the limit of five, so the tenth request fetches the
  // last 80000 bytes.
  for (int i = 0; i < 3; ++i) script.push_back(with([](Behaviour& b) { b.status = 500; }));
  server.script("/grow", script);
  std::string id = start({f});
  EXPECT_EQ(wait_end(id).state, "done");
  EXPECT_EQ(server.request_count("/grow"), 10u);
  EXPECT_TRUE(read_text(f.dest) == bytes);
}

TEST_F(Transfers, SlowBodyUnderTheStallLimitCompletes) {
  const std::string bytes = pattern_bytes(40000);
  FileSpec f = file("/slow", bytes);
  // The 40000 bytes arrive as ten chunks of 4000, 60 ms apart. Each gap must stay under the stall
  // limit, so one request is enough.
  server.set_fallback("/slow", with([](Behaviour& b) {
                        b.chunk = 4000;
                        b.delay = milliseconds(60);
                      }));
  std::string id = start({f});
  EXPECT_EQ(wait_end(id).state, "done");
  EXPECT_EQ(server.request_count("/slow"), 1u);
}

TEST_F(Transfers, OfflineJobsWithFilesInPlaceStillComplete) {
  const std::string bytes = pattern_bytes(1000);
  FileSpec needs_request = file("/needs", bytes);
  FileSpec in_place = file("/inplace", bytes);
  write_text(in_place.dest, bytes);
  FileSpec complete_partial = file("/partial", bytes);
  write_partial(complete_partial, bytes);
  // `place` puts the jobs in directly as running, and download_worker runs on this thread. The
  // states are therefore final when each call returns.
  place("ready", DownloadState::running, {in_place, complete_partial}, "ready");
  place("needs", DownloadState::running, {needs_request}, "needs");
  // OFFLINE is global and is cleared right after, so it cannot leak into other tests.
  OFFLINE.store(true);
  download_worker("ready");
  download_worker("needs");
  OFFLINE.store(false);
  // Every file in "ready" is already in place or complete in its partial file, so going offline
  // does not stop it.
  EXPECT_EQ(entry("ready")->state, DownloadState::done);
  EXPECT_TRUE(read_text(complete_partial.dest) == bytes);
  EXPECT_EQ(entry("needs")->state, DownloadState::error);
  EXPECT_EQ(entry("needs")->error, "E_OFFLINE");
  // Neither job may make a request while offline, not even the one that ends in E_OFFLINE.
  EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(Transfers, OfflineBeforeEveryRequest) {
  const std::string bytes = pattern_bytes(1000);
  FileSpec f = file("/offline", bytes);
  // The first attempt fails with 500, so a second request would follow; going offline in the wait
  // must end the job instead.
  server.script("/offline", {with([](Behaviour& b) { b.status = 500; })});
  std::string id = start({f});
  ASSERT_TRUE(server.wait_requests("/offline", 1));
  OFFLINE.store(true);
  End end = wait_end(id);
  OFFLINE.store(false);
  EXPECT_EQ(end.state, "error");
  EXPECT_EQ(end.error, "E_OFFLINE");
  EXPECT_EQ(server.request_count("/offline"), 1u);
}

TEST_F(Transfers, PauseDuringBodyThenResumeContinuesFromThePartialFile) {
  const std::string bytes = pattern_bytes(N);
  FileSpec f = file("/pause", bytes);
  // The body halts at 80000 bytes and stays silent.
  server.script("/pause", {with([](Behaviour& b) { b.stall_after = 80000; })});
  set_download_timing_for_tests([] {
    auto t = short_timing();
    // Long enough that the silence never fails the attempt, so the only way out is the pause.
    t.stall_limit = milliseconds(600000);
    // Only the first chunk is reported while it runs: the paused job must still count every byte written.
    t.report_every = milliseconds(600000);
    return t;
  }());
  std::string id = start({f});
  // Polls until exactly 80000 bytes are written before pausing.
  ASSERT_TRUE(eventually([&] { return length_of(part_path(f.dest)) == 80000; }));
  // Deleting the saved job file shows below that neither pause nor resume writes it again.
  fs::remove(home.data() / "downloads.json");
  ASSERT_TRUE(invoke("download_pause", {{"id", id}}).ok);
  End end = wait_end(id);
  ASSERT_EQ(end.state, "paused");
  EXPECT_EQ(end.error, nullptr);
  // The paused job reports the 80000 bytes written even though only the first chunk was reported
  // while it ran.
  EXPECT_EQ(end.done, 80000);
  EXPECT_EQ(entry(id)->done, 80000u);
  EXPECT_EQ(read_text(part_path(f.dest)).size(), 80000u);

  ASSERT_TRUE(invoke("download_resume", {{"id", id}}).ok);
  ASSERT_FALSE(wait_state(id, "done").is_null());
  EXPECT_TRUE(wait_event("installed", id));
  EXPECT_EQ(saved_file(), Json::array()) << "written by the completion only, not by pause or resume";
  // The resumed run continues from the partial file's end.
  EXPECT_EQ(ranges("/pause"), (std::vector<std::optional<std::string>>{std::nullopt, "bytes=80000-"}));
  EXPECT_TRUE(read_text(f.dest) == bytes);
}

TEST_F(Transfers, PauseAndResumeBeforeACheckPointStillPauses) {
  const std::string bytes = pattern_bytes(1000);
  FileSpec f = file("/late", bytes);
  // The answer's head is held back for 300 ms, keeping the worker away from any check point.
  server.script("/late", {with([](Behaviour& b) { b.head_delay = milliseconds(300); })});
  std::string id = start({f});
  ASSERT_TRUE(server.wait_requests("/late", 1));
  // The worker waits for the answer's head, which is no check point.
  ASSERT_TRUE(invoke("download_pause", {{"id", id}}).ok);
  // Pause then resume, both before the worker reaches a check point.
  ASSERT_TRUE(invoke("download_resume", {{"id", id}}).ok);
  // The entry already reads running, yet the worker still stops at "paused" below; a second resume
  // is needed to finish.
  EXPECT_EQ(entry(id)->state, DownloadState::running);
  ASSERT_EQ(wait_end(id).state, "paused");
  ASSERT_TRUE(invoke("download_resume", {{"id", id}}).ok);
  ASSERT_FALSE(wait_state(id, "done").is_null());
}

TEST_F(Transfers, FailureWhilePauseIsPending) {
  // A failure that would be retried yields to the pause; a final one does not.
  const std::string bytes = pattern_bytes(1000);
  FileSpec retried = file("/pending-retried", bytes);
  // Job a gets a 500, a failure that would be retried.
  server.script("/pending-retried", {with([](Behaviour& b) {
                  b.status = 500;
                  b.head_delay = milliseconds(300);
                })});
  std::string a = start({retried}, "a");
  FileSpec final = file("/pending-final", bytes);
  // Job b gets a total of 5 for a 1000-byte file, a failure that ends the job at once whatever is
  // pending.
  server.script("/pending-final", {with([](Behaviour& b) {
                  b.announce = 5;
                  b.cut_after = 0;
                  b.head_delay = milliseconds(300);
                })});
  std::string b = start({final}, "b");
  ASSERT_TRUE(server.wait_requests("/pending-retried", 1));
  ASSERT_TRUE(server.wait_requests("/pending-final", 1));
  ASSERT_TRUE(invoke("download_pause", {{"id", a}}).ok);
  ASSERT_TRUE(invoke("download_pause", {{"id", b}}).ok);
  End end_a = wait_end(a);
  End end_b = wait_end(b);
  EXPECT_EQ(end_a.state, "paused");
  EXPECT_EQ(end_a.error, nullptr);
  EXPECT_EQ(end_b.state, "error");
  // The expected size comes first and the announced size second, as in the resume table.
  EXPECT_EQ(end_b.error, "E_CHANGED|1000|5");
}

TEST_F(Transfers, PauseDuringARetryWait) {
  auto t = short_timing();
  // The retry wait is made far longer than any test, so a "paused" end can only come from the
  // pause cutting the wait short.
  t.retry_unit = milliseconds(600000);
  t.retry_step = milliseconds(5);
  set_download_timing_for_tests(t);
  FileSpec f = file("/wait", pattern_bytes(100));
  server.set_fallback("/wait", with([](Behaviour& b) { b.status = 503; }));
  std::string id = start({f});
  ASSERT_TRUE(server.wait_requests("/wait", 1));
  ASSERT_TRUE(invoke("download_pause", {{"id", id}}).ok);
  End end = wait_end(id);
  EXPECT_EQ(end.state, "paused");
  EXPECT_EQ(end.error, nullptr);
}

TEST_F(Transfers, ARetryWaitShowsItsCauseAndTheKeptBytesWithoutSpeed) {
  auto t = short_timing();
  t.retry_unit = milliseconds(600000);
  t.retry_step = milliseconds(5);
  set_download_timing_for_tests(t);
  struct Case {
    const char* name;
    std::string partial;  // hashed before the request
    Behaviour behaviour;
    std::string retry;  // how the failure the job waits to retry begins
  };
  const std::string bytes = pattern_bytes(N);
  // In the first case hashing the partial file is the activity; in the second, bytes moved at
  // nonzero speed before the cut at N / 2.
  const std::vector<Case> cases = {
      {"hashed, then refused", bytes.substr(0, 1000), with([](Behaviour& b) { b.status = 503; }),
       "E_NET|HTTP status 503"},
      {"bytes flowed, then the writes or the connection broke", "", with([](Behaviour& b) {
         b.chunk = 4096;
         b.delay = milliseconds(5);
         b.cut_after = N / 2;
       }), "E_NET|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Index by pointer difference, giving /wait-0 and /wait-1.
    std::string path = std::string("/wait-") + std::to_string(&c - cases.data());
    FileSpec f = file(path, bytes);
    if (!c.partial.empty()) write_partial(f, c.partial);
    server.set_fallback(path, c.behaviour);
    std::string id = start({f}, path);
    ASSERT_TRUE(server.wait_requests(path, 1));
    // After hashing or moving bytes, the failed attempt leads into the (long) wait: shown as running, 0 B/s.
    auto waiting_shown = [&] {
      bool active = false;
      for (const Json& v : download_events(id)) {
        if (v["state"] == "verifying" || v["speed"] != 0) active = true;
        else if (active && v["state"] == "running") return true;
      }
      return false;
    };
    // Polls for up to about ten seconds, 1000 tries of 10 ms.
    for (int i = 0; i < 1000 && !waiting_shown(); ++i) std::this_thread::sleep_for(milliseconds(10));
    ASSERT_TRUE(waiting_shown());
    Json last = download_events(id).back();
    EXPECT_EQ(last["state"], "running") << last.dump();
    EXPECT_EQ(last["speed"], 0) << last.dump();
    // Why it waits, and the bytes a retry continues from rather than the last progress report.
    ASSERT_TRUE(last["retry"].is_string()) << last.dump();
    EXPECT_EQ(last["retry"].get<std::string>().rfind(c.retry, 0), 0u) << last.dump();
    // `done` must equal the partial file's length, the bytes a retry continues from, and not a
    // possibly older progress report.
    EXPECT_EQ(last["done"], length_of(part_path(f.dest))) << last.dump();
    EXPECT_EQ(last["error"], nullptr);
    ASSERT_TRUE(invoke("download_pause", {{"id", id}}).ok);
    End end = wait_end(id);
    EXPECT_EQ(end.state, "paused");
    // Pausing clears the pending retry from the last view.
    EXPECT_EQ(download_events(id).back()["retry"], nullptr) << "a paused job waits for no retry";
  }
}

TEST_F(Transfers, BytesFlowingAgainClearTheWait) {
  const std::string bytes = pattern_bytes(N);
  struct Case {
    const char* name;
    std::vector<Behaviour> script;
    std::function<bool(Json)> waiting;  // the view that tells of the wait (a copy: a missing key reads null)
    std::function<void()> then;                // what lets the bytes flow again
  };
  auto t = short_timing();
  // With the stall limit this long, silence is reported as `stalled` rather than ending the
  // attempt.
  t.stall_limit = milliseconds(600000);  // a silence is shown long before it would fail the attempt
  set_download_timing_for_tests(t);
  const std::vector<Case> cases = {
      {"a refused attempt, then a good one", {with([](Behaviour& b) { b.status = 503; })},
       [](Json v) { return v["retry"] == "E_NET|HTTP status 503" && v["stalled"] == false; }, [] {}},
      {"a server silent before its answer", {with([](Behaviour& b) { b.head_delay = milliseconds(1500); })},
       [](Json v) { return v["stalled"] == true && v["done"] == 0 && v["retry"] == nullptr; }, [] {}},
      {"a server silent within the body", {with([](Behaviour& b) { b.stall_after = N / 4; })},
       [](Json v) { return v["stalled"] == true && v["done"] == N / 4 && v["retry"] == nullptr; },
       [this] { server.release_stalls(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = std::string("/flow-") + std::to_string(&c - cases.data());
    FileSpec f = file(path, bytes);
    server.script(path, c.script);
    std::string id = start({f}, path);
    // Waits live for the view that shows the wait, before letting bytes flow.
    ASSERT_TRUE(events.wait_for("download", [&](const Json& v) { return v["id"] == id && c.waiting(v); }));
    c.then();
    EXPECT_EQ(wait_end(id).state, "done");
    auto views = download_events(id);
    // Finds the first such view in the stored events, whose following views are checked for
    // clearing.
    auto seen = std::find_if(views.begin(), views.end(), c.waiting);
    ASSERT_NE(seen, views.end());
    EXPECT_EQ((*seen)["state"], "running") << seen->dump();
    EXPECT_EQ((*seen)["speed"], 0) << seen->dump();
    // From the first report of new bytes on, the job no longer shows a wait.
    auto next = std::next(seen);
    ASSERT_NE(next, views.end());
    // The very next view must already report more bytes, and from there no view may show a retry
    // or a stall.
    EXPECT_GT((*next)["done"].get<std::uint64_t>(), (*seen)["done"].get<std::uint64_t>()) << next->dump();
    for (; next != views.end(); ++next) {
      EXPECT_EQ((*next)["retry"], nullptr) << next->dump();
      EXPECT_EQ((*next)["stalled"], false) << next->dump();
    }
  }
}

TEST_F(Transfers, CancelDuringBodyRemovesTheJobAndItsPartialFiles) {
  const std::string bytes = pattern_bytes(N);
  FileSpec first = file("/first", bytes);
  FileSpec second = file("/second", bytes);
  // The first file completes; the second halts at 1000 bytes and holds the job in its body.
  server.script("/second", {with([](Behaviour& b) { b.stall_after = 1000; })});
  set_download_timing_for_tests([] {
    auto t = short_timing();
    t.stall_limit = milliseconds(600000);
    return t;
  }());
  std::string id = start({first, second});
  ASSERT_TRUE(eventually([&] { return length_of(part_path(second.dest)) == 1000; }));
  // While running, the job is kept in the saved file, one entry.
  EXPECT_EQ(saved_file().size(), 1u);
  ASSERT_TRUE(invoke("download_cancel", {{"id", id}}).ok);
  ASSERT_TRUE(wait_event("download-removed", id));
  EXPECT_FALSE(entry(id));
  EXPECT_FALSE(fs::exists(part_path(second.dest)));
  // Cancel removes only the unfinished file's partial; the completed first file stays.
  EXPECT_TRUE(read_text(first.dest) == bytes) << "finished files stay";
  EXPECT_EQ(saved_file(), Json::array()) << "the file is rewritten without the job";
}

TEST_F(Transfers, CancelWhileVerifying) {
  const std::string bytes = pattern_bytes(8 * 1048576);
  FileSpec f = file("/verify", bytes);
  // An 8 MiB partial file one byte short, so the worker spends a long time hashing before any
  // request.
  write_partial(f, bytes.substr(0, 8 * 1048576 - 1));
  std::string id = start_download("model", "v", "L", {f}, Json::object()).value();
  // Cancel as early as possible; wherever the worker is, the job goes away and takes its partial file.
  ASSERT_TRUE(DOWNLOADS.update(id, [](DownloadEntry& e) { e.control->store(CONTROL_CANCEL); }));
  ASSERT_TRUE(wait_event("download-removed", id));
  EXPECT_FALSE(fs::exists(part_path(f.dest)));
  // No request reaches the server, so the cancel took effect before or during hashing.
  EXPECT_EQ(server.request_count("/verify"), 0u);
}

TEST_F(Transfers, CompletionOutcomes) {
  const std::string bytes = pattern_bytes(1000);
  // Success: "installing", then "done", then the file is saved without the job, then `installed`.
  FileSpec ok = file("/ok", bytes);
  // The finish description must reach the completion step unchanged, which FakeFinish::seen()
  // checks below.
  Json finish = {{"type", "model"}, {"model", {{"b", 1}, {"a", 2}}}};
  std::string id = start({ok}, "ok", finish);
  ASSERT_TRUE(wait_event("installed", id));
  auto views = download_events(id);
  ASSERT_GE(views.size(), 3u);
  // The view before last is "installing" with all 1000 bytes, followed by "done".
  EXPECT_EQ(views[views.size() - 2]["state"], "installing");
  EXPECT_EQ(views[views.size() - 2]["done"], 1000);
  EXPECT_EQ(views.back()["state"], "done");
  EXPECT_EQ(FakeFinish::seen().back(), finish);
  EXPECT_EQ(saved_file(), Json::array());
  auto all = events.snapshot();
  // `installed` is the very last event of all, after the saved-file write.
  EXPECT_EQ(all.back().first, "installed");

  // A failing completion: "error" with its text, `installed` all the same, the job stays in the file.
  FakeFinish::answer = [](const Json&) -> std::expected<void, std::string> { return std::unexpected("E_NOT_GGUF"); };
  FileSpec bad = file("/bad", bytes);
  id = start({bad}, "bad");
  ASSERT_TRUE(wait_event("installed", id));
  EXPECT_EQ(entry(id)->state, DownloadState::error);
  EXPECT_EQ(entry(id)->error, "E_NOT_GGUF");
  // A failed job stays in the saved file.
  EXPECT_EQ(saved_file().size(), 1u);

  // No finish step registered at all: "E_NOT_READY", and `installed` follows.
  replace_finish_steps_for_tests({});
  FileSpec none = file("/none", bytes);
  id = start({none}, "none");
  ASSERT_TRUE(wait_event("installed", id));
  EXPECT_EQ(entry(id)->error, "E_NOT_READY");
}

TEST_F(Transfers, CancelDuringInstallingStillCompletes) {
  // `entered` signals that the completion step has begun, and `release` holds it there until the
  // test lets it go.
  std::promise<void> entered, release;
  auto entered_future = entered.get_future();
  auto release_future = release.get_future().share();
  FakeFinish::answer = [&](const Json&) -> std::expected<void, std::string> {
    entered.set_value();
    release_future.wait();
    return {};
  };
  FileSpec f = file("/installing", pattern_bytes(100));
  std::string id = start({f});
  // Blocks until the worker is inside the completion step, so the cancel lands during
  // "installing".
  entered_future.wait();
  ASSERT_TRUE(invoke("download_cancel", {{"id", id}}).ok);
  // The entry goes at once, even though the completion step is still running.
  EXPECT_FALSE(entry(id));
  ASSERT_TRUE(wait_event("download-removed", id));
  auto before = download_events(id).size();
  release.set_value();
  ASSERT_TRUE(wait_event("installed", id));
  // The completion still finishes and sends `installed`, but adds no `download` view for the
  // removed job.
  EXPECT_EQ(download_events(id).size(), before) << "no `download` event for a removed job";
  EXPECT_EQ(saved_file(), Json::array());
  // The completed destination is kept.
  EXPECT_TRUE(fs::exists(f.dest));
}

TEST_F(Transfers, AWorkerWhoseJobVanishedDoesNothing) {
  // No job has this id, so the worker returns without sending any event.
  download_worker("ghost");
  EXPECT_TRUE(events.snapshot().empty());
}

TEST_F(Transfers, AFullDiskFailsTheWriteAndKeepsThePartialFile) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  // A partial file that is a link to /dev/full: every write fails with "No space left on device".
  const std::string bytes = pattern_bytes(1000);
  FileSpec f = file("/full", bytes, false);
  fs::create_directories(fs::path(f.dest).parent_path());
  // The partial file is a symlink to /dev/full, so each write the worker makes fails.
  fs::create_symlink("/dev/full", part_path(f.dest));
  std::string id = start({f});
  End end = wait_end(id);
  EXPECT_EQ(end.state, "error");
  EXPECT_EQ(end.error, "E_WRITE|disk full|No space left on device (os error 28)");
  // The failed job leaves the partial path in place, still as the symlink.
  EXPECT_TRUE(fs::is_symlink(part_path(f.dest)));
  // Write failures count as attempts, so the job makes five requests before failing.
  EXPECT_EQ(server.request_count("/full"), 5u);
}

}  // namespace
}  // namespace velmor::testing

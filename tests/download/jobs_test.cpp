// Creating jobs and the five job commands.
#include <atomic>
#include <thread>

#include <set>

#include "download_fixture.hpp"
#include "base/uuid.hpp"

namespace velmor::testing {
namespace {

struct Probe {
  static inline std::mutex lock;
  static inline std::optional<std::uint64_t> free;
  static inline std::vector<fs::path> asked;
  static std::optional<std::uint64_t> answer(const fs::path& folder) {
    std::lock_guard guard(lock);
    asked.push_back(folder);
    return free;
  }
  static void set(std::optional<std::uint64_t> value) {
    std::lock_guard guard(lock);
    free = value;
    asked.clear();
  }
};

class JobsTest : public DownloadTest {
 protected:
  void SetUp() override {
    DownloadTest::SetUp();
    Probe::set(std::nullopt);
    set_free_space_probe_for_tests(&Probe::answer);
  }
  // A file already in place: its job needs no request.
  FileSpec present(const std::string& name, std::size_t size = 10) {
    FileSpec f;
    f.url = server.url("/" + name);
    f.dest = dest(name).string();
    f.size = size;
    write_text(f.dest, std::string(size, 'x'));
    return f;
  }
  // A file half downloaded: its partial file holds "half".
  FileSpec half(const std::string& name) {
    FileSpec f;
    f.url = server.url("/x");
    f.dest = dest(name).string();
    f.size = 100;
    write_text(part_path(f.dest), "half");
    return f;
  }
};

constexpr std::uint64_t MiB = 1048576;

// Checks the order of the refusals: offline comes first, then a busy job with the same target,
// then free space. Only the third call reaches the space check, which answers
// "E_SPACE|needed|free".
TEST_F(JobsTest, StartAnswersOfflineThenBusyThenSpace) {
  place("old", DownloadState::paused, {}, "busy");
  FileSpec big;
  big.url = server.url("/big");
  big.dest = dest("big.gguf").string();
  big.size = 1000 * MiB;
  // With 1 byte free, the space check is the only one that can refuse the 1000 MiB file once the
  // job is no longer offline or busy.
  Probe::set(1);

  OFFLINE.store(true);
  EXPECT_EQ(start_download("model", "busy", "L", {big}, Json::object()).error(), "E_OFFLINE");
  OFFLINE.store(false);
  EXPECT_EQ(start_download("model", "busy", "L", {big}, Json::object()).error(), "E_BUSY");
  EXPECT_EQ(start_download("model", "free", "L", {big}, Json::object()).error(),
            "E_SPACE|" + std::to_string(1000 * MiB) + "|1");
  // A refused start writes no store file and adds no job: the table still holds only "old".
  EXPECT_FALSE(fs::exists(home.data() / "downloads.json"));
  EXPECT_EQ(DOWNLOADS.views().size(), 1u);
}

// A job with the same kind and target decides the outcome. If it is unfinished (running,
// verifying, installing or paused), the new start gets E_BUSY and the old job stays. If it is
// settled (error or done), the old job is removed with a download-removed event and a new job with
// a UUID id takes its place. A job of another kind with the same target is left alone.
TEST_F(JobsTest, BusyOrReplacedByStateOfTheJobWithTheSameKindAndTarget) {
  struct Case {
    DownloadState state;
    bool busy;
  };
  const Case cases[] = {{DownloadState::running, true},   {DownloadState::verifying, true},
                        {DownloadState::installing, true}, {DownloadState::paused, true},
                        {DownloadState::error, false},     {DownloadState::done, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(download_state_text(c.state));
    // Empty the table so each case sees only the two jobs it places.
    DOWNLOADS.with([](DownloadTable& table) { table.clear(); });
    place("old", c.state, {}, "pair");
    place("other-kind", DownloadState::done, {}, "pair", "engine");
    // No files, so the new job needs no request and goes straight on to install.
    auto id = start_download("model", "pair", "L", {}, Json{{"type", "model"}});
    if (c.busy) {
      EXPECT_EQ(id.error(), "E_BUSY");
      EXPECT_TRUE(entry("old"));
      continue;
    }
    ASSERT_TRUE(id) << id.error();
    EXPECT_TRUE(is_uuid(*id));
    EXPECT_NE(*id, "old");
    EXPECT_FALSE(entry("old"));
    EXPECT_TRUE(entry("other-kind")) << "another kind with the same target is another job";
    EXPECT_TRUE(wait_event("download-removed", "old"));
    EXPECT_TRUE(wait_event("installed", *id));
  }
}

// The space needed is the sum of each file's missing bytes. A file with no dest and no partial
// counts its whole size. A partial file counts size minus its length, clamped at 0. An existing
// dest counts 0. For example, 300 MiB with a 100 MiB partial needs 200 MiB.
TEST_F(JobsTest, SpaceNeededCountsOnlyMissingBytes) {
  struct Case {
    const char* name;
    std::uint64_t size;
    bool dest_exists;
    std::optional<std::uint64_t> partial;
    std::uint64_t needed;
  };
  const Case cases[] = {
      {"missing file counts whole", 300 * MiB, false, std::nullopt, 300 * MiB},
      {"partial file counts off", 300 * MiB, false, 100 * MiB, 200 * MiB},
      {"longer partial counts 0", 10, false, 50, 0},
      {"existing dest counts 0 whatever its size", 300 * MiB, true, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileSpec f;
    f.url = server.url("/never");
    // The case's index, found by pointer difference, gives each case its own file, so files from
    // earlier cases don't count here.
    f.dest = dest(std::string("space-") + std::to_string(&c - cases) + ".gguf").string();
    f.size = c.size;
    if (c.dest_exists) write_text(f.dest, "x");
    if (c.partial) {
      // Create the partial file empty, then resize it to the exact length, so no large data has to
      // be written.
      write_text(part_path(f.dest), "");
      fs::resize_file(part_path(f.dest), *c.partial);
    }
    // One byte short of needed + 256 MiB is refused, and the message tells needed without the margin.
    Probe::set(c.needed + 256 * MiB - 1);
    // For the 200 MiB case, free is 478150655, so the text is "E_SPACE|209715200|478150655".
    EXPECT_EQ(start_download("model", c.name, "L", {f}, Json::object()).error(),
              "E_SPACE|" + std::to_string(c.needed) + "|" + std::to_string(c.needed + 256 * MiB - 1));
    // The probe is asked about the folder that holds the dest, not about the file itself.
    ASSERT_FALSE(Probe::asked.empty());
    EXPECT_EQ(Probe::asked.back(), fs::path(f.dest).parent_path());
  }
}

// The space check passes in three cases: free equals needed plus the 256 MiB margin, the probe
// answers nullopt, or the job has no files.
TEST_F(JobsTest, SpaceCheckPassesAtTheMarginOrWhenUnknownOrWithoutFiles) {
  FileSpec f = present("ready.gguf");
  Probe::set(256 * MiB);  // needed 0 + margin, exactly
  auto at_margin = start_download("model", "a", "L", {f}, Json{{"type", "model"}});
  ASSERT_TRUE(at_margin) << at_margin.error();
  EXPECT_TRUE(wait_event("installed", *at_margin));

  FileSpec g = present("ready2.gguf");
  // nullopt means free space is unknown, and the start is not refused for it.
  Probe::set(std::nullopt);
  auto unknown = start_download("model", "b", "L", {g}, Json{{"type", "model"}});
  ASSERT_TRUE(unknown) << unknown.error();
  EXPECT_TRUE(wait_event("installed", *unknown));

  // Zero bytes are below the margin, so this start succeeding shows that a job without files is
  // not refused for space.
  Probe::set(0);
  auto empty = start_download("model", "c", "L", {}, Json{{"type", "model"}});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(wait_event("installed", *empty));
  // The job reports running with total 0, then installing, and ends with done.
  auto views = download_events(*empty);
  ASSERT_GE(views.size(), 3u);
  EXPECT_EQ(views[0]["state"], "running");
  EXPECT_EQ(views[0]["total"], 0);
  EXPECT_EQ(views[1]["state"], "installing");
  EXPECT_EQ(views.back()["state"], "done");
}

// While the owner job is running, paused or installing, a job with another target is refused
// because it names the same file. The dest is spelled with "/./", so the two paths must be
// compared as the same file. Once the owner has failed, the same start succeeds.
TEST_F(JobsTest, AFileOfAnUnfinishedJobCannotBeWrittenBySecondJob) {
  FileSpec f;
  f.url = server.url("/p");
  f.dest = dest("shared/mmproj.gguf").string();
  f.size = 5;
  FileSpec same_file_other_spelling = f;
  same_file_other_spelling.dest = (dest("shared") / "." / "mmproj.gguf").string();

  for (auto state : {DownloadState::running, DownloadState::paused, DownloadState::installing}) {
    SCOPED_TRACE(download_state_text(state));
    place("owner", state, {f}, "model-x");
    EXPECT_EQ(start_download("model", "model-x#vision", "L", {same_file_other_spelling}, Json::object()).error(),
              "E_BUSY");
  }
  place("owner", DownloadState::error, {f}, "model-x");
  // A dest of exactly the spec's 5 bytes is in place, so the new job can install without fetching.
  write_text(f.dest, "12345");
  auto id = start_download("model", "model-x#vision", "L", {f}, Json{{"type", "projector"}});
  ASSERT_TRUE(id) << id.error();
  EXPECT_TRUE(wait_event("installed", *id));
}

TEST_F(JobsTest, RacingStartsOfOnePairCreateOneJob) {
  // The first job stays unfinished (its body never comes), so every other start must be refused.
  FileSpec f = file("/race", pattern_bytes(1000));
  Behaviour stall;
  // As the comment above says, the first job's body never comes, so that job stays unfinished for
  // the whole race.
  stall.stall_after = 0;
  server.set_fallback("/race", stall);
  // The threads count refusals at the same time, hence the atomic; the list of ids is guarded by
  // the mutex.
  std::atomic<int> busy{0};
  std::mutex lock;
  std::vector<std::string> ids;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      // Odd threads use target "race" and even ones "race-by-file". Both targets name the same
      // file, so whichever start wins, every other start clashes either on the target or on the
      // file.
      auto id = start_download("model", i % 2 ? "race" : "race-by-file", "L", {f}, Json{{"type", "model"}});
      if (id) {
        std::lock_guard guard(lock);
        ids.push_back(*id);
      } else if (id.error() == "E_BUSY") {
        ++busy;
      }
    });
  for (auto& t : threads) t.join();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(busy.load(), 7);
  // Cancelling the stalled job removes it, and its partial file goes with it.
  ASSERT_TRUE(invoke("download_cancel", {{"id", ids[0]}}).ok);
  EXPECT_TRUE(wait_event("download-removed", ids[0]));
  EXPECT_FALSE(fs::exists(part_path(f.dest)));
}

// An empty table answers an empty array. Each view lists fixed fields in a fixed key order, with
// no files and no finish.
TEST_F(JobsTest, DownloadsAnswersViewsOnly) {
  EXPECT_EQ(invoke("downloads").json(), Json::array());
  // The view texts below show place's defaults: kind "model", target "t" and label "Placed".
  place("j1", DownloadState::paused, {present("v.gguf")});
  DOWNLOADS.update("j1", [](DownloadEntry& e) {
    e.total = 10;
    e.done = 4;
    e.speed = 2;
  });
  place("j2", DownloadState::error);
  DOWNLOADS.update("j2", [](DownloadEntry& e) { e.error = "E_HASH"; });
  auto answer = invoke("downloads");
  ASSERT_TRUE(answer.ok);
  // Compare texts: the key order is part of the answer.
  std::set<std::string> views;
  // A set is used because the order of the jobs in the array is not asserted, while each view's
  // own text, key order included, is.
  for (const auto& v : answer.json()) views.insert(v.dump());
  EXPECT_EQ(views, (std::set<std::string>{
                       R"({"id":"j1","kind":"model","target":"t","label":"Placed","total":10,"done":4,"speed":2,"state":"paused","error":null,"retry":null,"stalled":false})",
                       R"({"id":"j2","kind":"model","target":"t","label":"Placed","total":0,"done":0,"speed":0,"state":"error","error":"E_HASH","retry":null,"stalled":false})"}));
}

// Pause answers null for a paused job, a done job and an unknown id alike. It only stores
// CONTROL_PAUSE in the job's control value: it changes no state and emits no event.
TEST_F(JobsTest, PauseOnlyWritesTheControlValue) {
  place("p", DownloadState::paused);
  place("d", DownloadState::done);
  for (const char* id : {"p", "d", "unknown"}) {
    auto r = invoke("download_pause", {{"id", id}});
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.payload, "null");
  }
  EXPECT_EQ(entry("p")->control->load(), CONTROL_PAUSE);
  EXPECT_EQ(entry("p")->state, DownloadState::paused);
  EXPECT_EQ(entry("d")->state, DownloadState::done);
  EXPECT_FALSE(invoke("download_pause", Json::object()).ok) << "the id is required";
  EXPECT_TRUE(events.snapshot().empty());
}

// The offline check comes before the lookup, so an unknown id answers E_OFFLINE when offline and
// E_NOT_FOUND when online.
TEST_F(JobsTest, ResumeAnswers) {
  OFFLINE.store(true);
  EXPECT_EQ(invoke("download_resume", {{"id", "nope"}}).payload, "E_OFFLINE");
  OFFLINE.store(false);
  EXPECT_EQ(invoke("download_resume", {{"id", "nope"}}).payload, "E_NOT_FOUND");

  // For jobs that are not failed or paused, resume answers ok but changes nothing. The state
  // stays, and so does the very same control object, even one holding CONTROL_PAUSE.
  for (auto state : {DownloadState::running, DownloadState::verifying, DownloadState::installing,
                     DownloadState::done}) {
    SCOPED_TRACE(download_state_text(state));
    place("s", state);
    auto control = entry("s")->control;
    control->store(CONTROL_PAUSE);
    auto r = invoke("download_resume", {{"id", "s"}});
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(entry("s")->state, state);
    EXPECT_EQ(entry("s")->control, control) << "the control value is kept";
  }
}

// Resuming a failed job clears its error and sets it running again. The done count stays, and the
// job gets a new control object for its new worker. Its file is already present, so it goes on to
// install and done.
TEST_F(JobsTest, ResumeOfAFailedJobClearsItsErrorAndRunsANewWorker) {
  FileSpec f = present("failed.gguf");
  place("e", DownloadState::error, {f});
  auto old_control = entry("e")->control;
  DOWNLOADS.update("e", [](DownloadEntry& e) {
    e.error = "E_NET|stalled";
    e.done = 3;
    e.total = 10;
  });
  ASSERT_TRUE(invoke("download_resume", {{"id", "e"}}).ok);
  auto first = wait_state("e", "running");
  ASSERT_FALSE(first.is_null());
  EXPECT_EQ(first["error"], nullptr);
  EXPECT_EQ(first["done"], 3) << "progress is kept until the worker reports";
  EXPECT_NE(entry("e")->control, old_control);
  EXPECT_TRUE(wait_event("installed", "e"));
  EXPECT_EQ(entry("e")->state, DownloadState::done);
  // After the save, no temporary store file remains next to downloads.json.
  EXPECT_FALSE(fs::exists(home.data() / "downloads.json.tmp"));
}

// b is refused while a, which names the same file, is running, and b stays paused.
TEST_F(JobsTest, ResumeRefusesWhileAnotherJobWritesTheSameFiles) {
  FileSpec f = present("dup.gguf");
  place("a", DownloadState::running, {f}, "dup");
  place("b", DownloadState::paused, {f}, "dup");
  EXPECT_EQ(invoke("download_resume", {{"id", "b"}}).payload, "E_BUSY");
  EXPECT_EQ(entry("b")->state, DownloadState::paused);

  // A paused twin writes nothing, so either of two restored twins can be resumed.
  place("a", DownloadState::paused, {f}, "dup");
  ASSERT_TRUE(invoke("download_resume", {{"id", "b"}}).ok);
  EXPECT_TRUE(wait_event("installed", "b"));
}

// Running and verifying jobs are only told to stop: CONTROL_CANCEL is stored, the entry stays, and
// the partial file is left for the worker. Jobs in every other state are removed at once. Their
// partial files are deleted, their finished files kept, a download-removed event is emitted and
// the store is saved.
TEST_F(JobsTest, CancelByState) {
  struct Case {
    DownloadState state;
    bool removed_at_once;
  };
  const Case cases[] = {{DownloadState::running, false}, {DownloadState::verifying, false},
                        {DownloadState::paused, true},   {DownloadState::error, true},
                        {DownloadState::done, true},     {DownloadState::installing, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(download_state_text(c.state));
    std::string name = std::string("cancel-") + download_state_text(c.state);
    FileSpec kept = present(name + "-done.gguf");
    FileSpec partial = half(name + ".gguf");
    // Delete the store file, so its reappearance shows that the cancel saved.
    fs::remove(home.data() / "downloads.json");
    place(name, c.state, {kept, partial}, name);

    auto r = invoke("download_cancel", {{"id", name}});
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.payload, "null");
    if (!c.removed_at_once) {
      ASSERT_TRUE(entry(name));
      EXPECT_EQ(entry(name)->control->load(), CONTROL_CANCEL);
      EXPECT_TRUE(fs::exists(part_path(partial.dest)));
      continue;
    }
    EXPECT_FALSE(entry(name));
    EXPECT_FALSE(fs::exists(part_path(partial.dest)));
    EXPECT_TRUE(fs::exists(kept.dest)) << "finished files stay";
    EXPECT_TRUE(wait_event("download-removed", name));
    EXPECT_TRUE(fs::exists(home.data() / "downloads.json"));
  }
  // Cancelling an unknown id still answers ok.
  EXPECT_TRUE(invoke("download_cancel", {{"id", "unknown"}}).ok);
}

// A partial file named by two paused jobs survives the first cancel and is deleted only with the
// last job that names it.
TEST_F(JobsTest, CancelKeepsAPartialFileThatAnotherUnfinishedJobNames) {
  FileSpec f = half("twin.gguf");
  place("twin-1", DownloadState::paused, {f}, "twin");
  place("twin-2", DownloadState::paused, {f}, "twin");
  ASSERT_TRUE(invoke("download_cancel", {{"id", "twin-1"}}).ok);
  EXPECT_FALSE(entry("twin-1"));
  EXPECT_EQ(read_text(part_path(f.dest)), "half");
  ASSERT_TRUE(invoke("download_cancel", {{"id", "twin-2"}}).ok);
  EXPECT_FALSE(fs::exists(part_path(f.dest)));
}

// A dismissed job leaves no partial file without a job behind; its finished files, and a partial file that an
// unfinished job also names, stay.
TEST_F(JobsTest, DismissRemovesOnlySettledJobsWithTheirPartialFiles) {
  FileSpec kept = present("dismiss-done.gguf");
  FileSpec partial = half("dismiss.gguf");
  FileSpec shared = half("shared.gguf");
  // Dismissing an unfinished job answers ok but keeps it: no partial file is deleted and no store
  // is written.
  for (auto state : {DownloadState::running, DownloadState::paused, DownloadState::installing}) {
    place("j", state, {kept, partial});
    EXPECT_TRUE(invoke("download_dismiss", {{"id", "j"}}).ok);
    EXPECT_TRUE(entry("j"));
  }
  EXPECT_TRUE(fs::exists(part_path(partial.dest)));
  EXPECT_FALSE(fs::exists(home.data() / "downloads.json"));
  // The paused twin keeps shared.gguf's partial file in use during the dismissals below.
  place("twin", DownloadState::paused, {shared}, "twin");
  for (auto state : {DownloadState::error, DownloadState::done}) {
    SCOPED_TRACE(download_state_text(state));
    // Recreate the partial file, since the error round's dismiss deleted it.
    partial = half("dismiss.gguf");
    place("j", state, {kept, partial, shared});
    auto r = invoke("download_dismiss", {{"id", "j"}});
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.payload, "null");
    EXPECT_FALSE(entry("j"));
    EXPECT_FALSE(fs::exists(part_path(partial.dest)));
    EXPECT_TRUE(fs::exists(part_path(shared.dest))) << "the paused twin resumes from it";
    EXPECT_TRUE(fs::exists(kept.dest)) << "finished files stay";
    EXPECT_TRUE(fs::exists(home.data() / "downloads.json"));
  }
  // One download-removed event for each settled dismiss, error and done, so two in all.
  int removed = 0;
  for (auto& [name, payload] : events.snapshot())
    if (name == "download-removed" && payload == "j") ++removed;
  EXPECT_EQ(removed, 2);
  EXPECT_TRUE(invoke("download_dismiss", {{"id", "unknown"}}).ok);
}

// Only the done job's dests are left out. b still appears through the failed job "3".
TEST_F(JobsTest, UnfinishedDestsListsEveryJobButDoneOnes) {
  FileSpec a, b;
  a.dest = "/m/a.gguf";
  b.dest = "/m/b.gguf";
  place("1", DownloadState::paused, {a});
  place("2", DownloadState::done, {b}, "other");
  place("3", DownloadState::error, {b}, "third");
  auto dests = unfinished_download_dests();
  // Sorted because the order of the returned dests is not asserted.
  std::sort(dests.begin(), dests.end());
  EXPECT_EQ(dests, (std::vector<std::string>{"/m/a.gguf", "/m/b.gguf"}));
}

}  // namespace
}  // namespace velmor::testing

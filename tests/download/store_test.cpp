// downloads.json: what is written, what is restored, and hostile files.
#include <condition_variable>
#include <thread>

#include "download_fixture.hpp"

namespace velmor::testing {
namespace {

// Adds helpers for the store file in the data folder: its path, writing it, and the ids of the
// jobs in the table after a restore.
class StoreTest : public DownloadTest {
 protected:
  fs::path file_path() const { return home.data() / "downloads.json"; }
  void write_file(const std::string& text) { write_text(file_path(), text); }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& view : DOWNLOADS.views()) out.push_back(view.id);
    return out;
  }
};

// One file spec in object form, with white space around it and a null sha256.
const char* GOOD_FILE = R"(  {"url":"http://h/a","dest":"/nowhere/a.gguf","size":5,"sha256":null}  )";

// Builds a job record with id "j1". extra is pasted in before the closing brace, so it must begin
// with a comma.
std::string one_job(const std::string& files = std::string("[") + GOOD_FILE + "]",
                    const std::string& extra = "") {
  return R"({"id":"j1","kind":"model","target":"t","label":"L","files":)" + files + R"(,"finish":{"type":"model"})" +
         extra + "}";
}

// Each text makes the restore yield no jobs at all. One bad record, a duplicate key, a bad number,
// bad UTF-8 or anything after the array rejects the whole file.
TEST_F(StoreTest, HostileFilesRestoreNothing) {
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"white space", "  \n"},
      {"object", "{}"},
      {"number", "5"},
      {"truncated", "[" + one_job().substr(0, 40)},
      {"trailing text", "[" + one_job() + "] x"},
      {"second array", "[" + one_job() + "][]"},
      {"byte-order mark", "\xEF\xBB\xBF[" + one_job() + "]"},
      {"NUL after the value", "[" + one_job() + "]" + std::string("\0garbage", 8)},
      {"record without finish", R"([{"id":"j1","kind":"model","target":"t","label":"L","files":[]}])"},
      {"record as a short array", R"([["j1","model","t","L",[]]])"},
      {"record as a long array", R"([["j1","model","t","L",[],null,1]])"},
      {"file spec of three values", "[" + one_job(R"([["http://h/a","/nowhere/a.gguf",5]])") + "]"},
      {"file spec of five values", "[" + one_job(R"([["http://h/a","/nowhere/a.gguf",5,null,1]])") + "]"},
      {"duplicate key", "[" + one_job(std::string("[") + GOOD_FILE + "]", R"(,"label":"again")") + "]"},
      {"negative size", "[" + one_job(R"([{"url":"u","dest":"/d","size":-1}])") + "]"},
      {"size beyond 64 bits", "[" + one_job(R"([{"url":"u","dest":"/d","size":18446744073709551616}])") + "]"},
      {"fractional size", "[" + one_job(R"([{"url":"u","dest":"/d","size":1.5}])") + "]"},
      {"id not text", R"([{"id":1,"kind":"model","target":"t","label":"L","files":[],"finish":null}])"},
      {"files not a list", R"([{"id":"j","kind":"model","target":"t","label":"L","files":{},"finish":null}])"},
      {"one bad record among good ones", "[" + one_job() + R"(,{"id":"j2"}])"},
      {"deep nesting", "[" + one_job(std::string("[") + GOOD_FILE + "]",
                                     ",\"x\":" + std::string(500, '[') + std::string(500, ']')) + "]"},
      {"invalid UTF-8", "[" + one_job(std::string("[") + GOOD_FILE + "]", ",\"x\":\"\xC3\x28\"") + "]"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    write_file(text);
    restore_downloads();
    EXPECT_TRUE(ids().empty());
  }
  // A missing file restores nothing as well.
  fs::remove(file_path());
  restore_downloads();
  EXPECT_TRUE(ids().empty());
}

TEST_F(StoreTest, AcceptedForms) {
  // Accepted forms: white space around the array and unknown keys in a record. A record may also
  // be a six-value array (id, kind, target, label, files, finish), and a file spec a four-value
  // array (url, dest, size, sha256) or an object without sha256.
  write_file("\n [" + one_job(std::string("[") + GOOD_FILE + "]", R"(,"unknown":{"a":[1,2]})") + "," +
             R"(["j2","engine","cpu","CPU",[["http://h/b","/nowhere/b.zip",7,"ABC"],{"url":"u","dest":"/nowhere/c","size":1}],null])" +
             "] \n");
  restore_downloads();
  auto j1 = entry("j1");
  auto j2 = entry("j2");
  ASSERT_TRUE(j1 && j2);
  EXPECT_EQ(j1->finish, (Json{{"type", "model"}}));
  EXPECT_EQ(j2->finish, nullptr);
  ASSERT_EQ(j2->files.size(), 2u);
  EXPECT_EQ(j2->files[0].sha256, "ABC");
  EXPECT_EQ(j2->files[1].sha256, std::nullopt) << "no sha256 means no check";
  // total is the sum of the file sizes: 7 + 1 = 8.
  EXPECT_EQ(j2->total, 8u);
  // Every restored job comes back paused with CONTROL_PAUSE, speed 0 and no error.
  for (const auto& e : {*j1, *j2}) {
    EXPECT_EQ(e.state, DownloadState::paused);
    EXPECT_EQ(e.control->load(), CONTROL_PAUSE);
    EXPECT_EQ(e.speed, 0u);
    EXPECT_FALSE(e.error);
  }
  EXPECT_TRUE(events.snapshot().empty()) << "a restore emits nothing";
}

// total sums the sizes: 10 + 10 + 10 = 30. done adds a's length 12 (its dest exists, so its
// partial of 99 is ignored), b's partial 3 and 0 for the missing c: 15.
TEST_F(StoreTest, RestoreCountsWhatIsOnDisk) {
  const std::string a = dest("a.gguf").string(), b = dest("b.gguf").string(), c = dest("c.gguf").string();
  write_text(a, std::string(12, 'x'));            // complete, longer than its size
  write_text(part_path(b), std::string(3, 'x'));  // partial
  write_text(part_path(a), std::string(99, 'x')); // ignored: dest exists
  Json list = Json::array({
      {{"id", "j"}, {"kind", "model"}, {"target", "t"}, {"label", "L"},
       {"files", Json::array({{{"url", "u"}, {"dest", a}, {"size", 10}},
                              {{"url", "u"}, {"dest", b}, {"size", 10}},
                              {{"url", "u"}, {"dest", c}, {"size", 10}}})},
       {"finish", nullptr}},
      {{"id", "empty"}, {"kind", "model"}, {"target", "t2"}, {"label", "L"}, {"files", Json::array()},
       {"finish", nullptr}},
      {{"id", "dup"}, {"kind", "model"}, {"target", "first"}, {"label", "L"}, {"files", Json::array()},
       {"finish", nullptr}},
      {{"id", "dup"}, {"kind", "model"}, {"target", "second"}, {"label", "L"}, {"files", Json::array()},
       {"finish", nullptr}},
      {{"id", "twin"}, {"kind", "model"}, {"target", "t"}, {"label", "L"}, {"files", Json::array()},
       {"finish", nullptr}},
  });
  write_file(list.dump());
  restore_downloads();
  EXPECT_EQ(entry("j")->total, 30u);
  EXPECT_EQ(entry("j")->done, 15u);
  EXPECT_EQ(entry("empty")->total, 0u);
  EXPECT_EQ(entry("empty")->done, 0u);
  EXPECT_EQ(entry("dup")->target, "second") << "the later record of one id wins";
  EXPECT_TRUE(entry("twin")) << "same kind and target, other id: both are restored";
  EXPECT_EQ(read_text(file_path()), list.dump()) << "a restore writes nothing";
}

// The saved text is indented by two spaces, has no final line break and keeps the keys in the
// order id, kind, target, label, files, finish. Keys inside finish are sorted at every level, and
// done jobs are left out. A reload brings a failed job back paused with no error.
TEST_F(StoreTest, SavedTextAndRoundTrip) {
  FileSpec f;
  f.url = "http://h/a";
  f.dest = "/m/a.gguf";
  f.size = 5;
  place("keep", DownloadState::paused, {f}, "keep");
  // The expected text below shows that place gives a job the finish {"type":"model"}.
  place("failed", DownloadState::error, {}, "failed");
  place("finished", DownloadState::done, {}, "finished");
  DOWNLOADS.update("keep", [](DownloadEntry& keep) {
    keep.finish = Json{{"type", "model"}, {"model", {{"path", "/m/a.gguf"}, {"id", "x"}, {"added", 1}}}};
    keep.files[0].sha256 = "ab";
  });
  DOWNLOADS.update("failed", [](DownloadEntry& failed) { failed.error = "E_HASH"; });
  save_downloads();
  std::string text = read_text(file_path());
  EXPECT_EQ(text.back(), ']') << "no line break after the closing bracket";
  EXPECT_NE(text.find(R"(  {
    "id": "failed",
    "kind": "model",
    "target": "failed",
    "label": "Placed",
    "files": [],
    "finish": {
      "type": "model"
    }
  })"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("files": [
      {
        "url": "http://h/a",
        "dest": "/m/a.gguf",
        "size": 5,
        "sha256": "ab"
      }
    ],
    "finish": {
      "model": {
        "added": 1,
        "id": "x",
        "path": "/m/a.gguf"
      },
      "type": "model"
    })"), std::string::npos) << "finish keys sorted at every level:\n" << text;
  EXPECT_EQ(text.find("finished"), std::string::npos) << "done jobs are left out";

  DOWNLOADS.with([](DownloadTable& table) { table.clear(); });
  restore_downloads();
  ASSERT_TRUE(entry("keep") && entry("failed"));
  EXPECT_FALSE(entry("finished"));
  EXPECT_EQ(entry("keep")->files[0].sha256, "ab");
  EXPECT_EQ(entry("keep")->finish["model"]["path"], "/m/a.gguf");
  EXPECT_EQ(entry("failed")->state, DownloadState::paused);
  EXPECT_FALSE(entry("failed")->error) << "a failed job comes back without its error";

  // Saving an empty table writes "[]", not an empty file.
  DOWNLOADS.with([](DownloadTable& table) { table.clear(); });
  save_downloads();
  EXPECT_EQ(read_text(file_path()), "[]");
  for (const auto& e : fs::directory_iterator(home.data()))
    EXPECT_EQ(e.path().extension(), ".json") << "no temporary file is left: " << e.path();
}

// The restore leaves the damaged file as it is. The first save after it moves the file to a
// "downloads.json.*.bad" name and then writes the table.
TEST_F(StoreTest, AnUnreadableFileIsMovedAsideBeforeTheNextSave) {
  const std::string damaged = "[" + one_job() + ",{\"id\":";
  write_file(damaged);
  restore_downloads();
  EXPECT_TRUE(ids().empty());
  EXPECT_EQ(read_text(file_path()), damaged) << "the restore itself changes nothing";
  place("new", DownloadState::paused, {}, "new");
  save_downloads();
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(home.data()))
    if (e.path().filename().string().starts_with("downloads.json.") && e.path().extension() == ".bad")
      aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_text(aside[0]), damaged);
  EXPECT_EQ(Json::parse(read_text(file_path()))[0]["id"], "new");

  // Only once: the next save simply rewrites the file.
  save_downloads();
  std::size_t bad = 0;
  for (const auto& e : fs::directory_iterator(home.data())) bad += e.path().extension() == ".bad";
  EXPECT_EQ(bad, 1u);
}

// A save pause hook: only the first call blocks, after setting holding and notifying, until
// release is set. Later calls return at once.
struct HeldSave {
  static inline std::mutex lock;
  static inline std::condition_variable changed;
  static inline bool holding = false, release = false;
  static inline int calls = 0;
  // The first save waits after its snapshot until released.
  static void pause() {
    std::unique_lock guard(lock);
    // calls is counted under the lock, so only one save ever waits, even when two saves arrive
    // together.
    if (calls++ > 0) return;
    holding = true;
    changed.notify_all();
    changed.wait(guard, [] { return release; });
  }
};

TEST_F(StoreTest, ASaveWithAnOlderSnapshotNeverLandsLast) {
  place("first", DownloadState::paused, {}, "first");
  set_save_pause_for_tests(&HeldSave::pause);
  // The older save runs on its own thread, and the test waits until the save is held before
  // placing "second".
  std::thread older([] { save_downloads(); });
  {
    std::unique_lock guard(HeldSave::lock);
    HeldSave::changed.wait(guard, [] { return HeldSave::holding; });
  }
  place("second", DownloadState::paused, {}, "second");
  // The newer save starts while the older one, which holds a snapshot of "first" only, is still
  // held.
  std::thread newer([] { save_downloads(); });
  // Give the newer save every chance to overtake the held one before it goes on.
  std::this_thread::sleep_for(milliseconds(100));
  {
    std::lock_guard guard(HeldSave::lock);
    HeldSave::release = true;
    HeldSave::changed.notify_all();
  }
  older.join();
  newer.join();
  set_save_pause_for_tests(nullptr);
  // The final file holds both jobs, so the held older snapshot did not overwrite the newer one.
  EXPECT_EQ(saved_file().size(), 2u) << saved_file().dump();
}

}  // namespace
}  // namespace velmor::testing

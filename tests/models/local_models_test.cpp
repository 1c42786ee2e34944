/*
 * Checks the local model library: parsing of split GGUF names, display names, projector pairing,
 * import into the registry, and the models-folder scan that registers new files. Each test runs in
 * a TempHome and reads registry files under its data folder, so models.json and the ignore list
 * start empty. The scan tests share ScanFixture, which can seed the global DOWNLOADS table and
 * erases what it seeded in its destructor. Scan results are JSON arrays, newest record first, and
 * a record that could not be written carries an "unrecorded" error.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "blocked_writes.hpp"
#include "download/downloads.hpp"
#include "gguf_builder.hpp"
#include "base/folders.hpp"
#include "base/settings.hpp"
#include "models/local_models.hpp"

namespace velmor {
namespace {

using namespace testing;

// A split name needs five digits on each side and an extension that is wholly lower or wholly
// upper case, so "M-00001-of-00002.Gguf" and "m-1-of-2.gguf" fail. Part 0, 1-of-1 and an empty
// stem still parse, but only parts numbered 2 and up, such as 00012-of-00099, are later parts.
TEST(SplitNames, Table) {
  struct Case {
    const char* name;
    // The parsed part number and part count, or nullopt for a name that is not a split name.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> split;
    bool later;
  } cases[] = {
      {"m-00001-of-00003.gguf", std::pair{1u, 3u}, false},
      {"M-00001-of-00002.GGUF", std::pair{1u, 2u}, false},
      {"a-b-00002-of-00003.gguf", std::pair{2u, 3u}, true},
      {"x-00012-of-00099.gguf", std::pair{12u, 99u}, true},
      {"m-00001-of-00001.gguf", std::pair{1u, 1u}, false},
      {"m-00000-of-00003.gguf", std::pair{0u, 3u}, false},
      {"-00001-of-00002.gguf", std::pair{1u, 2u}, false},
      {"M-00001-of-00002.Gguf", std::nullopt, false},
      {"m-00002-of-00002.gguf.part", std::nullopt, false},
      {"m-1-of-2.gguf", std::nullopt, false},
      {"m-000001-of-00002.gguf", std::nullopt, false},
      {"m-00001-of-000002.gguf", std::nullopt, false},
      {"m00001-of-00002.gguf", std::nullopt, false},
      {"m-0000a-of-00002.gguf", std::nullopt, false},
      {"m.gguf", std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_suffix(c.name), c.split) << c.name;
    // is_later_part takes a full path, so each name is put under a folder to show that only the
    // file name decides.
    EXPECT_EQ(is_later_part(std::string("/models/") + c.name), c.later) << c.name;
  }
}

// Given a first part, split_parts lists parts 2 to N in that part's folder; any other name gives
// an empty list.
TEST(SplitNames, OtherPartsKeepTheFolderAndFindTheSpellingOnDisk) {
  TempHome home;
  fs::path dir = home.root / "d";
  fs::create_directories(dir);
  EXPECT_EQ(split_parts((dir / "m-00001-of-00003.gguf").string()),
            (std::vector<std::string>{(dir / "m-00002-of-00003.gguf").string(),
                                      (dir / "m-00003-of-00003.gguf").string()}));
  // A name with no folder gives names with no folder.
  EXPECT_EQ(split_parts("m-00001-of-00002.gguf"), (std::vector<std::string>{"m-00002-of-00002.gguf"}));
  EXPECT_TRUE(split_parts((dir / "m-00002-of-00003.gguf").string()).empty());
  EXPECT_TRUE(split_parts((dir / "m-00001-of-00001.gguf").string()).empty());
  EXPECT_TRUE(split_parts((dir / "m-00000-of-00003.gguf").string()).empty());
  // Upper-case spelling: the part written the same way is used when it exists, ".gguf" otherwise.
  write_text(dir / "M-00002-of-00003.GGUF", "");
  // Part 2 exists as "M-00002-of-00003.GGUF" and keeps that spelling, while the absent part 3
  // falls back to ".gguf".
  EXPECT_EQ(split_parts((dir / "M-00001-of-00003.GGUF").string()),
            (std::vector<std::string>{(dir / "M-00002-of-00003.GGUF").string(),
                                      (dir / "M-00003-of-00003.gguf").string()}));
}

// A non-empty header name is returned untouched, trailing space included. Otherwise only the last
// extension is dropped: "m.q4.gguf" gives "m.q4", a leading-dot name stays whole, and an empty
// path gives "".
TEST(DisplayName, Table) {
  struct Case {
    const char* header;
    const char* path;
    const char* name;
  } cases[] = {
      {"Header Name ", "/m/x.gguf", "Header Name "}, {"", "/m/m.gguf", "m"}, {"", "/m/m.q4.gguf", "m.q4"},
      {"", "/m/.hidden", ".hidden"},               {"", "/m/noext", "noext"}, {"", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(display_name(c.header, c.path), c.name) << c.path;
}

// Pairing needs one model in the folder, counting a split model's parts as one, and one file
// starting with "mmproj" in either case. notes.txt is passed over, and "m.GgUf" still counts as a
// model.
TEST(DetectProjector, PairsOnlyOneProjectorWithOneModel) {
  struct Case {
    const char* what;
    std::vector<std::string> files;
    bool paired;
  } cases[] = {
      {"split model and a capital projector",
       {"m-00001-of-00003.gguf", "m-00002-of-00003.gguf", "m-00003-of-00003.gguf", "MMPROJ-x.gguf", "notes.txt"},
       true},
      {"model in odd case and projector", {"m.GgUf", "mmproj-f16.gguf"}, true},
      {"two models", {"a.gguf", "b.gguf", "mmproj.gguf"}, false},
      {"two projectors", {"a.gguf", "mmproj-a.gguf", "mmproj-b.gguf"}, false},
      {"no projector", {"a.gguf"}, false},
  };
  for (const auto& c : cases) {
    TempHome home;
    fs::path dir = home.root / "d";
    std::string projector;
    for (const auto& f : c.files) {
      write_text(dir / f, "x");
      if (f.starts_with("mmproj") || f.starts_with("MMPROJ")) projector = (dir / f).string();
    }
    // The first listed file is the model, or its first part.
    auto found = detect_projector((dir / c.files[0]).string());
    EXPECT_EQ(found.has_value(), c.paired) << c.what;
    if (c.paired && found) {
      EXPECT_EQ(*found, projector) << c.what;
    }
  }
  // A bare file name and a folder that does not exist both give no projector rather than an error.
  EXPECT_FALSE(detect_projector("m.gguf"));  // no folder
  EXPECT_FALSE(detect_projector("/no/such/folder/m.gguf"));
}

// Text under a .gguf name, an empty path and a missing file all answer E_NOT_GGUF, and a projector
// header answers E_PROJECTOR.
TEST(ModelImport, RefusesWhatIsNotAModel) {
  TempHome home;
  write_text(home.root / "t.gguf", "text");
  projector_header().write(home.root / "mmproj.gguf");
  EXPECT_EQ(model_import((home.root / "t.gguf").string()).error(), "E_NOT_GGUF");
  EXPECT_EQ(model_import("").error(), "E_NOT_GGUF");
  EXPECT_EQ(model_import((home.root / "missing.gguf").string()).error(), "E_NOT_GGUF");
  EXPECT_EQ(model_import((home.root / "mmproj.gguf").string()).error(), "E_PROJECTOR");
  EXPECT_FALSE(fs::exists(home.data() / "models.json"));
}

// Before storing anything, importing a first part checks that every other part is on disk.
TEST(ModelImport, SplitModelWithItsParts) {
  TempHome home;
  fs::path dir = home.root / "lib";
  GgufBuilder first = model_header("qwen3", "", 32768);
  first.str("general.size_label", "8B");
  first.write(dir / "m-00001-of-00003.gguf");
  write_text(dir / "m-00002-of-00003.gguf", std::string(100, 'b'));
  std::string path = (dir / "m-00001-of-00003.gguf").string();
  // Only part 3 is absent, so the error carries its file name after the "|".
  EXPECT_EQ(model_import(path).error(), "E_PARTS_MISSING|m-00003-of-00003.gguf");
  EXPECT_FALSE(fs::exists(home.data() / "models.json"));

  write_text(dir / "m-00003-of-00003.gguf", std::string(10, 'c'));
  projector_header().write(dir / "mmproj-m.gguf");
  auto imported = model_import(path);
  ASSERT_TRUE(imported) << imported.error();
  // An imported model is keyed by "local:" followed by the path exactly as given.
  EXPECT_EQ(imported->id, "local:" + path);
  // The header's name is empty here, so the name falls back to the file stem.
  EXPECT_EQ(imported->name, "m-00001-of-00003");
  EXPECT_EQ(imported->parts, (std::vector<std::string>{(dir / "m-00002-of-00003.gguf").string(),
                                                       (dir / "m-00003-of-00003.gguf").string()}));
  // The size sums the three parts: the first part's own size plus 100 and 10 bytes.
  EXPECT_EQ(imported->size, fs::file_size(path) + 110);
  EXPECT_EQ(imported->mmproj, (dir / "mmproj-m.gguf").string());
  EXPECT_FALSE(imported->owned);
  EXPECT_EQ(imported->arch, "qwen3");
  EXPECT_EQ(imported->ctxTrain, 32768u);
  EXPECT_EQ(imported->sizeLabel, "8B");
  EXPECT_GT(imported->added, 0u);
  auto stored = find_installed(imported->id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(to_json_value(*stored), to_json_value(*imported));

  // The second part alone registers that file alone.
  model_header().write(dir / "n-00002-of-00002.gguf");
  // A later part imported on its own is not a split model, so its record lists no parts.
  auto later = model_import((dir / "n-00002-of-00002.gguf").string());
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->parts.empty());
}

// Removing a model while keeping its file puts the path on the ignore list. Importing the file
// again takes it off the list and replaces the record instead of adding a second one.
TEST(ModelImport, ReimportReplacesAndLeavesTheIgnoreList) {
  TempHome home;
  fs::path file = home.root / "m.gguf";
  model_header("llama", "Named").write(file);
  auto first = model_import(file.string());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, "Named");
  ASSERT_TRUE(model_remove(first->id, false));
  EXPECT_EQ(load_ignored().size(), 1u);
  auto again = model_import(file.string());
  ASSERT_TRUE(again);
  EXPECT_TRUE(load_ignored().empty());
  ASSERT_EQ(load_installed().size(), 1u);
  // The reimported record is dated no earlier than the first.
  EXPECT_GE(again->added, first->added);
}

// --- the models-folder scan ---

struct ScanFixture : ::testing::Test {
  TempHome home;
  fs::path root = home.root / "models";
  // Ids of seeded download jobs, erased in the destructor because DOWNLOADS is a global table.
  std::vector<std::string> jobs;

  Json scan() { return installed_models(root.string()); }
  // Seeds a job whose only file has the given destination. The entry is only placed in the table,
  // and no worker is started for it.
  void add_job(const std::string& id, DownloadState state, const std::string& dest) {
    DownloadEntry entry;
    entry.id = id;
    entry.kind = "model";
    entry.target = id;
    entry.state = state;
    entry.files.push_back(FileSpec{"http://127.0.0.1:9/x", dest, 1, std::nullopt});
    DOWNLOADS.with([&](DownloadTable& table) { table[id] = std::move(entry); });
    jobs.push_back(id);
  }
  void drop_job(const std::string& id) {
    DOWNLOADS.with([&](DownloadTable& table) { table.erase(id); });
  }
  ~ScanFixture() override {
    for (const auto& id : jobs) drop_job(id);
  }
  static std::vector<std::string> paths(const Json& list) {
    std::vector<std::string> out;
    for (const auto& item : list) out.push_back(item["path"].get<std::string>());
    return out;
  }
  // The registered model "old", added long ago, whose file would lie outside the models folder.
  Installed register_old(const std::string& file_name) {
    Installed old;
    old.id = "old";
    old.name = "Old";
    old.path = (home.root / file_name).string();
    // With added 1, this record sorts after every file the scans in these tests find.
    old.added = 1;
    EXPECT_TRUE(add_installed(old));
    return old;
  }
  static std::vector<std::string> ids_of(const std::vector<Installed>& records) {
    std::vector<std::string> out;
    for (const auto& record : records) out.push_back(record.id);
    return out;
  }
};

// A file the scan finds is registered and listed before the older record, with its keys in a fixed
// order.
TEST_F(ScanFixture, RegistersANewFileFirstInTheList) {
  register_old("elsewhere.gguf");
  fs::path file = root / "Tiny.GGUF";
  GgufBuilder b = model_header("llama", "", 2048);
  b.str("general.size_label", "1B");
  b.write(file);
  Json list = scan();
  ASSERT_EQ(list.size(), 2u);
  const Json& found = list[0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : found.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "path", "parts", "mmproj", "size", "repo", "catalogId",
                                            "owned", "added", "arch", "ctxTrain", "sizeLabel", "missing"}));
  EXPECT_EQ(found["id"], "local:" + file.string());
  // The name is the stem: ".GGUF" is stripped even though it is upper case.
  EXPECT_EQ(found["name"], "Tiny");
  EXPECT_EQ(found["size"], fs::file_size(file));
  EXPECT_EQ(found["owned"], false);
  EXPECT_EQ(found["arch"], "llama");
  EXPECT_EQ(found["ctxTrain"], 2048);
  EXPECT_EQ(found["sizeLabel"], "1B");
  EXPECT_EQ(found["missing"], false);
  EXPECT_EQ(list[1]["id"], "old");
  EXPECT_EQ(list[1]["missing"], true);  // its file is gone; it stays listed
  EXPECT_EQ(load_installed().size(), 2u);
}

TEST_F(ScanFixture, AFailedRegistryWriteIsReported) {
  // A full disk is when a download leaves a new file behind: the registered models stay listed, the new file
  // is listed marked with the failed write, and the next scan that can write records it.
  Installed old = register_old("old.gguf");
  model_header().write(root / "new.gguf");
  {
    // While this guard lives, writes to models.json fail with the message that write_failure gives
    // for EISDIR.
    BlockedWrites blocked(home.data() / "models.json");
    Settings settings = AppState.copy();
    settings.modelsDir = root.string();
    AppState.replace(settings);
    Reply refused = invoke("installed_models");
    // Settings are restored before the ASSERT, so a failed assertion cannot leave them changed for
    // later tests.
    AppState.replace(default_settings());
    ASSERT_TRUE(refused.ok) << refused.payload;
    Json listed = refused.json();
    EXPECT_EQ(paths(listed), (std::vector<std::string>{(root / "new.gguf").string(), old.path}));
    // Only the unwritten new record carries "unrecorded": "E_REGISTRY|" followed by the write
    // failure.
    EXPECT_EQ(listed[0]["unrecorded"], "E_REGISTRY|" + write_failure(EISDIR));
    EXPECT_FALSE(listed[1].contains("unrecorded"));
    EXPECT_EQ(ids_of(load_installed()), (std::vector<std::string>{"old"}));
  }

  // With the guard gone, the scan can write and records the file it could not before.
  Json recorded = scan();
  EXPECT_EQ(paths(recorded), (std::vector<std::string>{(root / "new.gguf").string(), old.path}));
  for (const auto& item : recorded) EXPECT_FALSE(item.contains("unrecorded")) << item["id"];
  // The registry appends the new record after "old", even though the list shows it first.
  EXPECT_EQ(ids_of(load_installed()), (std::vector<std::string>{"old", "local:" + (root / "new.gguf").string()}));
}

// deep3.gguf lies three folders below root and is found; deep4.gguf, one level deeper, is not.
TEST_F(ScanFixture, WalksThreeLevelsDown) {
  model_header().write(root / "a" / "b" / "c" / "deep3.gguf");
  model_header().write(root / "a" / "b" / "c" / "d" / "deep4.gguf");
  EXPECT_EQ(paths(scan()), (std::vector<std::string>{(root / "a" / "b" / "c" / "deep3.gguf").string()}));
}

// The scan passes over partial and temporary downloads, a name that is only an extension, a text
// file, a projector, a FIFO and a lone later part.
TEST_F(ScanFixture, PassesOverWhatIsNotANewModel) {
  model_header().write(root / "m.gguf.part");
  model_header().write(root / "m.gguf.tmp");
  model_header().write(root / ".gguf");
  write_text(root / "text.gguf", "not gguf");
  projector_header().write(root / "p" / "mmproj.gguf");
  model_header().write(root / "p" / "p2.gguf.part");
  // A named pipe with a .gguf name; opening it for reading would wait for a writer.
  ASSERT_EQ(::mkfifo((root / "fifo.gguf").c_str(), 0600), 0);
  model_header().write(root / "s" / "x-00002-of-00002.gguf");
  EXPECT_TRUE(scan().empty());
  EXPECT_FALSE(fs::exists(home.data() / "models.json"));  // nothing new: nothing written
}

// Both parts and the projector in one folder make a single record rather than three.
TEST_F(ScanFixture, SplitModelAndProjectorMakeOneRecord) {
  fs::path dir = root / "vision";
  model_header().write(dir / "m-00001-of-00002.gguf");
  model_header().write(dir / "m-00002-of-00002.gguf");
  projector_header().write(dir / "mmproj-m.gguf");
  Json list = scan();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["path"], (dir / "m-00001-of-00002.gguf").string());
  EXPECT_EQ(list[0]["parts"], Json::array({(dir / "m-00002-of-00002.gguf").string()}));
  EXPECT_EQ(list[0]["mmproj"], (dir / "mmproj-m.gguf").string());
  // Both parts were written from the same header, so the size is twice one part's.
  EXPECT_EQ(list[0]["size"], fs::file_size(dir / "m-00001-of-00002.gguf") * 2);
  std::string written = read_text(home.data() / "models.json");
  EXPECT_EQ(scan().size(), 1u);
  // A second scan finds nothing new and leaves models.json byte for byte as it was.
  EXPECT_EQ(read_text(home.data() / "models.json"), written);
}

// A split model missing a part is listed under the first part's path with the error but is not
// stored. Loading it by its listed id answers the same error, and two rounds show that nothing
// changes between scans.
TEST_F(ScanFixture, ASplitModelWithAPartMissingIsListedUnloadableUntilThePartIsThere) {
  fs::path dir = root / "split";
  model_header().write(dir / "m-00001-of-00003.gguf");
  write_text(dir / "m-00002-of-00003.gguf", std::string(100, 'b'));
  std::string first = (dir / "m-00001-of-00003.gguf").string();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Json list = scan();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["path"], first);
    EXPECT_EQ(list[0]["unrecorded"], "E_PARTS_MISSING|m-00003-of-00003.gguf");
    EXPECT_TRUE(load_installed().empty());
    Reply load = invoke("model_load", {{"id", "local:" + first}});
    EXPECT_FALSE(load.ok);
    EXPECT_EQ(load.payload, "E_PARTS_MISSING|m-00003-of-00003.gguf");
  }

  // With part 3 present, the next scan stores the record without the error, and the size is the
  // first part plus 100 and 10 bytes.
  write_text(dir / "m-00003-of-00003.gguf", std::string(10, 'c'));
  Json list = scan();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].contains("unrecorded"));
  EXPECT_EQ(list[0]["size"], fs::file_size(first) + 110);
  EXPECT_EQ(ids_of(load_installed()), (std::vector<std::string>{"local:" + first}));
}

// Files from one scan are ordered by path without regard to case. Each gets an added value one
// above the next file's, so the newest-first list follows path order.
TEST_F(ScanFixture, FilesOfOneScanAreAddedOneApartInTheOrderOfTheirPaths) {
  register_old("old.gguf");
  std::vector<std::string> names{"q8.gguf", "B.gguf", "sub/z.gguf", "a-Q4_K_M.gguf", "a-Q5_K_M.gguf", "c.gguf", "A-f16.gguf"};
  for (const auto& name : names) model_header().write(root / name);
  Json list = scan();
  std::vector<std::string> expected;
  for (const auto& name : {"A-f16.gguf", "a-Q4_K_M.gguf", "a-Q5_K_M.gguf", "B.gguf", "c.gguf", "q8.gguf", "sub/z.gguf"})
    expected.push_back((root / name).string());
  expected.push_back((home.root / "old.gguf").string());
  EXPECT_EQ(paths(list), expected);
  // The loop stops before the last pair because "old", with added 1, ends the list.
  for (std::size_t i = 1; i + 1 < list.size(); ++i)
    EXPECT_EQ(list[i - 1]["added"].get<std::uint64_t>(), list[i]["added"].get<std::uint64_t>() + 1) << i;
}

// A file is known when it is a record's path, part or projector, compared after normalising, or
// when it is on the ignore list.
TEST_F(ScanFixture, KnownFilesAreNotRegisteredAgain) {
  model_header().write(root / "a.gguf");
  model_header().write(root / "b.gguf");
  model_header().write(root / "c.gguf");
  model_header().write(root / "ignored.gguf");
  Installed known;
  known.id = "known";
  known.name = "Known";
  known.path = (root / "." / "a.gguf").string();  // another spelling of the same file
  known.parts = {(root / "x" / ".." / "b.gguf").string()};
  known.mmproj = (root / "c.gguf").string();
  ASSERT_TRUE(add_installed(known));
  // Puts the file on the ignore list directly, under the MODELS lock.
  MODELS.with([&](RegistryFiles& files) { files.set_ignored((root / "ignored.gguf").string(), true); });
  // Only "known" itself is listed; none of the four files is registered as new.
  EXPECT_EQ(scan().size(), 1u);
  // Registered once it is imported; then the scan counts it as known.
  ASSERT_TRUE(model_import((root / "ignored.gguf").string()));
  EXPECT_EQ(scan().size(), 2u);
}

// Destinations of paused and failed jobs wait, while a finished job's file is registered. The
// failed job's path is spelled with x/.. to show that paths are normalised before they are
// compared.
TEST_F(ScanFixture, DestinationsOfUnfinishedDownloadsWait) {
  fs::path paused = root / "job" / "paused.gguf", failed = root / "job" / "failed.gguf",
           finished = root / "job" / "done.gguf";
  for (const auto& f : {paused, failed, finished}) model_header().write(f);
  add_job("job-paused", DownloadState::paused, paused.string());
  add_job("job-error", DownloadState::error, (root / "job" / "x" / ".." / "failed.gguf").string());
  add_job("job-done", DownloadState::done, finished.string());
  EXPECT_EQ(paths(scan()), (std::vector<std::string>{finished.string()}));
  drop_job("job-paused");
  // With the paused job gone its file is registered too, while the failed job's file still waits.
  EXPECT_EQ(scan().size(), 2u);
}

// Links reach the tree by several routes, yet each real file is listed once, identified by device
// and inode, and a second scan adds nothing.
TEST_F(ScanFixture, LinksNeverCountAFileTwice) {
  model_header().write(root / "m.gguf");
  model_header().write(root / "sub" / "n.gguf");
  fs::create_directory_symlink(".", root / "loop");                // a link loop
  fs::create_directory_symlink(root, root / "sub" / "top");        // a link to the fixture root
  fs::create_directory_symlink(root / "sub", root / "again");      // a second way into a folder
  fs::create_symlink(root / "m.gguf", root / "sub" / "alias.gguf");  // a second name for a file
  // stat follows links, so an alias and its target give the same pair.
  auto identity = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return std::pair{st.st_dev, st.st_ino};
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::set<std::pair<dev_t, ino_t>> files;
    for (const auto& path : paths(scan())) files.insert(identity(path));
    EXPECT_EQ(files, (std::set{identity((root / "m.gguf").string()), identity((root / "sub" / "n.gguf").string())}));
    EXPECT_EQ(load_installed().size(), 2u);
  }
}

// A file whose name is not valid text is left out, while the other file in the folder is still
// listed.
TEST_F(ScanFixture, NamesThatAreNotTextAreSkipped) {
  model_header().write(root / "bad\xff.gguf");
  model_header().write(root / "good.gguf");
  EXPECT_EQ(paths(scan()), (std::vector<std::string>{(root / "good.gguf").string()}));
}

}  // namespace
}  // namespace velmor

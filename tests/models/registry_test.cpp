/*
 * Tests the registry of installed models. They cover the strict reader of models.json, the fixed
 * form the writer produces, one record per file by normalised path, and the add, rename, projector
 * and remove operations. They also cover the ignore list and the way unreadable files are set
 * aside before being overwritten. Each test owns a fresh TempHome, and the registry files live in
 * its data() folder, so tests cannot see each other's state. Writes made by the tests themselves
 * go through MODELS.with and RegistryFiles, the same route the library's own updates are expected
 * to share.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "blocked_writes.hpp"
#include "gguf_builder.hpp"
#include "base/folders.hpp"
#include "models/registry.hpp"

namespace velmor {
namespace {

using namespace testing;

// Builds a record whose name equals its id and whose size is 10, so the tests that use it differ
// only in id, path, owned and added.
Installed record(std::string id, std::string path, bool owned = false, std::uint64_t added = 1) {
  Installed r;
  r.id = std::move(id);
  r.name = r.id;
  r.path = std::move(path);
  r.size = 10;
  r.owned = owned;
  r.added = added;
  return r;
}

// Tests write raw text to this path to drive the reader, and read it back to check exactly what
// the writer produced.
fs::path models_json(const TempHome& home) { return home.data() / "models.json"; }

// Saves the list exactly as given through RegistryFiles::save, without add_installed's replacement
// rules, so a test can store duplicate files and see how load_installed resolves them.
std::expected<void, std::string> save_registry(const std::vector<Installed>& list) {
  return MODELS.with([&](RegistryFiles& files) { return files.save(list); });
}
fs::path ignored_json(const TempHome& home) { return home.data() / "ignored-models.json"; }

// Keeps list order, so comparing against an expected vector checks both which records survived and
// in what order.
std::vector<std::string> ids(const std::vector<Installed>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.id);
  return out;
}

// Lists non-recursively the files named prefix + ".unreadable-" plus any suffix. The count tells
// how many times an unreadable file was moved aside.
std::vector<fs::path> set_aside_files(const TempHome& home, const std::string& prefix) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(home.data()))
    if (entry.path().filename().string().starts_with(prefix + ".unreadable-")) out.push_back(entry.path());
  return out;
}

// Holds only id, name, path, size, owned and added. The cases below show that the reader accepts
// it with parts, mmproj, repo, arch and the rest absent.
const char* MINIMAL = R"({"id":"a","name":"A","path":"/m/a.gguf","size":5,"owned":false,"added":7})";

// Each case writes a whole file, and a count of 0 means the entire file was refused. Size must be
// a non-negative JSON integer that fits in 64 bits: 2^64-1 passes, while 2^64, -1, 1.0 and 1e3
// fail. Duplicate keys and nulls are refused except for repo. Unknown keys are skipped. The
// positional array form needs 10 to 13 items.
TEST(InstalledReader, AcceptsAndRefusesWholeFiles) {
  struct Case {
    const char* what;
    std::string text;
    std::size_t records;
  } cases[] = {
      {"minimal record", std::string("[") + MINIMAL + "]", 1},
      {"own key", R"([{"id":"a","name":"A","path":"/a","size":5,"owned":true,"added":7,"extra":{"x":[1]}}])", 1},
      {"white space around", std::string(" \n[") + MINIMAL + "]\n ", 1},
      {"empty array", "[]", 0},
      {"repeated name", R"([{"id":"a","name":"A","name":"B","path":"/a","size":5,"owned":true,"added":7}])", 0},
      {"null size", R"([{"id":"a","name":"A","path":"/a","size":null,"owned":true,"added":7}])", 0},
      {"missing added", R"([{"id":"a","name":"A","path":"/a","size":5,"owned":true}])", 0},
      {"size 1.0", R"([{"id":"a","name":"A","path":"/a","size":1.0,"owned":true,"added":7}])", 0},
      {"size 1e3", R"([{"id":"a","name":"A","path":"/a","size":1e3,"owned":true,"added":7}])", 0},
      {"size -1", R"([{"id":"a","name":"A","path":"/a","size":-1,"owned":true,"added":7}])", 0},
      {"size 2^64", R"([{"id":"a","name":"A","path":"/a","size":18446744073709551616,"owned":true,"added":7}])", 0},
      {"size 2^64-1", R"([{"id":"a","name":"A","path":"/a","size":18446744073709551615,"owned":true,"added":7}])", 1},
      {"null parts", R"([{"id":"a","name":"A","path":"/a","parts":null,"size":5,"owned":true,"added":7}])", 0},
      {"null arch", R"([{"id":"a","name":"A","path":"/a","size":5,"owned":true,"added":7,"arch":null}])", 0},
      {"owned as 1", R"([{"id":"a","name":"A","path":"/a","size":5,"owned":1,"added":7}])", 0},
      {"null repo", R"([{"id":"a","name":"A","path":"/a","size":5,"owned":true,"added":7,"repo":null}])", 1},
      {"array of 10", R"([["a","A","/a",[],null,5,null,null,true,7]])", 1},
      {"array of 13", R"([["a","A","/a",[],null,5,null,null,true,7,"llama",4096,"8B"]])", 1},
      {"array of 9", R"([["a","A","/a",[],null,5,null,null,true]])", 0},
      {"array of 14", R"([["a","A","/a",[],null,5,null,null,true,7,"llama",4096,"8B",1]])", 0},
      {"one bad record spoils all", std::string("[") + MINIMAL + R"(,{"id":"b"}])", 0},
      {"trailing text", std::string("[") + MINIMAL + "] x", 0},
      {"NUL after the value", std::string("[") + MINIMAL + "]" + std::string("\0garbage", 8), 0},
      {"not an array", MINIMAL, 0},
  };
  // A fresh home per case keeps one case's file from being read by the next.
  for (const auto& c : cases) {
    TempHome home;
    write_text(models_json(home), c.text);
    EXPECT_EQ(load_installed().size(), c.records) << c.what;
  }
}

// An object with unknown key "own" and no optional fields loads with empty parts, absent
// optionals, an empty arch and ctxTrain 0.
TEST(InstalledReader, DefaultsAndTheWrittenForm) {
  TempHome home;
  write_text(models_json(home),
             R"([{"own":1,"id":"a","name":"A","path":"/m/a.gguf","size":5,"owned":false,"added":7}])");
  auto list = load_installed();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].parts.empty());
  EXPECT_FALSE(list[0].mmproj || list[0].repo || list[0].catalogId);
  EXPECT_EQ(list[0].arch, "");
  EXPECT_EQ(list[0].ctxTrain, 0u);
  // The text written back has no "own" key. It writes all fifteen keys in a fixed order with
  // two-space indents and null for each absent optional. An empty list is written as just "[]".
  ASSERT_TRUE(save_registry(list));
  EXPECT_EQ(read_text(models_json(home)),
            "[\n"
            "  {\n"
            "    \"id\": \"a\",\n"
            "    \"name\": \"A\",\n"
            "    \"path\": \"/m/a.gguf\",\n"
            "    \"parts\": [],\n"
            "    \"mmproj\": null,\n"
            "    \"size\": 5,\n"
            "    \"repo\": null,\n"
            "    \"catalogId\": null,\n"
            "    \"owned\": false,\n"
            "    \"added\": 7,\n"
            "    \"arch\": \"\",\n"
            "    \"ctxTrain\": 0,\n"
            "    \"sizeLabel\": \"\"\n"
            "  }\n"
            "]");
  ASSERT_TRUE(save_registry({}));
  EXPECT_EQ(read_text(models_json(home)), "[]");
}

// Only "owned" and "other-case" survive among the four spellings of /m/a.gguf plus /m/A.gguf. The
// owned record wins over earlier unowned ones that point at the same file. With no owned record,
// as for /m/b.gguf, the first one kept is the earliest.
TEST(InstalledReader, OwnedFirstAndOneRecordPerFile) {
  TempHome home;
  // Same file through "." and ".." spellings; a different letter case is another file on Linux.
  std::vector<Installed> list{record("first", "/m/x/../a.gguf"), record("second", "/m/./a.gguf"),
                              record("owned", "/m/a.gguf", true), record("other-case", "/m/A.gguf"),
                              record("third", "/m/a.gguf")};
  ASSERT_TRUE(save_registry(list));
  EXPECT_EQ(ids(load_installed()), (std::vector<std::string>{"owned", "other-case"}));

  list = {record("first", "/m/b.gguf"), record("second", "/m//b.gguf")};
  ASSERT_TRUE(save_registry(list));
  EXPECT_EQ(ids(load_installed()), (std::vector<std::string>{"first"}));
}

// path_key makes a path absolute against the current directory and removes ".", ".." and doubled
// slashes lexically. It keeps letter case, leaves "" as "", and treats only "/" as a separator.
TEST(PathKey, AbsoluteNormalisedAndCaseKept) {
  EXPECT_EQ(path_key("/a/b/../c/./m.GGUF"), "/a/c/m.GGUF");
  EXPECT_EQ(path_key("/a//b"), "/a/b");
  EXPECT_NE(path_key("/a/M.gguf"), path_key("/a/m.gguf"));
  EXPECT_EQ(path_key("rel/m.gguf"), (fs::current_path() / "rel/m.gguf").string());
  EXPECT_EQ(path_key("a\\b"), (fs::current_path() / "a\\b").string());  // a backslash is a name character
  EXPECT_EQ(path_key(""), "");
}

// Trace: a and b are added. Then c points at a's file, so a is dropped, giving b, c. Re-adding b
// with a new path removes the old b and appends it, giving c, b. find_installed matches ids
// case-sensitively, so "B" is not found.
TEST(Registry, AddReplacesTheSameIdOrFileAndAppends) {
  TempHome home;
  ASSERT_TRUE(add_installed(record("a", "/m/a.gguf")));
  ASSERT_TRUE(add_installed(record("b", "/m/b.gguf")));
  ASSERT_TRUE(add_installed(record("c", "/m/sub/../a.gguf")));  // new id, same file as "a"
  EXPECT_EQ(ids(load_installed()), (std::vector<std::string>{"b", "c"}));
  Installed again = record("b", "/m/b2.gguf");
  again.name = "B2";
  ASSERT_TRUE(add_installed(again));
  auto list = load_installed();
  EXPECT_EQ(ids(list), (std::vector<std::string>{"c", "b"}));
  EXPECT_EQ(list[1].path, "/m/b2.gguf");
  ASSERT_TRUE(find_installed("b"));
  EXPECT_EQ(find_installed("b")->name, "B2");
  EXPECT_FALSE(find_installed("B"));
}

// Eight threads add distinct ids at once. All eight must be on the list afterwards, so no add may
// overwrite another's read-modify-write.
TEST(Registry, ParallelAddsLoseNothing) {
  TempHome home;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([i] { (void)add_installed(record("m" + std::to_string(i), "/m/" + std::to_string(i))); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(load_installed().size(), 8u);
}

// A file spoiled by one bad record loads as empty, but only a write moves it aside. The first
// write copies the bad text byte-for-byte to a models.json.unreadable- file and then stores the
// new list. A later write over a valid file adds no second copy.
TEST(Registry, AnUnreadableFileIsSetAsideBeforeItIsReplaced) {
  TempHome home;
  const std::string bad = std::string("[") + MINIMAL + R"(,{"id":"broken"}])";
  write_text(models_json(home), bad);
  EXPECT_TRUE(load_installed().empty());
  EXPECT_TRUE(set_aside_files(home, "models.json").empty());  // reading alone changes nothing
  ASSERT_TRUE(add_installed(record("new", "/m/new.gguf")));
  auto aside = set_aside_files(home, "models.json");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_text(aside[0]), bad);
  EXPECT_EQ(ids(load_installed()), (std::vector<std::string>{"new"}));
  // A valid file is replaced in place.
  ASSERT_TRUE(add_installed(record("more", "/m/more.gguf")));
  EXPECT_EQ(set_aside_files(home, "models.json").size(), 1u);

  // "[1]" is not a readable ignore list. set_ignored sets it aside the same way, and the new list
  // holds only the path just ignored.
  write_text(ignored_json(home), "[1]");
  MODELS.with([](RegistryFiles& files) { files.set_ignored("/m/x.gguf", true); });
  aside = set_aside_files(home, "ignored-models.json");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_text(aside[0]), "[1]");
  EXPECT_EQ(load_ignored(), (std::unordered_set<std::string>{"/m/x.gguf"}));
}

// Names are trimmed of whitespace, including U+3000 and the no-break space U+00A0. A name that
// trims to nothing, or an unknown id, still returns success and leaves the file untouched or
// unwritten.
TEST(Registry, Rename) {
  TempHome home;
  EXPECT_TRUE(model_rename("a", " \u3000\t"));
  EXPECT_FALSE(fs::exists(models_json(home)));  // nothing written for an empty name
  ASSERT_TRUE(add_installed(record("a", "/m/a.gguf")));
  ASSERT_TRUE(model_rename("a", "  New name\u00A0"));
  EXPECT_EQ(find_installed("a")->name, "New name");
  std::string before = read_text(models_json(home));
  EXPECT_TRUE(model_rename("nobody", "x"));
  EXPECT_EQ(read_text(models_json(home)), before);
}

// Candidates are judged by their GGUF header. A projector is accepted. A model header gives
// E_NOT_PROJECTOR. Non-GGUF or missing files give E_NOT_GGUF. A refused candidate leaves
// models.json byte-for-byte as it was.
TEST(Registry, SetProjector) {
  TempHome home;
  fs::path projector = home.root / "mmproj-x.gguf", model = home.root / "m.gguf", text = home.root / "t.gguf";
  projector_header().write(projector);
  model_header().write(model);
  write_text(text, "not gguf");
  ASSERT_TRUE(add_installed(record("a", model.string())));
  // The doubled slash checks that the stored mmproj is the caller's text, not path_key's
  // normalised form.
  std::string given = home.root.string() + "//mmproj-x.gguf";
  ASSERT_TRUE(model_set_projector("a", given));
  EXPECT_EQ(find_installed("a")->mmproj, given);  // kept as given

  std::string before = read_text(models_json(home));
  EXPECT_EQ(model_set_projector("a", model.string()).error(), "E_NOT_PROJECTOR");
  EXPECT_EQ(model_set_projector("a", text.string()).error(), "E_NOT_GGUF");
  EXPECT_EQ(model_set_projector("a", (home.root / "none.gguf").string()).error(), "E_NOT_GGUF");
  EXPECT_EQ(read_text(models_json(home)), before);

  // std::nullopt clears the projector, and it is saved as an explicit null.
  ASSERT_TRUE(model_set_projector("a", std::nullopt));
  EXPECT_FALSE(find_installed("a")->mmproj);
  EXPECT_NE(read_text(models_json(home)).find("\"mmproj\": null"), std::string::npos);
}

// Removing without deleting leaves the file on disk and puts its path on the ignore list, but only
// if the file still exists. The record for gone.gguf, whose file was never written, adds nothing.
TEST(Registry, RemoveWithoutDeletingIgnoresTheFileUntilItIsAddedAgain) {
  TempHome home;
  fs::path file = home.root / "m.gguf";
  write_text(file, "x");
  ASSERT_TRUE(add_installed(record("a", file.string())));
  ASSERT_TRUE(add_installed(record("gone", (home.root / "gone.gguf").string())));
  ASSERT_TRUE(model_remove("a", false));
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(load_ignored(), (std::unordered_set<std::string>{file.string()}));
  ASSERT_TRUE(model_remove("gone", false));  // its file is gone: not ignored
  EXPECT_EQ(load_ignored().size(), 1u);
  EXPECT_TRUE(load_installed().empty());

  // The same file spelled with "/./" under a new id clears the ignore entry, so the ignore list is
  // matched by normalised path rather than by text.
  ASSERT_TRUE(add_installed(record("b", (home.root / "." / "m.gguf").string())));
  EXPECT_TRUE(load_ignored().empty());

  std::string before = read_text(models_json(home));
  EXPECT_TRUE(model_remove("nobody", false));
  EXPECT_EQ(read_text(models_json(home)), before);
}

// With deletion, the main file, the parts and the projector are removed. A part already missing is
// not an error, and the folder is removed once it is empty.
TEST(Registry, RemoveWithFiles) {
  TempHome home;
  fs::path own = home.root / "models" / "own";
  Installed split = record("split", (own / "m-00001-of-00003.gguf").string(), true);
  split.parts = {(own / "m-00002-of-00003.gguf").string(), (own / "m-00003-of-00003.gguf").string()};
  split.mmproj = (own / "mmproj-F16.gguf").string();
  write_text(split.path, "1");
  write_text(split.parts[1], "3");  // part 2 is already gone
  write_text(*split.mmproj, "p");
  ASSERT_TRUE(add_installed(split));
  ASSERT_TRUE(model_remove("split", true));
  EXPECT_FALSE(fs::exists(own));  // emptied and removed
  EXPECT_TRUE(load_installed().empty());

  // An owned folder that holds other files stays.
  fs::path shared = home.root / "models" / "shared";
  write_text(shared / "a.gguf", "a");
  write_text(shared / "keep.txt", "k");
  ASSERT_TRUE(add_installed(record("a", (shared / "a.gguf").string(), true)));
  ASSERT_TRUE(model_remove("a", true));
  EXPECT_FALSE(fs::exists(shared / "a.gguf"));
  EXPECT_TRUE(fs::exists(shared / "keep.txt"));
}

// The projector is deleted only when the record is owned and the projector sits in the model's own
// folder. An imported record, or one whose projector lives elsewhere, leaves the projector in
// place.
TEST(Registry, RemoveDeletesOnlyTheProjectorThatCameWithTheModel) {
  struct Case {
    const char* what;
    bool owned;
    bool projector_beside;
    bool projector_deleted;
  } cases[] = {
      {"owned, beside", true, true, true},
      {"owned, picked from elsewhere", true, false, false},
      {"imported, beside", false, true, false},
  };
  for (const auto& c : cases) {
    TempHome home;
    fs::path folder = home.root / "m";
    fs::path projector = c.projector_beside ? folder / "mmproj.gguf" : home.root / "shared" / "mmproj.gguf";
    Installed r = record("a", (folder / "a.gguf").string(), c.owned);
    r.mmproj = projector.string();
    write_text(r.path, "a");
    write_text(projector, "p");
    ASSERT_TRUE(add_installed(r));
    ASSERT_TRUE(model_remove("a", true)) << c.what;
    EXPECT_FALSE(fs::exists(r.path)) << c.what;
    EXPECT_EQ(fs::exists(projector), !c.projector_deleted) << c.what;
  }
}

// While writes to ignored-models.json fail with EISDIR, both operations that must change the
// ignore list report write_failure(EISDIR). Each leaves the registry as it was, so models.json is
// only written once the ignore list has been updated.
TEST(Registry, AFailedIgnoreListWriteIsReportedAndChangesNothing) {
  TempHome home;
  fs::path file = home.root / "m.gguf";
  write_text(file, "x");
  ASSERT_TRUE(add_installed(record("a", file.string())));

  // Taken off the list without its file: unless the ignore list says so, the next scan brings it back.
  {
    BlockedWrites blocked(ignored_json(home));
    auto removed = model_remove("a", false);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), write_failure(EISDIR));
    EXPECT_EQ(ids(load_installed()), (std::vector<std::string>{"a"}));
    EXPECT_TRUE(load_ignored().empty());
  }

  // Registered again while the ignore list cannot drop the file: it would stay hidden from the scan.
  fs::remove_all(home.data());
  // Clearing data() resets both files, so the ignore entry is made fresh before writes are blocked
  // again.
  ASSERT_TRUE(add_installed(record("a", file.string())));
  ASSERT_TRUE(model_remove("a", false));
  BlockedWrites blocked(ignored_json(home));
  auto added = add_installed(record("b", file.string()));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error(), write_failure(EISDIR));
  EXPECT_TRUE(load_installed().empty());
  EXPECT_EQ(load_ignored(), (std::unordered_set<std::string>{file.string()}));
}

// A part that is a folder makes file deletion fail with EISDIR, reported as "E_DELETE|" plus the
// system text. Files deleted before the failure stay deleted, but the record stays on the list.
TEST(Registry, AFailedDeletionKeepsTheRecord) {
  TempHome home;
  fs::path folder = home.root / "m";
  Installed r = record("a", (folder / "a.gguf").string(), true);
  r.parts = {(folder / "a-part-is-a-folder").string()};
  write_text(r.path, "a");
  fs::create_directories(r.parts[0]);
  ASSERT_TRUE(add_installed(r));
  auto removed = model_remove("a", true);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "E_DELETE|" + system_error_text(EISDIR));
  EXPECT_FALSE(fs::exists(r.path));  // deleted before the failure, stays deleted
  EXPECT_EQ(ids(load_installed()), (std::vector<std::string>{"a"}));
}

}  // namespace
}  // namespace velmor

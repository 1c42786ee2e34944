// The catalogue and the model download jobs, against the fake hub and the real download manager.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "download/jobs.hpp"
#include "download/sha256.hpp"
#include "fakes/fake_hub.hpp"
#include "gguf_builder.hpp"
#include "base/folders.hpp"
#include "base/settings.hpp"
#include "models/catalog.hpp"
#include "models/hub.hpp"
#include "models/model_jobs.hpp"
#include "models/registry.hpp"

namespace velmor {
namespace {

using namespace testing;

// The catalogue answers 15 entries with a fixed key order, and a repeated call returns the same
// payload.
TEST(Catalog, AnswersTheFifteenEntries) {
  Reply first = invoke("catalog");
  ASSERT_TRUE(first.ok);
  Json list = first.json();
  ASSERT_EQ(list.size(), 15u);
  EXPECT_EQ(list.front()["id"], "qwen3.5-0.8b");
  EXPECT_EQ(list.back()["id"], "qwen3.6-35b-a3b");
  std::vector<std::string> keys;
  for (const auto& [k, v] : list[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "publisher", "params", "repo", "file", "size", "sha256",
                                            "tags", "license", "mmproj"}));
  std::vector<std::string> without_projector;
  for (const auto& entry : list) {
    EXPECT_EQ(entry["sha256"], nullptr);  // no digest is pinned in this build
    if (entry["mmproj"].is_null()) {
      without_projector.push_back(entry["id"]);
    } else {
      EXPECT_EQ(entry["mmproj"]["sha256"], nullptr);
    }
  }
  // Four entries have no projector; each of the others has one with a file, a size and a null
  // digest.
  EXPECT_EQ(without_projector, (std::vector<std::string>{"hy-mt2-7b", "deepseek-r1-8b", "phi-4-mini", "smollm3-3b"}));
  EXPECT_EQ(list[3]["size"], 5680522464ULL);
  EXPECT_EQ(list[14]["size"], 22134528992ULL);
  EXPECT_EQ(list[0]["mmproj"], (Json{{"file", "mmproj-F16.gguf"}, {"size", 204987232}, {"sha256", nullptr}}));
  EXPECT_EQ(list[7]["tags"], Json::array({"translate"}));
  EXPECT_EQ(invoke("catalog").payload, first.payload);
}

// Folder names turn "/" into "__" and a space into "_", keep "." "-" and "_", and replace the
// third case's non-ASCII text with single underscores.
TEST(ModelJobs, FolderAndProjectorNames) {
  struct Case {
    const char* id;
    const char* folder;
  } folders[] = {
      {"qwen3.5-0.8b", "qwen3.5-0.8b"},
      {"org/Repo-GGUF/sub/Model Q4.gguf", "org__Repo-GGUF__sub__Model_Q4.gguf"},
      {"o/r/caf\xC3\xA9-\xF0\x9F\x98\x80.gguf", "o__r__caf_-_.gguf"},
      {"a_b", "a_b"},
  };
  for (const auto& c : folders) EXPECT_EQ(mangle_folder_name(c.id), c.folder) << c.id;
  // Projector files get a lower-case "mmproj-" prefix unless they already have one. A doubled
  // prefix collapses to one, and "MMPROJ-" does not count as the prefix.
  struct Name {
    const char* given;
    const char* stored;
  } names[] = {
      {"mmproj-F16.gguf", "mmproj-F16.gguf"},
      {"model-mmproj.gguf", "mmproj-model-mmproj.gguf"},
      {"mmproj-mmproj-x.gguf", "mmproj-x.gguf"},
      {"MMPROJ-x.gguf", "mmproj-MMPROJ-x.gguf"},
  };
  for (const auto& n : names) EXPECT_EQ(projector_file_name(n.given), n.stored) << n.given;
}

// Hex SHA-256 of the given bytes.
std::string sha256_hex(const std::string& bytes) {
  Sha256 sha;
  sha.update(bytes);
  return sha.hex_digest();
}

// Replaces the free-space probe for these tests and gives no figure, so the free space of the
// machine running them plays no part.
std::optional<std::uint64_t> unknown_free_space(const std::filesystem::path&) { return std::nullopt; }

// CleanNetwork is built first, and the hub exists before override_origin, which takes it, is
// built.
struct JobFixture : ::testing::Test {
  CleanNetwork network;
  TempHome home;
  EventRecorder events;
  FakeHub hub;
  HubOriginOverride override_origin{hub};
  fs::path models = home.root / "models";

  JobFixture() {
    Settings settings = default_settings();
    settings.modelsDir = models.string();
    AppState.replace(settings);
    set_free_space_probe_for_tests(unknown_free_space);
  }
  ~JobFixture() override {
    // Every job still in the table is cancelled and waited for before the fake hub and the home
    // are destroyed.
    for (const auto& view : DOWNLOADS.views()) cancel(view.id);
    set_free_space_probe_for_tests(nullptr);
  }

  // A copy of a job's entry.
  std::optional<DownloadEntry> job(const std::string& id) { return DOWNLOADS.copy(id); }
  // Cancels a job and waits until its worker has removed it.
  void cancel(const std::string& id) {
    // Under the table lock the job is told to cancel; an entry that is done, failed or paused is
    // erased at once.
    bool known = false, settled_or_paused = false;
    DOWNLOADS.with([&](DownloadTable& table) {
      auto it = table.find(id);
      if (it == table.end()) return;
      known = true;
      it->second.control->store(CONTROL_CANCEL);
      auto state = it->second.state;
      settled_or_paused = state == DownloadState::done || state == DownloadState::error || state == DownloadState::paused;
      if (settled_or_paused) table.erase(it);
    });
    // Otherwise the worker is left to remove it. The loop polls every 10 ms for at most 6000
    // rounds, 60 seconds, and stops early once the entry is gone or in error; then whatever is
    // left is erased.
    if (known && !settled_or_paused) {
      // Removed by its worker, or failed before the worker saw the cancel (the fake hub has no file for it).
      for (int i = 0; i < 6000; ++i) {
        auto entry = job(id);
        if (!entry || entry->state == DownloadState::error) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      DOWNLOADS.with([&](DownloadTable& table) { table.erase(id); });
    }
  }
  // Starts a command that queues a job, copies the job, then cancels it.
  DownloadEntry queued(const std::string& command, const Json& args) {
    Reply reply = invoke(command, args);
    EXPECT_TRUE(reply.ok) << reply.payload;
    // A refused command gives an empty entry, so later checks fail instead of reading a missing
    // value.
    if (!reply.ok) return {};
    std::string id = reply.json().get<std::string>();
    auto entry = job(id);
    EXPECT_TRUE(entry);
    cancel(id);
    return entry.value_or(DownloadEntry{});
  }
  // A paused job on a target with no worker behind it, which makes a new download of that target
  // answer E_BUSY.
  void add_paused_job(const std::string& target) {
    DownloadEntry entry;
    entry.id = "paused-" + target;
    entry.kind = "model";
    entry.target = target;
    entry.state = DownloadState::paused;
    entry.control = new_control(CONTROL_PAUSE);
    DOWNLOADS.with([&](DownloadTable& table) { table[entry.id] = std::move(entry); });
  }
  // A tree listing entry; with `oid` the file is stored in LFS and the oid is its digest.
  static Json listed(const std::string& path, std::uint64_t size, std::optional<std::string> oid = std::nullopt) {
    // An LFS file shows 135 as its top-level size, while its real size and oid sit under "lfs".
    Json element = {{"type", "file"}, {"path", path}, {"size", oid ? 135 : size}};
    if (oid) element["lfs"] = {{"oid", *oid}, {"size", size}};
    return element;
  }
  static std::vector<std::string> dests(const DownloadEntry& e) {
    std::vector<std::string> out;
    for (const auto& f : e.files) out.push_back(f.dest);
    return out;
  }
};

// A 64-character hex string, the length of a SHA-256 digest.
const std::string MODEL_OID(64, 'c');

// With vision on, the job fetches the model file and then the projector into a folder named after
// the catalogue id. The model is checked by the listing's oid, and the projector, listed without
// one, by size. The finish payload holds the record to store, with added, arch and ctxTrain still
// empty.
TEST_F(JobFixture, CatalogueModelWithItsProjector) {
  hub.set_tree("unsloth/Qwen3.5-4B-GGUF", Json::array({listed("README.md", 9),
                                                       listed("Qwen3.5-4B-Q4_K_M.gguf", 2740937888, MODEL_OID),
                                                       listed("mmproj-F16.gguf", 672423616)}));
  // Used by the second download below, whose catalogue entry has no projector.
  hub.set_tree("tencent/Hy-MT2-7B-GGUF", Json::array({listed("Hy-MT2-7B-Q4_K_M.gguf", 4624648896)}));
  DownloadEntry e = queued("model_download", {{"id", "qwen3.5-4b"}, {"vision", true}});
  fs::path folder = models / "qwen3.5-4b";
  EXPECT_EQ(e.kind, "model");
  EXPECT_EQ(e.target, "qwen3.5-4b");
  EXPECT_EQ(e.label, "Qwen3.5 4B");
  EXPECT_EQ(dests(e), (std::vector<std::string>{(folder / "Qwen3.5-4B-Q4_K_M.gguf").string(),
                                                (folder / "mmproj-F16.gguf").string()}));
  ASSERT_EQ(e.files.size(), 2u);
  EXPECT_EQ(e.files[0].url, hub.origin() + "/unsloth/Qwen3.5-4B-GGUF/resolve/main/Qwen3.5-4B-Q4_K_M.gguf?download=true");
  EXPECT_EQ(e.files[0].size, 2740937888u);
  EXPECT_EQ(e.files[0].sha256, MODEL_OID);  // the hub's digest
  EXPECT_EQ(e.files[1].size, 672423616u);
  EXPECT_FALSE(e.files[1].sha256);  // listed without one: checked by size
  Json expected_model{{"added", 0},
                      {"arch", ""},
                      {"catalogId", "qwen3.5-4b"},
                      {"ctxTrain", 0},
                      {"id", "qwen3.5-4b"},
                      {"mmproj", (folder / "mmproj-F16.gguf").string()},
                      {"name", "Qwen3.5 4B"},
                      {"owned", true},
                      {"parts", Json::array()},
                      {"path", (folder / "Qwen3.5-4B-Q4_K_M.gguf").string()},
                      {"repo", "unsloth/Qwen3.5-4B-GGUF"},
                      {"size", 2740937888ULL},
                      {"sizeLabel", ""}};
  EXPECT_EQ(to_compact(e.finish), to_compact(Json{{"model", expected_model}, {"type", "model"}}));

  // Vision is asked for, yet an entry without a projector gives one file and a null mmproj.
  DownloadEntry alone = queued("model_download", {{"id", "hy-mt2-7b"}, {"vision", true}});
  EXPECT_EQ(alone.files.size(), 1u);
  EXPECT_EQ(alone.finish["model"]["mmproj"], nullptr);
}

// Stale entries answer E_NOT_FOUND: a listed size that differs from the catalogue, an unlisted
// file, a projector of the wrong size, or a digest that is not a hex string.
TEST_F(JobFixture, CatalogueRefusals) {
  hub.set_tree("unsloth/Qwen3.5-4B-GGUF", Json::array({listed("Qwen3.5-4B-Q4_K_M.gguf", 2740937888, MODEL_OID),
                                                       listed("mmproj-F16.gguf", 672423616)}));
  // A listing that gives another size, or lacks the file: the catalogue entry is stale.
  hub.set_tree("unsloth/Qwen3.5-2B-GGUF", Json::array({listed("Qwen3.5-2B-Q4_K_M.gguf", 1, MODEL_OID)}));
  hub.set_tree("unsloth/Qwen3.5-9B-GGUF", Json::array({listed("other.gguf", 5680522464)}));
  hub.set_tree("unsloth/Qwen3.5-0.8B-GGUF", Json::array({listed("Qwen3.5-0.8B-Q4_K_M.gguf", 532517120),
                                                         listed("mmproj-F16.gguf", 204987232 + 1, MODEL_OID)}));
  // A digest that is none cannot check the file: the listing does not offer it.
  hub.set_tree("unsloth/SmolLM3-3B-GGUF", Json::array({listed("SmolLM3-3B-Q4_K_M.gguf", 1915306528, "sha256:xyz")}));
  for (const auto& [id, vision] : {std::pair{"qwen3.5-2b", false}, {"qwen3.5-9b", false}, {"qwen3.5-0.8b", true},
                                   {"smollm3-3b", false}})
    EXPECT_EQ(invoke("model_download", {{"id", id}, {"vision", vision}}).payload, "E_NOT_FOUND") << id;
  // No tree is set for this repo, so the fake hub answers 404, which is passed on as E_NET.
  EXPECT_EQ(invoke("model_download", {{"id", "phi-4-mini"}, {"vision", false}}).payload, "E_NET|HTTP status 404");
  // No refusal fetched a file: no request reached a resolve URL, and no job was queued.
  for (const auto& request : hub.log.all()) EXPECT_EQ(request.target.find("/resolve/"), std::string::npos);
  EXPECT_TRUE(DOWNLOADS.views().empty());

  EXPECT_EQ(invoke("model_download", {{"id", "nope"}, {"vision", false}}).payload, "E_NOT_FOUND");
  Reply no_vision = invoke("model_download", {{"id", "qwen3.5-4b"}});
  EXPECT_FALSE(no_vision.ok);
  EXPECT_NE(no_vision.payload.find("vision"), std::string::npos);
  add_paused_job("qwen3.5-4b");
  // A paused job holding the target is enough for E_BUSY.
  EXPECT_EQ(invoke("model_download", {{"id", "qwen3.5-4b"}, {"vision", false}}).payload, "E_BUSY");
  std::size_t asked = hub.log.count();
  // Offline, the command is refused without any request to the hub, as the unchanged request count
  // shows.
  OFFLINE.store(true);
  EXPECT_EQ(invoke("model_download", {{"id", "phi-4-mini"}, {"vision", false}}).payload, "E_OFFLINE");
  OFFLINE.store(false);
  EXPECT_EQ(hub.log.count(), asked);
}

// Only an installed model whose catalogue entry has a projector can fetch one. The projector is
// saved beside the model's registered path, even though that file is missing, under "mmproj-" plus
// the model's stem.
TEST_F(JobFixture, ProjectorOfAnInstalledCatalogueModel) {
  Installed model;
  model.id = "qwen3.5-0.8b";
  model.name = "Renamed by the user";
  model.path = (home.root / "moved" / "Qwen3.5-0.8B-Q4_K_M.gguf").string();  // missing on disk
  model.catalogId = "qwen3.5-0.8b";
  model.repo = "unsloth/Qwen3.5-0.8B-GGUF";
  model.owned = true;
  Installed imported = model;
  imported.id = "local:/x.gguf";
  imported.path = "/x.gguf";
  imported.catalogId.reset();
  Installed no_projector = model;
  no_projector.id = "hy";
  no_projector.path = "/hy.gguf";
  no_projector.catalogId = "hy-mt2-7b";
  for (const auto& r : {model, imported, no_projector}) ASSERT_TRUE(add_installed(r));
  hub.set_tree("unsloth/Qwen3.5-0.8B-GGUF", Json::array({listed("mmproj-F16.gguf", 204987232)}));

  // An imported model without catalogId, a catalogue entry without a projector and an unknown id
  // all answer E_NOT_FOUND.
  for (const char* id : {"local:/x.gguf", "hy", "missing"})
    EXPECT_EQ(invoke("model_download_vision", {{"id", id}}).payload, "E_NOT_FOUND") << id;

  DownloadEntry e = queued("model_download_vision", {{"id", "qwen3.5-0.8b"}});
  // The target is the id plus "#vision", and the label uses the name the user gave.
  EXPECT_EQ(e.target, "qwen3.5-0.8b#vision");
  EXPECT_EQ(e.label, "Renamed by the user \u00B7 vision");
  ASSERT_EQ(e.files.size(), 1u);
  std::string dest = (home.root / "moved" / "mmproj-Qwen3.5-0.8B-Q4_K_M.gguf").string();
  EXPECT_EQ(e.files[0].dest, dest);
  EXPECT_EQ(e.files[0].url, hub.origin() + "/unsloth/Qwen3.5-0.8B-GGUF/resolve/main/mmproj-F16.gguf?download=true");
  EXPECT_EQ(e.files[0].size, 204987232u);
  EXPECT_EQ(to_compact(e.finish), to_compact(Json{{"dest", dest}, {"id", "qwen3.5-0.8b"}, {"type", "projector"}}));

  // A paused job on the "#vision" target refuses a second request.
  add_paused_job("qwen3.5-0.8b#vision");
  EXPECT_EQ(invoke("model_download_vision", {{"id", "qwen3.5-0.8b"}}).payload, "E_BUSY");
}

// Catalogue projectors all share one file name; two models kept in one folder must not share the file.
TEST_F(JobFixture, TwoModelsInOneFolderEachGetAProjectorNamedAfterThem) {
  fs::path folder = home.root / "Downloads";
  struct Model {
    const char* id;
    const char* file;
    const char* repo;
    std::uint64_t projector_size;
  } both[] = {{"qwen3.5-0.8b", "Qwen3.5-0.8B-Q4_K_M.gguf", "unsloth/Qwen3.5-0.8B-GGUF", 204987232},
              {"qwen3.5-2b", "Qwen3.5-2B-Q4_K_M.gguf", "unsloth/Qwen3.5-2B-GGUF", 668227264}};
  std::vector<std::string> jobs;
  for (const auto& m : both) {
    Installed model;
    model.id = m.id;
    model.name = m.id;
    model.path = (folder / m.file).string();
    model.catalogId = m.id;
    model.owned = true;
    ASSERT_TRUE(add_installed(model));
    hub.set_tree(m.repo, Json::array({listed("mmproj-F16.gguf", m.projector_size)}));
  }
  // Both run at once: the second is no "already downloading" refusal of a file that is the first one's.
  for (const auto& m : both) {
    Reply reply = invoke("model_download_vision", {{"id", m.id}});
    ASSERT_TRUE(reply.ok) << m.id << ": " << reply.payload;
    jobs.push_back(reply.json().get<std::string>());
  }
  for (std::size_t i = 0; i < 2; ++i) {
    auto entry = job(jobs[i]);
    ASSERT_TRUE(entry);
    // Each destination is "mmproj-" plus its own model's stem, so the two jobs write different
    // files.
    std::string dest = (folder / ("mmproj-" + fs::path(both[i].file).stem().string() + ".gguf")).string();
    EXPECT_EQ(dests(*entry), std::vector<std::string>{dest});
    EXPECT_EQ(entry->finish["dest"], dest);
    EXPECT_EQ(entry->finish["id"], both[i].id);
  }
  for (const auto& id : jobs) cancel(id);
}

// The projector's bytes are already all there (a sparse partial file of the catalogue's size), so the job
// goes straight to checking them against the digest that the hub's listing gave.
TEST_F(JobFixture, AProjectorThatDoesNotMatchTheListedDigestFails) {
  // This job runs to its end, so the steps that finish a model job are registered first.
  register_model_finish_steps();
  constexpr std::uint64_t SIZE = 204987232;
  Installed model;
  model.id = "qwen3.5-0.8b";
  model.name = "Qwen3.5 0.8B";
  model.path = (models / "qwen3.5-0.8b" / "Qwen3.5-0.8B-Q4_K_M.gguf").string();
  model.catalogId = "qwen3.5-0.8b";
  model.owned = true;
  ASSERT_TRUE(add_installed(model));
  const std::string listed_digest = sha256_hex("the file as the hub stores it");
  hub.set_tree("unsloth/Qwen3.5-0.8B-GGUF", Json::array({listed("mmproj-F16.gguf", SIZE, listed_digest)}));
  fs::path dest = models / "qwen3.5-0.8b" / "mmproj-Qwen3.5-0.8B-Q4_K_M.gguf";
  // An empty .part file grown to the full size already holds every byte, as zeros, so the job has
  // nothing left to fetch.
  write_text(dest.string() + ".part", "");
  fs::resize_file(dest.string() + ".part", SIZE);

  Reply reply = invoke("model_download_vision", {{"id", "qwen3.5-0.8b"}});
  ASSERT_TRUE(reply.ok) << reply.payload;
  std::string id = reply.json().get<std::string>();
  EXPECT_EQ(job(id)->files.at(0).sha256, listed_digest);
  // Waits for the download event that reports this job in error.
  ASSERT_TRUE(events.wait_for("download", [&](const Json& p) { return p["id"] == id && p["state"] == "error"; }));
  EXPECT_EQ(job(id)->error, "E_HASH");
  // After E_HASH neither the file nor its .part is left, and the model still has no projector.
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_FALSE(fs::exists(dest.string() + ".part"));
  EXPECT_FALSE(find_installed("qwen3.5-0.8b")->mmproj);
  for (const auto& request : hub.log.all()) EXPECT_EQ(request.target.find("/resolve/"), std::string::npos);
}

// The tree lists the split parts in reverse order, a path with a space, an upper-case extension in
// a subfolder, a doubled extension, two projector names and a path that climbs with "..". Every
// size is given directly, with no LFS entries.
struct HubJobFixture : JobFixture {
  HubJobFixture() {
    auto file = [](const std::string& path, std::uint64_t size) {
      return Json{{"type", "file"}, {"path", path}, {"size", size}};
    };
    hub.set_tree("org/Repo-GGUF", Json::array({
                                      file("Big-Q4_K_M-00002-of-00002.gguf", 20),
                                      file("Big-Q4_K_M-00001-of-00002.gguf", 10),
                                      file("sub dir/Deep.gguf", 5),
                                      file("Q4/Model.GGUF", 6),
                                      file("twice.gguf.gguf", 7),
                                      file("model-mmproj.gguf", 3),
                                      file("mmproj-mmproj-x.gguf", 4),
                                      file("../../evil.gguf", 8),
                                  }));
  }
};

// The folder is the repo and the file mangled together. Both parts are queued in part order
// although they are listed in reverse, and the size is 10 plus 20.
TEST_F(HubJobFixture, SplitModelsSubfoldersAndNames) {
  fs::path folder = models / "org__Repo-GGUF__Big-Q4_K_M-00001-of-00002.gguf";
  DownloadEntry split = queued("hub_download", {{"repo", "org/Repo-GGUF"}, {"file", "Big-Q4_K_M-00001-of-00002.gguf"}});
  EXPECT_EQ(split.target, "org/Repo-GGUF/Big-Q4_K_M-00001-of-00002.gguf");
  EXPECT_EQ(split.label, "Big-Q4_K_M-00001-of-00002");
  EXPECT_EQ(dests(split), (std::vector<std::string>{(folder / "Big-Q4_K_M-00001-of-00002.gguf").string(),
                                                    (folder / "Big-Q4_K_M-00002-of-00002.gguf").string()}));
  Json model = split.finish["model"];
  EXPECT_EQ(model["path"], split.files[0].dest);
  EXPECT_EQ(model["parts"], Json::array({split.files[1].dest}));
  EXPECT_EQ(model["size"], 30);
  EXPECT_EQ(model["catalogId"], nullptr);
  EXPECT_EQ(model["repo"], "org/Repo-GGUF");

  DownloadEntry deep = queued("hub_download", {{"repo", "org/Repo-GGUF"}, {"file", "sub dir/Deep.gguf"}});
  // The space becomes "_" in the folder name and "%20" in the URL.
  EXPECT_EQ(deep.files[0].dest, (models / "org__Repo-GGUF__sub_dir__Deep.gguf" / "Deep.gguf").string());
  EXPECT_EQ(deep.files[0].url, hub.origin() + "/org/Repo-GGUF/resolve/main/sub%20dir/Deep.gguf?download=true");
  EXPECT_EQ(deep.label, "Deep");

  // Only a lower-case ".gguf" is stripped for the label, and it is stripped repeatedly:
  // "Model.GGUF" stays whole while "twice.gguf.gguf" becomes "twice".
  EXPECT_EQ(queued("hub_download", {{"repo", "org/Repo-GGUF"}, {"file", "Q4/Model.GGUF"}}).label, "Model.GGUF");
  EXPECT_EQ(queued("hub_download", {{"repo", "org/Repo-GGUF"}, {"file", "twice.gguf.gguf"}}).label, "twice");

  // A name from the hub cannot lead out of the download folder.
  DownloadEntry evil = queued("hub_download", {{"repo", "org/Repo-GGUF"}, {"file", "../../evil.gguf"}});
  // The ".." parts become plain text inside the one mangled folder name, and the file keeps only
  // its last component.
  EXPECT_EQ(evil.files[0].dest, (models / "org__Repo-GGUF__..__..__evil.gguf" / "evil.gguf").string());
}

TEST_F(HubJobFixture, ProjectorsAndRefusals) {
  // The named projector is stored under its projector file name next to the model, and the model
  // size stays that of the model file alone.
  DownloadEntry with = queued("hub_download", {{"repo", "org/Repo-GGUF"}, {"file", "sub dir/Deep.gguf"}, {"mmproj", "model-mmproj.gguf"}});
  fs::path folder = models / "org__Repo-GGUF__sub_dir__Deep.gguf";
  EXPECT_EQ(dests(with), (std::vector<std::string>{(folder / "Deep.gguf").string(), (folder / "mmproj-model-mmproj.gguf").string()}));
  EXPECT_EQ(with.finish["model"]["mmproj"], (folder / "mmproj-model-mmproj.gguf").string());
  EXPECT_EQ(with.finish["model"]["size"], 5);

  DownloadEntry collapsed = queued("hub_download", {{"repo", "org/Repo-GGUF"}, {"file", "sub dir/Deep.gguf"}, {"mmproj", "mmproj-mmproj-x.gguf"}});
  EXPECT_EQ(collapsed.files.back().dest, (folder / "mmproj-x.gguf").string());

  // A name that is not a projector, or is not in the tree, is dropped, and the model is queued
  // alone.
  for (const char* not_projector : {"Q4/Model.GGUF", "nothing.gguf"}) {
    DownloadEntry alone = queued("hub_download", {{"repo", "org/Repo-GGUF"}, {"file", "sub dir/Deep.gguf"}, {"mmproj", not_projector}});
    EXPECT_EQ(alone.files.size(), 1u) << not_projector;
    EXPECT_EQ(alone.finish["model"]["mmproj"], nullptr) << not_projector;
  }

  // A later split part, an absent file and a ".." repo answer E_NOT_FOUND, and an unknown repo
  // gets the hub's 404.
  EXPECT_EQ(invoke("hub_download", {{"repo", "org/Repo-GGUF"}, {"file", "Big-Q4_K_M-00002-of-00002.gguf"}}).payload, "E_NOT_FOUND");
  EXPECT_EQ(invoke("hub_download", {{"repo", "org/Repo-GGUF"}, {"file", "absent.gguf"}}).payload, "E_NOT_FOUND");
  EXPECT_EQ(invoke("hub_download", {{"repo", "org/.."}, {"file", "x.gguf"}}).payload, "E_NOT_FOUND");
  EXPECT_EQ(invoke("hub_download", {{"repo", "org/Unknown"}, {"file", "x.gguf"}}).payload, "E_NET|HTTP status 404");
}

// A full run: the first part is checked by its LFS digest, the second resumes from a partial file,
// and the projector comes along. The "installed" event carrying the job id marks the end.
TEST_F(HubJobFixture, AHubDownloadRegistersTheModel) {
  register_model_finish_steps();
  GgufBuilder header = model_header("qwen3", "Tiny", 8192);
  header.str("general.size_label", "0.1B");
  std::string part1 = header.bytes(), part2(300, 'z'), projector = projector_header().bytes();
  hub.set_tree("org/Tiny-GGUF",
               Json::array({Json{{"type", "file"}, {"path", "tiny-00001-of-00002.gguf"}, {"size", 134},
                                 {"lfs", {{"size", part1.size()}, {"oid", sha256_hex(part1)}}}},
                            Json{{"type", "file"}, {"path", "tiny-00002-of-00002.gguf"}, {"size", part2.size()}},
                            Json{{"type", "file"}, {"path", "mmproj-tiny.gguf"}, {"size", projector.size()}}}));
  hub.set_file("org/Tiny-GGUF", "tiny-00001-of-00002.gguf", part1);
  hub.set_file("org/Tiny-GGUF", "tiny-00002-of-00002.gguf", part2);
  hub.set_file("org/Tiny-GGUF", "mmproj-tiny.gguf", projector);
  // Each file request is redirected twice before the bytes are served, and the Range log below
  // follows those hops.
  hub.set_file_redirects(2);
  // Part of the second file is already there: the download resumes it with a byte range.
  fs::path folder = models / "org__Tiny-GGUF__tiny-00001-of-00002.gguf";
  // The first 100 bytes of the second part, so its request starts at byte 100.
  write_text(folder / "tiny-00002-of-00002.gguf.part", part2.substr(0, 100));

  Reply reply = invoke("hub_download", {{"repo", "org/Tiny-GGUF"}, {"file", "tiny-00001-of-00002.gguf"}, {"mmproj", "mmproj-tiny.gguf"}});
  ASSERT_TRUE(reply.ok) << reply.payload;
  std::string job_id = reply.json().get<std::string>();
  ASSERT_TRUE(events.wait_for("installed", [&](const Json& p) { return p == job_id; }));
  ASSERT_EQ(job(job_id)->state, DownloadState::done) << job(job_id)->error.value_or("");

  auto installed = find_installed("org/Tiny-GGUF/tiny-00001-of-00002.gguf");
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->name, "tiny-00001-of-00002");
  EXPECT_EQ(installed->path, (folder / "tiny-00001-of-00002.gguf").string());
  EXPECT_EQ(installed->parts, (std::vector<std::string>{(folder / "tiny-00002-of-00002.gguf").string()}));
  EXPECT_EQ(installed->mmproj, (folder / "mmproj-tiny.gguf").string());
  // The size counts both parts but not the projector.
  EXPECT_EQ(installed->size, part1.size() + part2.size());
  EXPECT_TRUE(installed->owned);
  EXPECT_EQ(installed->arch, "qwen3");
  EXPECT_EQ(installed->ctxTrain, 8192u);
  EXPECT_EQ(installed->sizeLabel, "0.1B");
  EXPECT_GT(installed->added, 0u);
  EXPECT_EQ(read_text(folder / "tiny-00002-of-00002.gguf"), part2);
  std::vector<std::string> ranges;
  for (const auto& request : hub.log.all())
    if (!request.header("Range").empty()) ranges.push_back(request.target + " " + request.header("Range"));
  // Only the resumed part sends Range, and the same "bytes=100-" goes to the resolve URL and to
  // both redirect hops.
  EXPECT_EQ(ranges, (std::vector<std::string>{
                        "/org/Tiny-GGUF/resolve/main/tiny-00002-of-00002.gguf?download=true bytes=100-",
                        "/cdn/1/org/Tiny-GGUF/tiny-00002-of-00002.gguf bytes=100-",
                        "/cdn/0/org/Tiny-GGUF/tiny-00002-of-00002.gguf bytes=100-"}));

  // The folder scan sees the files as the registered model's.
  Reply listed = invoke("installed_models");
  ASSERT_TRUE(listed.ok);
  ASSERT_EQ(listed.json().size(), 1u);
  // The listing sees the files as the registered model's: one record, not missing, with none added
  // for the files themselves.
  EXPECT_EQ(listed.json()[0]["missing"], false);
}

}  // namespace
}  // namespace velmor

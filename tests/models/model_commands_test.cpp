// The model-library commands through the dispatcher.
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>

#include "blocked_writes.hpp"
#include "engine/engine_state.hpp"
#include "gguf_builder.hpp"
#include "base/settings.hpp"
#include "models/registry.hpp"

namespace velmor {
namespace {

using namespace testing;

// Points modelsDir at a models folder in the temporary home. The destructor stops the engine so
// that a model marked as loaded does not carry into the next test.
struct ModelCommands : ::testing::Test {
  TempHome home;
  EventRecorder events;
  fs::path models = home.root / "models";
  ModelCommands() {
    Settings settings = default_settings();
    settings.modelsDir = models.string();
    AppState.replace(settings);
  }
  ~ModelCommands() override { engine_stop(); }
};

TEST_F(ModelCommands, ImportListRenameProjectorRemove) {
  fs::path file = home.root / "elsewhere" / "m.gguf";
  model_header("llama", "", 1024).write(file);
  projector_header().write(home.root / "elsewhere" / "mmproj-m.gguf");
  model_header("qwen3").write(models / "found.gguf");

  Reply imported = invoke("model_import", {{"path", file.string()}});
  ASSERT_TRUE(imported.ok) << imported.payload;
  Json record = imported.json();
  EXPECT_EQ(record["id"], "local:" + file.string());
  EXPECT_EQ(record["mmproj"], (home.root / "elsewhere" / "mmproj-m.gguf").string());
  // The import reply has 13 fields, and the folder listing adds "missing" to them.
  EXPECT_EQ(record.size(), 13u);

  Reply listed = invoke("installed_models");
  ASSERT_TRUE(listed.ok);
  Json list = listed.json();
  ASSERT_EQ(list.size(), 2u);
  // found.gguf is registered by this listing, after the import, so it comes first.
  EXPECT_EQ(list[0]["path"], (models / "found.gguf").string());  // newest first
  EXPECT_EQ(list[1]["id"], record["id"]);

  // The new name is trimmed: " Mine " is stored as "Mine".
  EXPECT_TRUE(invoke("model_rename", {{"id", record["id"]}, {"name", " Mine "}}).ok);
  EXPECT_EQ(find_installed(record["id"].get<std::string>())->name, "Mine");

  // The model file given as its own projector is refused, and a null path then clears the
  // projector.
  Reply refused = invoke("model_set_projector", {{"id", record["id"]}, {"path", file.string()}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.payload, "E_NOT_PROJECTOR");
  EXPECT_TRUE(invoke("model_set_projector", {{"id", record["id"]}, {"path", nullptr}}).ok);
  EXPECT_FALSE(find_installed(record["id"].get<std::string>())->mmproj);

  Reply removed = invoke("model_remove", {{"id", record["id"]}, {"deleteFiles", true}});
  ASSERT_TRUE(removed.ok) << removed.payload;
  // A removal answers JSON null, and with deleteFiles true the file is also gone from disk.
  EXPECT_EQ(removed.payload, "null");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(find_installed(record["id"].get<std::string>()));
}

// Missing and mistyped arguments are refused with messages naming the argument. A well-typed empty
// path reaches the import and answers E_NOT_GGUF.
TEST_F(ModelCommands, ArgumentsAreChecked) {
  Reply missing = invoke("model_remove", {{"id", "x"}});
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.payload.find("deleteFiles"), std::string::npos);
  Reply wrong = invoke("model_import", {{"path", 5}});
  EXPECT_FALSE(wrong.ok);
  EXPECT_NE(wrong.payload.find("invalid args `path`"), std::string::npos);
  Reply not_gguf = invoke("model_import", {{"path", ""}});
  EXPECT_EQ(not_gguf.payload, "E_NOT_GGUF");
}

TEST_F(ModelCommands, RemovingTheLoadedModelStopsTheEngineFirst) {
  Installed loaded;
  loaded.id = "loaded";
  loaded.name = "Loaded";
  loaded.path = (models / "loaded.gguf").string();
  Installed other = loaded;
  other.id = "other";
  other.path = (models / "other.gguf").string();
  ASSERT_TRUE(add_installed(loaded));
  ASSERT_TRUE(add_installed(other));
  // Sets the engine state so that "loaded" is the model in use and the state reads ready.
  set_engine_for_tests(9, std::nullopt, "loaded");

  ASSERT_TRUE(invoke("model_remove", {{"id", "other"}, {"deleteFiles", false}}).ok);
  EXPECT_EQ(engine_status_snapshot().state, "ready");
  // Removing another model leaves the engine ready and sends no event.
  EXPECT_TRUE(events.snapshot().empty());

  ASSERT_TRUE(invoke("model_remove", {{"id", "loaded"}, {"deleteFiles", false}}).ok);
  // Removing the loaded model stops the engine, sends exactly one "engine" event with state
  // "stopped", and empties the registry.
  EXPECT_EQ(engine_status_snapshot().state, "stopped");
  auto seen = events.snapshot();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, "engine");
  EXPECT_EQ(seen[0].second["state"], "stopped");
  EXPECT_TRUE(load_installed().empty());
}

TEST_F(ModelCommands, AModelTheScanCouldNotRecordIsRemovedOrAnswersTheFailedWrite) {
  // The folder scan lists a new file it could not write into models.json. A command on it either does its
  // work, after which the next scan no longer lists the file, or answers the failed write: never "not found"
  // for a listed model, never success with the file still listed.
  const std::string failure = "E_REGISTRY|" + write_failure(EISDIR);
  struct Case {
    const char* what;
    const char* command;
    Json args;  // besides the id
    bool ignore_list_fails;
    std::string answer;
    bool file_stays;
  } cases[] = {
      {"load", "model_load", Json::object(), false, failure, true},
      {"rename", "model_rename", {{"name", "Mine"}}, false, failure, true},
      {"clear its projector", "model_set_projector", {{"path", nullptr}}, false, failure, true},
      {"remove with its files, needing no registry write", "model_remove", {{"deleteFiles", true}}, true, "null",
       false},
      {"remove, keeping the file on the ignore list", "model_remove", {{"deleteFiles", false}}, false, "null", true},
      // The failed write of the ignore list, as for a recorded model: no registry write waits to be retried.
      {"remove, keeping the file, the ignore list unwritable", "model_remove", {{"deleteFiles", false}}, true,
       write_failure(EISDIR), true},
  };
  // Each case gets its own home and models folder. models.json is always unwritable, and the
  // ignore list is unwritable only when the case says so.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempHome case_home;
    fs::path folder = case_home.root / "models";
    fs::path file = folder / "new.gguf";
    model_header().write(file);
    Settings settings = AppState.copy();
    settings.modelsDir = folder.string();
    AppState.replace(settings);
    BlockedWrites registry(case_home.data() / "models.json");
    std::optional<BlockedWrites> ignore_list;
    // Held in an optional so the second guard exists only for the cases that ask for it.
    if (c.ignore_list_fails) ignore_list.emplace(case_home.data() / "ignored-models.json");

    Json listed = invoke("installed_models").json();
    ASSERT_EQ(listed.size(), 1u);
    ASSERT_EQ(listed[0]["unrecorded"], failure);
    Json args = c.args;
    // The id is taken from the listing, since the model was never stored.
    args["id"] = listed[0]["id"];
    Reply reply = invoke(c.command, args);
    EXPECT_EQ(reply.payload, c.answer);
    EXPECT_EQ(fs::exists(file), c.file_stays);
    Json after = invoke("installed_models").json();
    // A successful command must take the file out of the next listing; a refused one leaves it
    // listed.
    EXPECT_EQ(after.size(), reply.ok ? 0u : 1u) << after.dump();
  }
}

}  // namespace
}  // namespace velmor

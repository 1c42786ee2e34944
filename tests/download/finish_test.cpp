// The completion step with the steps the engine and models register: the real registry, header reader and
// engine installer.
#include "download_fixture.hpp"
#include "engine/variants.hpp"
#include "models/gguf_builder.hpp"
#include "models/model_jobs.hpp"
#include "models/registry.hpp"

namespace velmor::testing {
namespace {

// Runs finish_download with the real steps in place of the fixture's fake "model" hook.
class FinishTest : public DownloadTest {
 protected:
  void SetUp() override {
    DownloadTest::SetUp();
    // The table is emptied first, so only the steps registered by the two calls below are present.
    replace_finish_steps_for_tests({});
    register_engine_finish_steps();
    register_model_finish_steps();
  }
};

// An unknown type, a type in another letter case, a type that is not a string, or a projector
// without a string id all give E_NOT_FOUND. A known type whose fields fail to deserialize gives
// the deserializer's message.
TEST_F(FinishTest, UnknownOrMalformedValues) {
  const std::pair<const char*, Json> cases[] = {
      {"null", nullptr},
      {"array", Json::array({"engine"})},
      {"no type", Json::object()},
      {"type in another letter case", {{"type", "Model"}}},
      {"type not text", {{"type", 5}}},
      {"projector without id", {{"type", "projector"}, {"dest", "/x"}}},
      {"projector with a numeric id", {{"type", "projector"}, {"id", 5}}},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(finish_download(value).error(), "E_NOT_FOUND");
  }
  EXPECT_EQ(finish_download({{"type", "model"}}).error(), "invalid type: null, expected struct Installed");
  EXPECT_EQ(finish_download({{"type", "model"}, {"model", {{"name", "n"}}}}).error(), "missing field `id`");
  EXPECT_EQ(finish_download({{"type", "engine"}, {"variant", "cpu"}, {"build", "b1"}}).error(),
            "missing field `zips`");
}

TEST_F(FinishTest, ModelIsRegisteredWithTheHeadersFields) {
  const fs::path path = dest("m/model.gguf");
  model_header("qwen2", "Header Name", 32768).write(path);
  Installed record;
  record.id = "cat-1";
  record.name = "Catalogue Name";
  record.path = path.string();
  record.size = 123;
  record.sizeLabel = "7B";
  record.arch = "stale";
  record.added = 5;
  record.catalogId = "cat-1";
  const auto before = now_millis();
  // The header's architecture and training context replace the finish value's. The name and
  // catalogue id are kept, and `added` is set anew to a time no earlier than `before`.
  ASSERT_TRUE(finish_download({{"type", "model"}, {"model", to_json_value(record)}}));
  auto got = find_installed("cat-1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, "Catalogue Name");
  EXPECT_EQ(got->arch, "qwen2");
  EXPECT_EQ(got->ctxTrain, 32768u);
  EXPECT_EQ(got->sizeLabel, "") << "the header has no size label: the finish value's is replaced";
  EXPECT_GE(got->added, before);
  EXPECT_EQ(got->catalogId, "cat-1");

  record.id = "other";
  record.path = dest("m/not-gguf.gguf").string();
  write_text(record.path, "plain text");
  // A file that is not GGUF is refused with E_NOT_GGUF and no record is added.
  EXPECT_EQ(finish_download({{"type", "model"}, {"model", to_json_value(record)}}).error(), "E_NOT_GGUF");
  EXPECT_FALSE(find_installed("other"));
}

// A projector finish sets the model's pairing to the given path; a later one whose dest is not a
// string removes the pairing.
TEST_F(FinishTest, ProjectorIsPairedOrCleared) {
  const fs::path model = dest("v/model.gguf");
  model_header().write(model);
  GgufBuilder projector;
  projector.str("general.architecture", "clip");
  projector.write(dest("v/mmproj.gguf"));
  Installed record;
  record.id = "vis";
  record.name = "Vision";
  record.path = model.string();
  record.size = 1;
  ASSERT_TRUE(add_installed(record));

  ASSERT_TRUE(finish_download({{"type", "projector"}, {"id", "vis"}, {"dest", dest("v/mmproj.gguf").string()}}));
  EXPECT_EQ(find_installed("vis")->mmproj, dest("v/mmproj.gguf").string());
  ASSERT_TRUE(finish_download({{"type", "projector"}, {"id", "vis"}, {"dest", 7}}));
  EXPECT_EQ(find_installed("vis")->mmproj, std::nullopt) << "a dest that is not text clears the pairing";
}

// The install fails, yet the archive inside the engine's .download folder is still deleted. A
// listed archive that does not exist does not stop the others from being handled, and a path
// outside that folder is left in place.
TEST_F(FinishTest, EngineArchivesAreDeletedAfterEveryInstallAttemptButOnlyInTheDownloadFolder) {
  const fs::path folder = engine_root() / ".download";
  const fs::path broken = folder / "llama-b1-bin-ubuntu-x64.tar.gz";
  const fs::path missing = folder / "gone.tar.gz";
  const fs::path elsewhere = home.root / "keep-me.tar.gz";
  write_text(broken, "not an archive");
  write_text(elsewhere, "not an archive either");
  Json finish = {{"type", "engine"},
                 {"variant", "cpu"},
                 {"build", "b1"},
                 {"zips", {missing.string(), broken.string(), elsewhere.string()}}};
  auto result = finish_download(finish);
  ASSERT_FALSE(result);
  EXPECT_FALSE(fs::exists(broken));
  EXPECT_TRUE(fs::exists(elsewhere)) << "a path outside the engine's download folder is never deleted";
}

}  // namespace
}  // namespace velmor::testing

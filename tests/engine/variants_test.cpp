// Variants, the recorded choice, engine_info, engine_set_active and the engine download job.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>

#include "download/downloads.hpp"
#include "engine/variants.hpp"
#include "fakes/fake_engine.hpp"
#include "fakes/file_server.hpp"
#include "lib/dispatcher.hpp"
#include "lib/settings.hpp"
#include "support/test_support.hpp"

namespace velmor {
namespace {

using testing::invoke;
using testing::read_text;
using testing::write_text;

struct VariantsTest : ::testing::Test {
  testing::TempHome home;
  fs::path engine() const { return home.data() / "engine"; }
  void install_by_hand(const std::string& variant, std::optional<std::string> manifest = std::nullopt) {
    write_text(engine() / variant / "llama-server", "#!/bin/sh\n");
    if (manifest) write_text(engine() / variant / "korvo-engine.json", *manifest);
  }
};

TEST_F(VariantsTest, EngineInfoWithNothingInstalled) {
  auto reply = invoke("engine_info");
  ASSERT_TRUE(reply.ok) << reply.payload;
  EXPECT_EQ(reply.payload,
            R"({"build":"b11829","active":null,"variants":[{"id":"vulkan","size":0,"installed":false,"build":null},)"
            R"({"id":"cuda","size":0,"installed":false,"build":null},{"id":"cpu","size":0,"installed":false,"build":null}]})");
}

TEST_F(VariantsTest, ActiveVariantAndBuildsFromFolders) {
  struct Case {
    const char* name;
    std::vector<std::string> installed;        // variants holding llama-server (manifest {build "b7"})
    std::optional<std::string> engine_json;    // text of engine.json
    std::optional<std::string> active;
  };
  const std::vector<Case> cases = {
      {"no engine folder", {}, std::nullopt, std::nullopt},
      {"choice gone: first installed in order", {"cpu", "vulkan"}, R"({"active":"cuda"})", "vulkan"},
      {"choice installed", {"cpu", "vulkan"}, R"({"active":"cpu"})", "cpu"},
      {"no file", {"cpu", "cuda"}, std::nullopt, "cuda"},
      {"not JSON", {"cpu"}, "nonsense", "cpu"},
      {"empty choice", {"cpu", "vulkan"}, R"({"active":""})", "vulkan"},
      {"repeated key", {"cpu", "vulkan"}, R"({"active":"cpu","active":"cpu"})", "vulkan"},
      {"trailing text", {"cpu", "vulkan"}, R"({"active":"cpu"} x)", "vulkan"},
      {"non-text choice", {"cpu", "vulkan"}, R"({"active":5})", "vulkan"},
      {"custom folder name", {"mine", "cpu"}, R"({"active":"mine"})", "mine"},
      {"unsafe choice reads as none", {"cpu"}, R"({"active":"../engine/cpu"})", "cpu"},
      {"a leftover aside folder is no variant", {".cpu.old"}, R"({"active":".cpu.old"})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(engine(), ec);
    for (const auto& v : c.installed) install_by_hand(v, R"({"build":"b7","variant":")" + v + "\"}");
    if (c.engine_json) write_text(engine() / "engine.json", *c.engine_json);
    EXPECT_EQ(active_engine(), c.active);
    if (c.engine_json) {
      EXPECT_EQ(read_text(engine() / "engine.json"), *c.engine_json);  // never rewritten
    }
  }
}

TEST_F(VariantsTest, BuildFromManifest) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "custom"},
      {R"({"build":"b9"})", "custom"},
      {R"({"build":"b9","variant":"cpu","extra":1})", "b9"},
      {R"({"build":"","variant":"cpu"})", ""},
      {R"({"build":"b9","build":"b9","variant":"cpu"})", "custom"},
      {R"({"build":5,"variant":"cpu"})", "custom"},
      {"not json", "custom"},
  };
  for (const auto& [manifest, build] : cases) {
    SCOPED_TRACE(manifest.value_or("<none>"));
    std::error_code ec;
    fs::remove_all(engine(), ec);
    install_by_hand("cpu", manifest);
    EXPECT_EQ(engine_build("cpu"), build);
  }
  EXPECT_EQ(engine_build("vulkan"), std::nullopt);
}

TEST_F(VariantsTest, SetActive) {
  auto missing = invoke("engine_set_active", {{"variant", "vulkan"}});
  EXPECT_EQ(missing.payload, "E_ENGINE_MISSING");
  EXPECT_FALSE(fs::exists(engine() / "engine.json"));

  install_by_hand("mine");
  auto set = invoke("engine_set_active", {{"variant", "mine"}});
  ASSERT_TRUE(set.ok) << set.payload;
  EXPECT_EQ(read_text(engine() / "engine.json"), "{\n  \"active\": \"mine\"\n}");

  for (const char* unsafe : {"", ".", "..", "../KorvoAI", "a/b", "a\\b", ".cpu.new"}) {
    SCOPED_TRACE(unsafe);
    auto refused = invoke("engine_set_active", {{"variant", unsafe}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.payload, "E_ENGINE_VARIANT");
  }
  EXPECT_EQ(read_text(engine() / "engine.json"), "{\n  \"active\": \"mine\"\n}");
}

TEST_F(VariantsTest, DownloadRefusedWithoutPinnedDigest) {
  for (const char* variant : {"cpu", "vulkan", "cuda"}) {
    auto reply = invoke("engine_download", {{"variant", variant}});
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.payload, "E_ENGINE_UNPINNED") << variant;
  }
  EXPECT_EQ(invoke("engine_download", {{"variant", "CPU"}}).payload, "E_ENGINE_VARIANT");
  std::lock_guard guard(DOWNLOADS.lock);
  EXPECT_TRUE(DOWNLOADS.jobs.empty());
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  char buffer[3];
  for (unsigned i = 0; i < length; ++i) {
    std::snprintf(buffer, sizeof buffer, "%02x", digest[i]);
    hex += buffer;
  }
  return hex;
}

// Sets an environment variable for the test's duration.
struct ScopedEnv {
  std::string name;
  ScopedEnv(std::string n, const std::string& value) : name(std::move(n)) { ::setenv(name.c_str(), value.c_str(), 1); }
  ~ScopedEnv() { ::unsetenv(name.c_str()); }
};

TEST_F(VariantsTest, DownloadJobEndToEnd) {
  FINISH_HOOK.set(finish_download);
  testing::EventRecorder events;
  testing::FakeFileServer host;
  fs::path fixtures = home.root / "fixtures";
  fs::path build_archive = testing::make_release_archive(fixtures, "build.tar.gz", "b11829");
  testing::write_archive(fixtures / "runtime.zip", testing::ArchiveKind::zip,
                         {{.name = "libruntime.so", .data = "runtime"}});
  std::string first = read_text(build_archive), second = read_text(fixtures / "runtime.zip");
  host.put("/rel/b11829/llama-b11829-bin-cuda-x64.tar.gz", first);
  host.put("/rel/b11829/cudart-llama-bin-cuda-x64.zip", second);
  Json table = {{"cuda",
                 {{{"name", "llama-b11829-bin-cuda-x64.tar.gz"}, {"sha256", sha256_hex(first)}, {"size", first.size()}},
                  {{"name", "cudart-llama-bin-cuda-x64.zip"}, {"sha256", sha256_hex(second)}, {"size", second.size()}}}}};
  ScopedEnv base("VELMOR_TEST_RELEASE_BASE", host.url("/rel"));
  ScopedEnv archives("VELMOR_TEST_ENGINE_ARCHIVES", to_compact(table));

  auto info = invoke("engine_info").json();
  EXPECT_EQ(info["variants"][1]["size"], first.size() + second.size());

  auto reply = invoke("engine_download", {{"variant", "cuda"}});
  ASSERT_TRUE(reply.ok) << reply.payload;
  std::string id = reply.json().get<std::string>();
  {
    std::lock_guard guard(DOWNLOADS.lock);
    const DownloadEntry& job = DOWNLOADS.jobs.at(id);
    EXPECT_EQ(job.kind, "engine");
    EXPECT_EQ(job.target, "cuda");
    EXPECT_EQ(job.label, "llama.cpp b11829 (cuda)");
    ASSERT_EQ(job.files.size(), 2u);
    fs::path download = engine() / ".download";
    EXPECT_EQ(job.files[0].dest, (download / "llama-b11829-bin-cuda-x64.tar.gz").string());
    EXPECT_EQ(job.files[1].dest, (download / "cudart-llama-bin-cuda-x64.zip").string());
    EXPECT_EQ(job.files[0].url, host.url("/rel/b11829/llama-b11829-bin-cuda-x64.tar.gz"));
    EXPECT_EQ(job.files[0].sha256, sha256_hex(first));
    EXPECT_EQ(to_compact(job.finish),
              to_compact(Json{{"build", "b11829"},
                              {"type", "engine"},
                              {"variant", "cuda"},
                              {"zips", {job.files[0].dest, job.files[1].dest}}}));
  }
  ASSERT_TRUE(events.wait_for("installed", [&](const Json& p) { return p == id; }));
  EXPECT_EQ(engine_build("cuda"), "b11829");
  EXPECT_TRUE(fs::exists(engine() / "cuda" / "libruntime.so"));
  EXPECT_FALSE(fs::exists(engine() / ".download" / "llama-b11829-bin-cuda-x64.tar.gz"));
  EXPECT_EQ(active_engine(), "cuda");
}

}  // namespace
}  // namespace velmor

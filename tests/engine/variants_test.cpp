// Variants, the recorded choice, engine_info, engine_set_active and the engine download job.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>

#include "download/downloads.hpp"
#include "engine/variants.hpp"
#include "fakes/fake_engine.hpp"
#include "fakes/fake_release_api.hpp"
#include "fakes/file_server.hpp"
#include "app/dispatcher.hpp"
#include "base/settings.hpp"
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

TEST_F(VariantsTest, PinnedRowsDownloadWithoutAskingTheReleaseApi) {
  register_engine_finish_steps();
  testing::EventRecorder events;
  testing::FakeFileServer host;
  testing::FakeReleaseApi api;
  testing::ReleaseApiOverride api_override(api);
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
  testing::ScopedEnv base("VELMOR_TEST_RELEASE_BASE", host.url("/rel"));
  testing::ScopedEnv archives("VELMOR_TEST_ENGINE_ARCHIVES", to_compact(table));

  auto info = invoke("engine_info").json();
  EXPECT_EQ(info["variants"][1]["size"], first.size() + second.size());

  auto reply = invoke("engine_download", {{"variant", "cuda"}});
  ASSERT_TRUE(reply.ok) << reply.payload;
  std::string id = reply.json().get<std::string>();
  {
    const DownloadEntry job = DOWNLOADS.copy(id).value();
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
  EXPECT_EQ(api.log.count(), 0u);
}

// The CPU variant of the Linux release table, whose row pins no digest, against a fake release API and host.
struct PublishedDigestTest : VariantsTest {
  static constexpr const char* ARCHIVE = "llama-b11829-bin-ubuntu-x64.tar.gz";
  testing::CleanNetwork network;
  testing::EventRecorder events;
  testing::FakeFileServer host;
  testing::FakeReleaseApi api;
  testing::ReleaseApiOverride api_override{api};
  testing::ScopedEnv base{"VELMOR_TEST_RELEASE_BASE", host.url("/rel")};
  std::string archive;

  PublishedDigestTest() {
    register_engine_finish_steps();
    archive = read_text(testing::make_release_archive(home.root / "fixtures", ARCHIVE, "b11829"));
  }
  static Json asset(const std::string& name, Json size, Json digest) {
    Json a = {{"name", name}, {"content_type", "application/gzip"}};
    if (!size.is_discarded()) a["size"] = std::move(size);
    if (!digest.is_discarded()) a["digest"] = std::move(digest);
    return a;
  }
  void publish_archive() {
    api.publish(Json::array({asset("llama-b11829-bin-ubuntu-vulkan-x64.tar.gz", 5, "sha256:" + std::string(64, 'a')),
                             asset(ARCHIVE, archive.size(), "sha256:" + sha256_hex(archive))}));
  }
  // Runs the job to its end; answers its final entry.
  DownloadEntry run(const std::string& variant) {
    auto reply = invoke("engine_download", {{"variant", variant}});
    EXPECT_TRUE(reply.ok) << reply.payload;
    if (!reply.ok) return {};
    std::string id = reply.json().get<std::string>();
    EXPECT_TRUE(events.wait_for("download", [&](const Json& p) {
      return p["id"] == id && (p["state"] == "done" || p["state"] == "error");
    }));
    return DOWNLOADS.copy(id).value();
  }
};

TEST_F(PublishedDigestTest, TheReleaseListingGivesSizeAndDigest) {
  publish_archive();
  host.put(std::string("/rel/b11829/") + ARCHIVE, archive);
  DownloadEntry job = run("cpu");
  EXPECT_EQ(job.state, DownloadState::done) << job.error.value_or("");
  ASSERT_EQ(job.files.size(), 1u);
  EXPECT_EQ(job.files[0].size, archive.size());
  EXPECT_EQ(job.files[0].sha256, sha256_hex(archive));
  EXPECT_EQ(job.total, archive.size());
  EXPECT_EQ(engine_build("cpu"), "b11829");
  EXPECT_EQ(active_engine(), "cpu");

  auto asked = api.log.all();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].target, "/repos/ggml-org/llama.cpp/releases/tags/b11829");
  EXPECT_EQ(asked[0].header("Accept"), "application/vnd.github+json");
}

TEST_F(PublishedDigestTest, ATamperedArchiveIsNotInstalledAndTheInstalledVariantStays) {
  install_by_hand("cpu", R"({"build":"b7","variant":"cpu"})");
  publish_archive();
  std::string tampered = archive;
  tampered[tampered.size() / 2] ^= 0x01;
  host.put(std::string("/rel/b11829/") + ARCHIVE, tampered);
  DownloadEntry job = run("cpu");
  EXPECT_EQ(job.state, DownloadState::error);
  EXPECT_EQ(job.error, "E_HASH");
  EXPECT_EQ(engine_build("cpu"), "b7");
  EXPECT_EQ(read_text(engine() / "cpu" / "llama-server"), "#!/bin/sh\n");
  EXPECT_FALSE(fs::exists(engine() / ".download" / ARCHIVE));
}

TEST_F(PublishedDigestTest, RefusalsQueueNothing) {
  const std::string hex(64, 'b');
  const std::string name = ARCHIVE;
  const Json discarded = Json(Json::value_t::discarded);
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string error;  // the whole text, or its beginning when it ends in "|"
  };
  auto listing = [](Json assets) { return to_compact(Json{{"assets", std::move(assets)}}); };
  auto job_count = [] { return DOWNLOADS.views().size(); };
  const std::size_t jobs_before = job_count();
  const std::vector<Case> cases = {
      {"archive not listed", 200, listing(Json::array({asset("llama-b11829-bin-win-cpu-x64.zip", 9, "sha256:" + hex)})), "E_ENGINE_UNPINNED"},
      {"no assets at all", 200, R"({"tag_name":"b11829"})", "E_ENGINE_UNPINNED"},
      {"a JSON array", 200, "[]", "E_ENGINE_UNPINNED"},
      {"digest missing", 200, listing(Json::array({asset(name, 9, discarded)})), "E_ENGINE_UNPINNED"},
      {"digest null", 200, listing(Json::array({asset(name, 9, nullptr)})), "E_ENGINE_UNPINNED"},
      {"digest of another kind", 200, listing(Json::array({asset(name, 9, "sha512:" + hex)})), "E_ENGINE_UNPINNED"},
      {"digest without its kind", 200, listing(Json::array({asset(name, 9, hex)})), "E_ENGINE_UNPINNED"},
      {"digest too short", 200, listing(Json::array({asset(name, 9, "sha256:" + hex.substr(1))})), "E_ENGINE_UNPINNED"},
      {"digest not hexadecimal", 200, listing(Json::array({asset(name, 9, "sha256:" + std::string(63, 'b') + "g")})), "E_ENGINE_UNPINNED"},
      {"size 0", 200, listing(Json::array({asset(name, 0, "sha256:" + hex)})), "E_ENGINE_UNPINNED"},
      {"size missing", 200, listing(Json::array({asset(name, discarded, "sha256:" + hex)})), "E_ENGINE_UNPINNED"},
      {"size negative", 200, listing(Json::array({asset(name, -9, "sha256:" + hex)})), "E_ENGINE_UNPINNED"},
      {"size as text", 200, listing(Json::array({asset(name, "9", "sha256:" + hex)})), "E_ENGINE_UNPINNED"},
      {"answer not JSON", 200, "<html>rate limited</html>", "E_NET|"},
      {"answer with a key twice", 200, R"({"assets":[],"assets":[]})", "E_NET|"},
      {"answer too long", 200, listing(Json::array({asset(name, 9, "sha256:" + hex)})) + std::string(5 << 20, ' '), "E_NET|"},
      {"release missing", 404, R"({"message":"Not Found"})", "E_NET|HTTP status 404"},
      {"server error", 500, "{}", "E_NET|HTTP status 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api.answer(c.status, c.body);
    std::size_t before = api.log.count();
    auto reply = invoke("engine_download", {{"variant", "cpu"}});
    EXPECT_FALSE(reply.ok);
    if (c.error.ends_with("|")) {
      EXPECT_TRUE(reply.payload.starts_with(c.error)) << reply.payload;
    } else {
      EXPECT_EQ(reply.payload, c.error);
    }
    EXPECT_EQ(api.log.count(), before + 1);
  }
  // Without a Linux release for CUDA there is nothing to ask for.
  EXPECT_EQ(invoke("engine_download", {{"variant", "cuda"}}).payload, "E_ENGINE_UNPINNED");
  EXPECT_EQ(invoke("engine_download", {{"variant", "CPU"}}).payload, "E_ENGINE_VARIANT");

  publish_archive();
  {
    testing::ScopedEnv unreachable("VELMOR_TEST_RELEASE_API", "http://127.0.0.1:9");
    EXPECT_TRUE(invoke("engine_download", {{"variant", "cpu"}}).payload.starts_with("E_NET|"));
  }
  std::size_t before = api.log.count();
  OFFLINE.store(true);
  EXPECT_EQ(invoke("engine_download", {{"variant", "cpu"}}).payload, "E_OFFLINE");
  OFFLINE.store(false);
  EXPECT_EQ(api.log.count(), before);

  EXPECT_TRUE(host.requests().empty());
  EXPECT_EQ(job_count(), jobs_before);
  EXPECT_FALSE(fs::exists(engine() / ".download"));
}

}  // namespace
}  // namespace velmor

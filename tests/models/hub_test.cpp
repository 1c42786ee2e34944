// The hub client against the loopback fake hub: repository files, model information and search.
#include <gtest/gtest.h>

#include <map>

#include "fakes/fake_hub.hpp"
#include "base/app_handle.hpp"
#include "base/folders.hpp"
#include "base/settings.hpp"
#include "models/hub.hpp"
#include "support/test_support.hpp"

namespace velmor {
namespace {

using namespace testing;

// Each test gets a fresh network state, a temporary home and a loopback fake hub. The client is
// pointed at the fake through override_origin, which is why it takes `hub` and must be declared
// after it. Members are built in declaration order and destroyed in reverse, so the override is
// removed before the fake hub stops.
struct HubFixture : ::testing::Test {
  CleanNetwork network;
  TempHome home;
  FakeHub hub;
  HubOriginOverride override_origin{hub};

  // Builds one tree entry. When an object id is given, the real size goes under "lfs" and the
  // top-level size becomes a fixed 134. The listing is expected to report the "lfs" size, for
  // example 5000000000 for model-Q4_K_M.gguf rather than 134.
  static Json file(const std::string& path, std::uint64_t size, std::optional<std::string> oid = std::nullopt) {
    Json item{{"type", "file"}, {"path", path}, {"size", oid ? 134 : size}};
    if (oid) item["lfs"] = Json{{"size", size}, {"oid", *oid}};
    return item;
  }
  // Keeps the entries' order, so comparing the result checks both which files are offered and how
  // they are ordered.
  static std::vector<std::string> files_of(const Json& list) {
    std::vector<std::string> out;
    for (const auto& item : list) out.push_back(item["file"].get<std::string>());
    return out;
  }
  // Goes through the command dispatcher, so the tests also cover argument parsing and the error
  // strings the client returns.
  Reply call(const std::string& command, const Json& args) { return invoke(command, args); }
};

// Unreserved characters pass through unchanged. Everything else is encoded byte by byte in
// uppercase hex, including '/' and each byte of a UTF-8 sequence.
TEST(HubAddresses, PercentEncodingAndFileAddresses) {
  EXPECT_EQ(percent_encode("a b/\xC3\xA9"), "a%20b%2F%C3%A9");
  EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(percent_encode(""), "");
  struct Case {
    const char* repo;
    const char* path;
    const char* tail;
  } cases[] = {
      {"org/Model-GGUF", "Q4 K/model.gguf", "/org/Model-GGUF/resolve/main/Q4%20K/model.gguf?download=true"},
      {"org/M", "a b/c#d.gguf", "/org/M/resolve/main/a%20b/c%23d.gguf?download=true"},
      {"org/M", "dir/", "/org/M/resolve/main/dir/?download=true"},
      {"org/M", "/x//y", "/org/M/resolve/main//x//y?download=true"},
  };
  // hub_file_url keeps '/' between path segments but encodes each segment: a space becomes %20 and
  // '#' becomes %23. A trailing slash and empty segments are kept as given, so "/x//y" gives
  // "main//x//y".
  for (const auto& c : cases) EXPECT_EQ(hub_file_url(c.repo, c.path), std::string(HUB_ORIGIN) + c.tail) << c.path;
  // Pins the length of the origin constant, so any change to it fails here as well as in the
  // addresses above.
  EXPECT_EQ(HUB_ORIGIN.size(), 22u);
}

// The cases accept exactly two non-empty segments joined by one slash. A segment that is only "."
// or ".." is rejected, but dots inside a segment ("..a/b..") are allowed.
TEST(HubAddresses, RepositoryNames) {
  for (const char* good : {"unsloth/Qwen3.5-0.8B-GGUF", "a/b", "a_b/c.d-e", "..a/b.."})
    EXPECT_TRUE(is_valid_repo(good)) << good;
  // Spaces, query and fragment signs, backslashes, percent escapes and non-ASCII bytes are all
  // refused.
  for (const char* bad : {"", "a", "a/", "/b", "a/b/c", "../b", "a/..", "./b", "a/.", "a b/c", "a/b?x=1", "a/b#c",
                          "a\\b/c", "a/%2e%2e", "a/\xC3\xA9"})
    EXPECT_FALSE(is_valid_repo(bad)) << bad;
}

// The label comes from the file name and is upper-cased (q6_k gives Q6_K, bf16 gives BF16), with
// suffixes such as _XL, _L and XXS kept. For split files inside a folder, the folder name supplies
// the label. A name without a label gives an empty string.
TEST(HubFiles, QuantisationLabels) {
  struct Case {
    const char* path;
    const char* quant;
  } cases[] = {
      {"Model-Q4_K_XL.gguf", "Q4_K_XL"}, {"Model-Q2_K_L.gguf", "Q2_K_L"},   {"model-bf16.gguf", "BF16"},
      {"model.gguf", ""},                {"Q4_K_M/model-00001-of-00002.gguf", "Q4_K_M"},
      {"m-q6_k.gguf", "Q6_K"},           {"m-IQ2_XXS.gguf", "IQ2_XXS"},  {"mmproj-model-f16.gguf", "F16"},
  };
  for (const auto& c : cases) EXPECT_EQ(quant_label(c.path), c.quant) << c.path;
}

// Models are listed first and projectors last, each group ascending by total size. The expected
// order is negative 0, a/S 1, Late 2, b/S 4, MODEL 7, model_mmproj 9, BigModel 600, Q4_K_M 5e9,
// Q8_0 8e9, then the projectors at 5 and 6e8.
TEST_F(HubFixture, ListsGroupsAndOrdersTheRepositoryFiles) {
  const std::string sha(64, 'a');
  // Folders and non-GGUF files are absent from the expected list. So are names containing LoRA,
  // adapter or mtp in any case, including "flora-7b". Entries with a non-string path and entries
  // that are not objects are skipped without failing the listing.
  hub.set_tree("org/Model-GGUF",
               Json::array({
                   Json{{"type", "directory"}, {"path", "Q4_K_M"}},
                   file("README.md", 10),
                   file("config.json", 10),
                   file("model.safetensors", 10),
                   file("model-Q8_0.gguf", 8000000000, sha),
                   file("mmproj-model-f16.gguf", 600000000, sha),
                   file("model-Q4_K_M.gguf", 5000000000, sha),
                   file("BigModel-Q4_K_M-00002-of-00003.gguf", 300),
                   file("BigModel-Q4_K_M-00001-of-00003.gguf", 100),
                   file("BigModel-Q4_K_M-00003-of-00003.gguf", 200),
                   file("a/S-00001-of-00002.gguf", 1),
                   file("b/S-00001-of-00002.gguf", 2),
                   file("b/S-00002-of-00002.gguf", 2),
                   file("Late-00002-of-00003.gguf", 1),
                   file("Late-00003-of-00003.gguf", 1),
                   file("MODEL.GGUF", 7),
                   file("model-LoRA-F16.gguf", 1),
                   file("my-adapter.gguf", 1),
                   file("mtp-model.gguf", 1),
                   file("flora-7b.gguf", 1),
                   file("Model-MMPROJ-f16.gguf", 5),
                   file("model_mmproj.gguf", 9),
                   Json{{"type", "file"}, {"path", 5}},
                   Json("not an object"),
                   Json{{"type", "file"}, {"path", "negative.gguf"}, {"size", -5}},
               }));
  Reply reply = call("hub_files", {{"repo", "org/Model-GGUF"}});
  ASSERT_TRUE(reply.ok) << reply.payload;
  Json list = reply.json();
  EXPECT_EQ(files_of(list), (std::vector<std::string>{
                                "negative.gguf", "a/S-00001-of-00002.gguf", "Late-00002-of-00003.gguf",
                                "b/S-00001-of-00002.gguf", "MODEL.GGUF", "model_mmproj.gguf",
                                "BigModel-Q4_K_M-00001-of-00003.gguf", "model-Q4_K_M.gguf", "model-Q8_0.gguf",
                                "Model-MMPROJ-f16.gguf", "mmproj-model-f16.gguf"}));
  // Returns a null Json when the name is absent. Indexing that null in the checks below then
  // compares unequal instead of throwing.
  auto find = [&](const std::string& name) {
    for (const auto& item : list)
      if (item["file"] == name) return item;
    return Json();
  };
  Json big = find("BigModel-Q4_K_M-00001-of-00003.gguf");
  // A split model is offered under its first part, and its size is the sum of all parts: 100 + 300
  // + 200 = 600.
  EXPECT_EQ(big["size"], 600);
  EXPECT_EQ(big["quant"], "Q4_K_M");
  EXPECT_EQ(big["projector"], false);
  ASSERT_EQ(big["parts"].size(), 3u);
  // The parts are ordered by part number, not by tree order. A part without an LFS id carries a
  // null sha256.
  EXPECT_EQ(big["parts"][0], (Json{{"file", "BigModel-Q4_K_M-00001-of-00003.gguf"}, {"size", 100}, {"sha256", nullptr}}));
  EXPECT_EQ(big["parts"][2]["file"], "BigModel-Q4_K_M-00003-of-00003.gguf");
  // Part 1 of Late is missing, so the model is offered under its lowest present part and lists
  // only the two parts that exist.
  EXPECT_EQ(find("Late-00002-of-00003.gguf")["parts"].size(), 2u);
  // Parts are grouped per folder, so a/S and b/S are separate models; b/S totals 2 + 2 = 4.
  EXPECT_EQ(find("b/S-00001-of-00002.gguf")["size"], 4);
  Json q4 = find("model-Q4_K_M.gguf");
  EXPECT_EQ(q4["size"], 5000000000ULL);
  EXPECT_EQ(q4["parts"][0]["sha256"], sha);
  Json projector = find("mmproj-model-f16.gguf");
  EXPECT_EQ(projector["projector"], true);
  EXPECT_EQ(projector["quant"], "F16");
  EXPECT_EQ(find("Model-MMPROJ-f16.gguf")["projector"], true);
  // Only a hyphen-separated, case-insensitive "mmproj" marks a projector; the underscore form
  // stays a model.
  EXPECT_EQ(find("model_mmproj.gguf")["projector"], false);
  // The negative size is reported as 0, which is also why this entry sorts first.
  EXPECT_EQ(find("negative.gguf")["size"], 0);
  std::vector<std::string> keys;
  for (const auto& [k, v] : q4.items()) keys.push_back(k);
  // Pins the key order of each entry as it comes back in the payload.
  EXPECT_EQ(keys, (std::vector<std::string>{"file", "parts", "size", "quant", "projector"}));

  // The whole listing takes exactly one recursive tree request, and that request carries the
  // application's User-Agent.
  auto seen = hub.log.all();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/models/org/Model-GGUF/tree/main?recursive=true");
  EXPECT_EQ(seen[0].header("User-Agent"), std::string("Velmor/") + APP_VERSION);
}

TEST_F(HubFixture, OnlyAWellFormedLfsDigestIsKept) {
  // A digest is 64 hex digits, bare or after "sha256:", and is kept bare. Any other object id would let the
  // file through unchecked, or fail it only after the whole download: such a file, and a split model with
  // such a part, is not offered. Without an id the file keeps only its size check.
  const std::string hex = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef";
  // Each case becomes its own file m<i>.gguf. Its "oid" is overwritten, or erased when the case's
  // oid is null, so the "lfs" object keeps only its size.
  struct Case {
    Json oid;  // null: no "oid" key
    bool listed;
    Json sha256;
  } cases[] = {
      {hex, true, hex},
      {std::string(64, 'F'), true, std::string(64, 'F')},
      {"sha256:" + hex, true, hex},
      {nullptr, true, nullptr},
      {"", true, nullptr},
      {hex.substr(1), false, nullptr},
      {hex + "0", false, nullptr},
      {hex.substr(1) + "g", false, nullptr},
      {"sha256:" + hex.substr(1), false, nullptr},
      {"SHA256:" + hex, false, nullptr},
      {"sha1:" + hex.substr(0, 40), false, nullptr},
      {hex.substr(0, 32) + " " + hex.substr(33), false, nullptr},
      {5, false, nullptr},
  };
  Json tree = Json::array();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The empty id passed here is only a placeholder: the next lines set or remove it for every
    // case.
    Json item = file("m" + std::to_string(i) + ".gguf", 5, "");
    if (cases[i].oid.is_null()) item["lfs"].erase("oid");
    else item["lfs"]["oid"] = cases[i].oid;
    tree.push_back(item);
  }
  // One part of a split model with a malformed id takes the whole model out.
  tree.push_back(file("s-00001-of-00002.gguf", 5, hex));
  tree.push_back(file("s-00002-of-00002.gguf", 5, "sha256:"));
  hub.set_tree("o/digests", tree);
  Reply reply = call("hub_files", {{"repo", "o/digests"}});
  ASSERT_TRUE(reply.ok) << reply.payload;
  std::map<std::string, Json> listed;
  // Maps each offered file to its first part's digest, so the checks below can tell an unlisted
  // file apart from one listed without a digest.
  for (const Json& item : reply.json()) listed[item["file"].get<std::string>()] = item["parts"][0]["sha256"];
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    auto found = listed.find("m" + std::to_string(i) + ".gguf");
    // The expected digests also show that the digest keeps its letter case: mixed-case hex comes
    // back exactly as given.
    EXPECT_EQ(found != listed.end(), c.listed) << c.oid;
    if (found != listed.end() && c.listed) {
      EXPECT_EQ(found->second, c.sha256) << c.oid;
    }
  }
  EXPECT_FALSE(listed.contains("s-00001-of-00002.gguf"));
}

// A tree that is an object instead of an array, or an empty array, succeeds with an empty list.
// HTTP failures, non-JSON bodies, bodies over the limit and a redirect loop each fail with E_NET.
// Malformed repository names fail with E_NOT_FOUND.
TEST_F(HubFixture, RepositoryListingAnswersAndFailures) {
  hub.set_tree("o/object", Json{{"path", "x.gguf"}});
  hub.set_tree("o/empty", Json::array());
  hub.script("/api/models/o/text/tree/main", HubAnswer{.body = "<html>oops</html>", .content_type = "text/html"});
  // The body is the JSON limit plus two bracket bytes, so it exceeds the limit by exactly two
  // bytes.
  hub.script("/api/models/o/huge/tree/main", HubAnswer{.body = "[" + std::string(HUB_JSON_LIMIT, ' ') + "]"});
  hub.script("/api/models/o/broken/tree/main", HubAnswer{.status = 500, .body = "down"});
  hub.script("/api/models/o/zipped/tree/main",
             HubAnswer{.body = to_compact(Json::array({file("z.gguf", 3)})), .gzip = true});
  // The redirect points back at its own target, so following it never ends in a final answer.
  hub.script("/api/models/o/loop/tree/main", HubAnswer{.status = 302, .location = "/api/models/o/loop/tree/main"});

  struct Case {
    const char* repo;
    bool ok;
    std::string answer_or_prefix;
  } cases[] = {
      {"o/object", true, "[]"},
      {"o/empty", true, "[]"},
      {"o/missing", false, "E_NET|HTTP status 404"},
      {"o/broken", false, "E_NET|HTTP status 500"},
      {"o/text", false, "E_NET|"},
      {"o/huge", false, "E_NET|body larger than 10485760 bytes"},
      {"o/loop", false, "E_NET|"},
      {"../etc", false, "E_NOT_FOUND"},
      {"o/a/b", false, "E_NOT_FOUND"},
  };
  for (const auto& c : cases) {
    Reply reply = call("hub_files", {{"repo", c.repo}});
    EXPECT_EQ(reply.ok, c.ok) << c.repo << ": " << reply.payload;
    if (c.ok) {
      EXPECT_EQ(reply.payload, c.answer_or_prefix) << c.repo;
    } else {
      EXPECT_TRUE(reply.payload.starts_with(c.answer_or_prefix)) << c.repo << ": " << reply.payload;
    }
  }
  Reply zipped = call("hub_files", {{"repo", "o/zipped"}});
  ASSERT_TRUE(zipped.ok) << zipped.payload;
  EXPECT_EQ(files_of(zipped.json()), (std::vector<std::string>{"z.gguf"}));
  // Malformed names must be refused before any request is made, so no logged target may contain
  // them.
  for (const auto& request : hub.log.all())
    EXPECT_FALSE(request.target.find("etc") != std::string::npos || request.target.find("/a/b") != std::string::npos);
}

// Every hub command must answer E_OFFLINE without reaching the fake hub, including a download.
TEST_F(HubFixture, OfflineSendsNothing) {
  OFFLINE.store(true);
  for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
           {"hub_files", {{"repo", "o/r"}}},
           {"hub_info", {{"repo", "o/r"}}},
           {"hub_search", {{"query", "q"}, {"task", ""}}},
           {"hub_download", {{"repo", "o/r"}, {"file", "m.gguf"}}},
       }) {
    Reply reply = call(command, args);
    EXPECT_FALSE(reply.ok) << command;
    EXPECT_EQ(reply.payload, "E_OFFLINE") << command;
  }
  // OFFLINE is a process-wide flag, so it is cleared here to keep it from leaking into later
  // tests.
  OFFLINE.store(false);
  EXPECT_EQ(hub.log.count(), 0u);
}

// --- model information ---

TEST(HubInfo, FieldsFromTheInformation) {
  // The cases cover licences, languages, gating and tasks. "other" is replaced by license_name, or
  // becomes null when there is no name; a plain licence wins over license_name; a name alone is
  // used as the licence. A single language string becomes a one-item list, and non-strings are
  // dropped from a list. Any string in "gated" means gated, while false or null do not. The
  // top-level pipeline_tag wins only when it is a string.
  struct Case {
    const char* what;
    Json info;
    Json expected;  // the fields to compare
  } cases[] = {
      {"other with a name", Json{{"cardData", {{"license", "other"}, {"license_name", "custom"}}}},
       Json{{"license", "custom"}}},
      {"other alone", Json{{"cardData", {{"license", "other"}}}}, Json{{"license", nullptr}}},
      {"plain licence", Json{{"cardData", {{"license", "mit"}, {"license_name", "x"}}}}, Json{{"license", "mit"}}},
      {"only a name", Json{{"cardData", {{"license_name", "n"}}}}, Json{{"license", "n"}}},
      {"one language", Json{{"cardData", {{"language", "en"}}}}, Json{{"languages", {"en"}}}},
      {"mixed languages", Json{{"cardData", {{"language", {"en", 5, "ug", nullptr}}}}},
       Json{{"languages", {"en", "ug"}}}},
      {"no card data", Json::object(), Json{{"languages", Json::array()}, {"task", nullptr}, {"gated", false}}},
      {"gated text", Json{{"gated", "auto"}}, Json{{"gated", true}}},
      {"gated false", Json{{"gated", false}}, Json{{"gated", false}}},
      {"gated null", Json{{"gated", nullptr}}, Json{{"gated", false}}},
      {"task from the top", Json{{"pipeline_tag", "a"}, {"cardData", {{"pipeline_tag", "b"}}}}, Json{{"task", "a"}}},
      {"task from the card", Json{{"pipeline_tag", 5}, {"cardData", {{"pipeline_tag", "b"}}}}, Json{{"task", "b"}}},
      {"gguf numbers", Json{{"gguf", {{"total", 8000000000ULL}, {"architecture", " llama "}, {"context_length", 4096}}}},
       Json{{"params", 8000000000ULL}, {"arch", " llama "}, {"ctx", 4096}}},
      {"numbers of the wrong kind",
       Json{{"gguf", {{"total", -1}, {"context_length", 1.5}}}, {"downloads", "5"}, {"likes", 2e3}},
       Json{{"params", 0}, {"ctx", 0}, {"downloads", 0}, {"likes", 0}}},
      {"not an object", Json::array({1}), Json{{"arch", ""}, {"updated", ""}, {"task", nullptr}}},
  };
  for (const auto& c : cases) {
    Json got = to_json_value(hub_info_from_json(c.info));
    // Only the keys listed for a case are compared, so each case pins just the fields it is about.
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(got[key], value) << c.what << " / " << key;
  }
}

// The cases expect every leading byte-order mark to be dropped. A block is removed when the text
// starts with "---" and a later line also starts with "---". After the closing hyphens, any run of
// '-', '\r' and '\n' is stripped as well, which also eats the hyphen of a list item. Without a
// later hyphen line the card is returned unchanged.
TEST(HubInfo, ModelCardCleaning) {
  struct Case {
    const char* what;
    std::string card;
    std::string readme;
  } cases[] = {
      {"front matter", "\xEF\xBB\xBF---\nlicense: mit\n---\n\n# Title\ntext", "# Title\ntext"},
      {"only a block", "---\nlicense: mit\n---", ""},
      {"no closing line", "---\nlicense: mit\n# Title", "---\nlicense: mit\n# Title"},
      {"no block", "# Title\n---\nx", "# Title\n---\nx"},
      {"four hyphens", "---\na: b\n----\n\r\n-\nBody", "Body"},
      {"hyphens and a return", "---\na: b\n---\r\nBody", "Body"},
      {"a list after the block", "---\na: b\n---\n- item", " item"},
      {"several marks", "\xEF\xBB\xBF\xEF\xBB\xBF---x\n---\nBody", "Body"},
      {"closing line right after the opening", "------\nBody", "------\nBody"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_model_card(c.card), c.readme) << c.what;
}

// The name must be followed by a NUL byte. It must be preceded by a byte that is not a letter,
// digit or underscore, so a NUL or '.' qualifies. The match is case-sensitive, and a later
// occurrence can still match after an earlier one fails.
TEST(HubInfo, ArchitectureNamesInEngineFiles) {
  using namespace std::string_literals;
  struct Case {
    std::string bytes;
    bool found;
  } cases[] = {
      {"\0llama\0"s, true},     {"xx.llama\0"s, true},          {"llamax\0"s, false},
      {"_llama\0"s, false},     {"9llama\0"s, false},           {"llama\0"s, false},  // at position 0
      {"\0llama"s, false},      {"Xllama\0 \0llama\0"s, true},  {"\0LLAMA\0"s, false},
  };
  for (const auto& c : cases) EXPECT_EQ(bytes_name_arch(c.bytes, "llama"), c.found) << c.bytes;
}

// Lays out a CPU engine under the home data folder. The library goes in libllama.so.0, with
// libllama.so as a relative symlink to it. The old link is removed first because
// std::filesystem::create_symlink fails when the link already exists.
struct HubInfoFixture : HubFixture {
  fs::path engine = home.data() / "engine" / "cpu";
  void engine_files(const std::string& library, const std::string& program) {
    fs::create_directories(engine);
    write_text(engine / "libllama.so.0", library);
    fs::remove(engine / "libllama.so");
    fs::create_symlink("libllama.so.0", engine / "libllama.so");
    write_text(engine / "llama-server", program);
  }
};

// hub_info fetches the information and then the raw README, in that order. It answers supported
// true here because the architecture name appears in the library's bytes.
TEST_F(HubInfoFixture, InformationCardAndSupport) {
  using namespace std::string_literals;
  hub.set_info("org/M", Json{{"pipeline_tag", "text-generation"},
                             {"gguf", {{"architecture", "infoarch1"}, {"total", 1}, {"context_length", 2}}},
                             {"downloads", 5},
                             {"likes", 6},
                             {"lastModified", "2025-01-02T03:04:05.000Z"},
                             {"gated", false}});
  hub.set_card("org/M", "---\nlicense: mit\n---\n\nHello");
  engine_files("\0infoarch1\0"s, "nothing");

  Reply reply = call("hub_info", {{"repo", "org/M"}});
  ASSERT_TRUE(reply.ok) << reply.payload;
  Json info = reply.json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : info.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"task", "params", "arch", "ctx", "license", "languages", "downloads",
                                            "likes", "updated", "gated", "readme", "supported"}));
  EXPECT_EQ(info["task"], "text-generation");
  EXPECT_EQ(info["updated"], "2025-01-02T03:04:05.000Z");
  EXPECT_EQ(info["readme"], "Hello");
  EXPECT_EQ(info["supported"], true);
  std::vector<std::string> targets;
  for (const auto& r : hub.log.all()) targets.push_back(r.target);
  // Exactly the information and the card are fetched, nothing else.
  EXPECT_EQ(targets, (std::vector<std::string>{"/api/models/org/M", "/org/M/raw/main/README.md"}));

  // Remembered per variant and architecture: a changed engine is not read again.
  hub.set_info("org/N", Json{{"gguf", {{"architecture", "infoarch1"}}}});
  engine_files("nothing", "nothing");
  EXPECT_EQ(call("hub_info", {{"repo", "org/N"}}).json()["supported"], true);

  // Found only in the program; then in neither file.
  hub.set_info("org/P", Json{{"gguf", {{"architecture", " infoarch2\t"}}}});
  // The stored architecture has surrounding whitespace, but it still matches in the engine
  // program, so the name is trimmed for this check even though the "arch" field keeps it as given.
  // Each case uses a distinct name so a remembered answer from one case cannot decide another.
  engine_files("nothing", "\0infoarch2\0"s);
  EXPECT_EQ(call("hub_info", {{"repo", "org/P"}}).json()["supported"], true);
  hub.set_info("org/Q", Json{{"gguf", {{"architecture", "infoarch3"}}}});
  // The name appears in neither engine file, so the answer is a definite false rather than
  // unknown.
  EXPECT_EQ(call("hub_info", {{"repo", "org/Q"}}).json()["supported"], false);
}

// Support is unknown (null) when no engine is installed, when the model names no architecture, or
// when neither engine file can be read.
TEST_F(HubInfoFixture, SupportUnknown) {
  hub.set_info("org/none", Json{{"downloads", 1}});
  hub.set_info("org/arch", Json{{"gguf", {{"architecture", "infoarch4"}}}});
  EXPECT_EQ(call("hub_info", {{"repo", "org/arch"}}).json()["supported"], nullptr);  // no engine installed
  engine_files("x", "x");
  Json none = call("hub_info", {{"repo", "org/none"}}).json();
  EXPECT_EQ(none["supported"], nullptr);
  EXPECT_EQ(none["arch"], "");
  EXPECT_EQ(none["params"], 0);
  // Neither file readable: unknown, and nothing remembered.
  fs::remove(engine / "libllama.so.0");
  fs::remove(engine / "llama-server");
  // A folder stands where the program file should be, so the engine still looks installed while
  // there is nothing readable to search.
  fs::create_directories(engine / "llama-server");  // still "installed", but not a readable file
  EXPECT_EQ(call("hub_info", {{"repo", "org/arch"}}).json()["supported"], nullptr);
}

// A missing card, a card over the limit, or a card that is not valid UTF-8 all leave readme empty,
// while the other information fields are still returned.
TEST_F(HubInfoFixture, CardFailuresLeaveTheCardEmpty) {
  Json information{{"downloads", 7}, {"cardData", {{"license", "apache-2.0"}}}};
  for (const char* repo : {"o/nocard", "o/bigcard", "o/badcard", "o/exactcard"}) hub.set_info(repo, information);
  hub.set_card("o/bigcard", std::string(HUB_CARD_LIMIT + 1, 'x'));
  // The trailing byte is not valid UTF-8 on its own.
  hub.set_card("o/badcard", "caf\xE9");
  hub.set_card("o/exactcard", std::string(HUB_CARD_LIMIT, 'y'));
  for (const char* repo : {"o/nocard", "o/bigcard", "o/badcard"}) {
    Reply reply = call("hub_info", {{"repo", repo}});
    ASSERT_TRUE(reply.ok) << repo << reply.payload;
    EXPECT_EQ(reply.json()["readme"], "") << repo;
    EXPECT_EQ(reply.json()["downloads"], 7) << repo;
    EXPECT_EQ(reply.json()["license"], "apache-2.0") << repo;
  }
  // A card of exactly the limit size is kept whole, so the limit is inclusive.
  EXPECT_EQ(call("hub_info", {{"repo", "o/exactcard"}}).json()["readme"].get<std::string>().size(), HUB_CARD_LIMIT);

  // Failures of the information request itself do fail the command, unlike card failures.
  hub.script("/api/models/o/text", HubAnswer{.body = "nope"});
  EXPECT_TRUE(call("hub_info", {{"repo", "o/text"}}).payload.starts_with("E_NET|"));
  EXPECT_EQ(call("hub_info", {{"repo", "o/unknown"}}).payload, "E_NET|HTTP status 404");
  EXPECT_EQ(call("hub_info", {{"repo", "o/.."}}).payload, "E_NOT_FOUND");
}

// --- search ---

Json repo(const std::string& id, std::uint64_t downloads = 1000, std::uint64_t likes = 0) {
  // A minimal search result. The defaults of 1000 downloads and 0 likes keep it in the results in
  // the tests that use them.
  return Json{{"id", id}, {"downloads", downloads}, {"likes", likes}, {"lastModified", "L"}, {"createdAt", "C"}};
}

// Builds one search page. When a cursor is given, it adds a rel="next" Link header pointing at the
// fake origin, which is where the client reads the next cursor from.
HubAnswer page(Json repos, std::optional<std::string> cursor, const FakeHub& hub) {
  HubAnswer answer{.body = to_compact(repos)};
  if (cursor)
    answer.headers.emplace("Link", "<" + hub.origin() + "/api/models?filter=gguf&cursor=" + *cursor +
                                       "&limit=500>; rel=\"next\"");
  return answer;
}

// The cursor is taken from the quoted rel="next" link only; an unquoted rel is ignored. Parameters
// after '&' are cut off, and the value is kept undecoded ("%3D=x"). An empty cursor or a non-ASCII
// byte gives no cursor. Tab whitespace before rel is accepted.
TEST(HubSearch, NextCursorFromTheLinkHeader) {
  struct Case {
    std::optional<std::string> link;
    std::optional<std::string> cursor;
  } cases[] = {
      {"<https://h/api/models?cursor=abc>; rel=\"next\"", "abc"},
      {"<https://h/api/models?cursor=abc&x=1>; rel=\"next\"", "abc"},
      {"<https://h/api/models?x=1>; rel=\"next\"", std::nullopt},
      {"<https://h/a?cursor=p>; rel=\"prev\", <https://h/a?cursor=n>; rel=\"next\"", "n"},
      {"<https://h/a?cursor=>; rel=\"next\"", std::nullopt},
      {"<https://h/a?cursor=%3D=x>; rel=\"next\"", "%3D=x"},
      {"<https://h/a?cursor=\xC3\xA9>; rel=\"next\"", std::nullopt},
      {"<https://h/a?cursor=abc>; rel=next", std::nullopt},
      {"<https://h/a?cursor=abc>;\trel=\"next\"", "abc"},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(next_cursor(c.link ? std::optional<std::string_view>(*c.link) : std::nullopt), c.cursor)
        << c.link.value_or("(none)");
}

// Query and task are trimmed, and the query is percent-encoded. Only the exact sort names
// trendingScore, likes and createdAt are kept; anything else, including "Likes", empty or null,
// falls back to downloads. createdAt asks for 500 results instead of 40. A cursor is appended
// verbatim.
TEST_F(HubFixture, SearchAddressesSortAndCursor) {
  struct Case {
    Json args;
    std::string target;
  } cases[] = {
      {{{"query", "  a b "}, {"task", " text-generation "}},
       "/api/models?filter=gguf&pipeline_tag=text-generation&search=a%20b&sort=downloads&direction=-1&limit=40"},
      {{{"query", "\xD0\xBC\xD0\xB8\xD1\x80"}, {"task", ""}, {"sort", "trendingScore"}},
       "/api/models?filter=gguf&pipeline_tag=&search=%D0%BC%D0%B8%D1%80&sort=trendingScore&direction=-1&limit=40"},
      {{{"query", ""}, {"task", ""}, {"sort", "likes"}, {"cursor", "a%2F=&b"}},
       "/api/models?filter=gguf&pipeline_tag=&search=&sort=likes&direction=-1&limit=40&cursor=a%2F=&b"},
      {{{"query", ""}, {"task", ""}, {"sort", "Likes"}}, "/api/models?filter=gguf&pipeline_tag=&search=&sort=downloads&direction=-1&limit=40"},
      {{{"query", ""}, {"task", ""}, {"sort", "trending"}}, "/api/models?filter=gguf&pipeline_tag=&search=&sort=downloads&direction=-1&limit=40"},
      {{{"query", ""}, {"task", ""}, {"sort", ""}}, "/api/models?filter=gguf&pipeline_tag=&search=&sort=downloads&direction=-1&limit=40"},
      {{{"query", ""}, {"task", ""}, {"sort", nullptr}}, "/api/models?filter=gguf&pipeline_tag=&search=&sort=downloads&direction=-1&limit=40"},
      {{{"query", ""}, {"task", ""}, {"sort", "createdAt"}}, "/api/models?filter=gguf&pipeline_tag=&search=&sort=createdAt&direction=-1&limit=500"},
  };
  for (const auto& c : cases) {
    // Counting before each call lets each case check that it made exactly one new request.
    std::size_t before = hub.log.count();
    Reply reply = call("hub_search", c.args);
    ASSERT_TRUE(reply.ok) << reply.payload;
    EXPECT_EQ(reply.payload, R"({"repos":[],"next":null})");
    auto seen = hub.log.all();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().target, c.target);
  }
}

// Ids containing LoRA or adapter in any case are dropped. Under the default order, low counts are
// kept (c/keep has 499 downloads). A missing lastModified falls back to createdAt for "updated",
// and a non-object entry becomes one with an empty id.
TEST_F(HubFixture, SearchFiltersAndFields) {
  Json repos = Json::array({repo("a/Model-LoRA"), repo("b/ADAPTER-x"), repo("c/keep", 499, 2),
                            Json{{"id", "d/dates"}, {"createdAt", "2024"}}, Json(5)});
  hub.push_search_page(page(repos, "next1", hub));
  Json result = call("hub_search", {{"query", "x"}, {"task", ""}}).json();
  EXPECT_EQ(result["next"], "next1");
  ASSERT_EQ(result["repos"].size(), 3u);
  EXPECT_EQ(result["repos"][0], (Json{{"id", "c/keep"}, {"downloads", 499}, {"likes", 2}, {"updated", "L"}, {"created", "C"}}));
  EXPECT_EQ(result["repos"][1], (Json{{"id", "d/dates"}, {"downloads", 0}, {"likes", 0}, {"updated", "2024"}, {"created", "2024"}}));
  EXPECT_EQ(result["repos"][2]["id"], "");
  EXPECT_EQ(hub.log.count(), 1u);  // only the newest order fetches further pages
}

// Only the twelve first-page repositories with 500 downloads survive the newest-order filter. The
// 488 with 10 downloads and 2 likes are dropped, while all 13 second-page ones (0 downloads, 3
// likes) are kept: 12 + 13 = 25. That is enough, so the third page is never asked for.
TEST_F(HubFixture, NewestOrderFillsFromFurtherPages) {
  Json first = Json::array();
  for (int i = 0; i < 500; ++i) first.push_back(repo("p1/r" + std::to_string(i), i < 12 ? 500 : 10, i < 12 ? 0 : 2));
  Json second = Json::array();
  for (int i = 0; i < 13; ++i) second.push_back(repo("p2/r" + std::to_string(i), 0, 3));
  hub.push_search_page(page(first, "c1", hub));
  hub.push_search_page(page(second, "c2", hub));
  hub.push_search_page(page(Json::array({repo("p3/never")}), std::nullopt, hub));
  Json result = call("hub_search", {{"query", ""}, {"task", ""}, {"sort", "createdAt"}}).json();
  EXPECT_EQ(result["repos"].size(), 25u);
  // "next" is the cursor of the last page fetched, so the caller's next request can resume after
  // it.
  EXPECT_EQ(result["next"], "c2");
  auto seen = hub.log.all();
  ASSERT_EQ(seen.size(), 2u);
  // The second request reuses the newest-order limit of 500 and carries the first page's cursor.
  EXPECT_TRUE(seen[1].target.ends_with("&limit=500&cursor=c1"));
}

// Fifteen results are still too few, but the client stops after three requests and hands back the
// third cursor so the caller can continue.
TEST_F(HubFixture, NewestOrderStopsAfterThreeRequests) {
  for (const char* cursor : {"c1", "c2", "c3"}) {
    Json repos = Json::array();
    for (int i = 0; i < 5; ++i) repos.push_back(repo(std::string(cursor) + "/r" + std::to_string(i)));
    hub.push_search_page(page(repos, std::string(cursor), hub));
  }
  Json result = call("hub_search", {{"query", ""}, {"task", ""}, {"sort", "createdAt"}}).json();
  EXPECT_EQ(result["repos"].size(), 15u);
  EXPECT_EQ(result["next"], "c3");
  EXPECT_EQ(hub.log.count(), 3u);
}

// One result is too few, so a second page is requested. Its failure discards the first page and
// fails the whole search.
TEST_F(HubFixture, AFailedLaterPageFailsTheSearch) {
  hub.push_search_page(page(Json::array({repo("a/one", 0, 0)}), "c1", hub));
  hub.push_search_page(HubAnswer{.status = 500, .body = "down"});
  Reply reply = call("hub_search", {{"query", ""}, {"task", ""}, {"sort", "createdAt"}});
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.payload, "E_NET|HTTP status 500");
}

// The Link header on the redirect is ignored; only the final answer's header counts, and here that
// answer has none.
TEST_F(HubFixture, TheCursorComesFromTheFinalAnswer) {
  HubAnswer redirect{.status = 302, .location = "/final"};
  redirect.headers.emplace("Link", "<x?cursor=fromredirect>; rel=\"next\"");
  hub.script("/api/models", redirect);
  hub.script("/final", HubAnswer{.body = to_compact(Json::array({repo("a/b")}))});
  Json result = call("hub_search", {{"query", ""}, {"task", ""}}).json();
  EXPECT_EQ(result["repos"].size(), 1u);
  EXPECT_EQ(result["next"], nullptr);

  HubAnswer plain{.body = "[]"};
  // Extra link parameters after rel do not stop the cursor from being read.
  plain.headers.emplace("Link", "<x?cursor=abc>; rel=\"next\"; title=\"cafe\"");
  hub.script("/final", plain);
  EXPECT_EQ(call("hub_search", {{"query", ""}, {"task", ""}}).json()["next"], "abc");
  HubAnswer odd{.body = "[]"};
  // A non-ASCII byte anywhere in the header value gives no cursor.
  odd.headers.emplace("Link", "<x?cursor=abc>; rel=\"next\"; title=\"caf\xC3\xA9\"");
  hub.script("/final", odd);
  EXPECT_EQ(call("hub_search", {{"query", ""}, {"task", ""}}).json()["next"], nullptr);
  // A body that is not an array yields no repositories and no cursor, without an error.
  hub.script("/final", HubAnswer{.body = "{\"a\":1}"});  // not an array: nothing, no error
  EXPECT_EQ(call("hub_search", {{"query", ""}, {"task", ""}}).payload, R"({"repos":[],"next":null})");
}

}  // namespace
}  // namespace velmor

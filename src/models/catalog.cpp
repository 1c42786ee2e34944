// The built-in catalogue: the text, its one-time parse and the `catalog` answer.
#include "models/catalog.hpp"

#include <cstdio>
#include <cstdlib>

namespace velmor {
namespace {

// No entry pins a SHA-256 digest: the published digests are not known to this build, and invented ones
// would fail every download. Such files are checked by their exact size.
constexpr std::string_view CATALOG_TEXT = R"json([
 {
  "id": "qwen3.5-0.8b",
  "name": "Qwen3.5 0.8B",
  "publisher": "Alibaba Qwen",
  "params": "0.8B",
  "repo": "unsloth/Qwen3.5-0.8B-GGUF",
  "file": "Qwen3.5-0.8B-Q4_K_M.gguf",
  "size": 532517120,
  "tags": ["chat", "vision", "reasoning", "fast"],
  "license": "apache-2.0",
  "mmproj": {"file": "mmproj-F16.gguf", "size": 204987232}
 },
 {
  "id": "qwen3.5-2b",
  "name": "Qwen3.5 2B",
  "publisher": "Alibaba Qwen",
  "params": "2B",
  "repo": "unsloth/Qwen3.5-2B-GGUF",
  "file": "Qwen3.5-2B-Q4_K_M.gguf",
  "size": 1280835840,
  "tags": ["chat", "vision", "reasoning", "fast"],
  "license": "apache-2.0",
  "mmproj": {"file": "mmproj-F16.gguf", "size": 668227264}
 },
 {
  "id": "qwen3.5-4b",
  "name": "Qwen3.5 4B",
  "publisher": "Alibaba Qwen",
  "params": "4B",
  "repo": "unsloth/Qwen3.5-4B-GGUF",
  "file": "Qwen3.5-4B-Q4_K_M.gguf",
  "size": 2740937888,
  "tags": ["chat", "vision", "reasoning", "recommended"],
  "license": "apache-2.0",
  "mmproj": {"file": "mmproj-F16.gguf", "size": 672423616}
 },
 {
  "id": "qwen3.5-9b",
  "name": "Qwen3.5 9B",
  "publisher": "Alibaba Qwen",
  "params": "9B",
  "repo": "unsloth/Qwen3.5-9B-GGUF",
  "file": "Qwen3.5-9B-Q4_K_M.gguf",
  "size": 5680522464,
  "tags": ["chat", "vision", "reasoning", "code", "recommended"],
  "license": "apache-2.0",
  "mmproj": {"file": "mmproj-F16.gguf", "size": 918166080}
 },
 {
  "id": "gemma-4-e2b",
  "name": "Gemma 4 E2B",
  "publisher": "Google",
  "params": "5B (2B active)",
  "repo": "unsloth/gemma-4-E2B-it-GGUF",
  "file": "gemma-4-E2B-it-Q4_K_M.gguf",
  "size": 3106738272,
  "tags": ["chat", "vision", "fast"],
  "license": "apache-2.0",
  "mmproj": {"file": "mmproj-F16.gguf", "size": 985654080}
 },
 {
  "id": "gemma-4-e4b",
  "name": "Gemma 4 E4B",
  "publisher": "Google",
  "params": "8B (4B active)",
  "repo": "unsloth/gemma-4-E4B-it-GGUF",
  "file": "gemma-4-E4B-it-Q4_K_M.gguf",
  "size": 4977171584,
  "tags": ["chat", "vision", "recommended"],
  "license": "apache-2.0",
  "mmproj": {"file": "mmproj-F16.gguf", "size": 990372672}
 },
 {
  "id": "gemma-4-12b",
  "name": "Gemma 4 12B",
  "publisher": "Google",
  "params": "12B",
  "repo": "unsloth/gemma-4-12b-it-GGUF",
  "file": "gemma-4-12b-it-Q4_K_M.gguf",
  "size": 7121861440,
  "tags": ["chat", "vision", "code"],
  "license": "apache-2.0",
  "mmproj": {"file": "mmproj-F16.gguf", "size": 175115840}
 },
 {
  "id": "hy-mt2-7b",
  "name": "Hunyuan-MT 2 7B",
  "publisher": "Tencent",
  "params": "7B",
  "repo": "tencent/Hy-MT2-7B-GGUF",
  "file": "Hy-MT2-7B-Q4_K_M.gguf",
  "size": 4624648896,
  "tags": ["translate"],
  "license": "apache-2.0"
 },
 {
  "id": "deepseek-r1-8b",
  "name": "DeepSeek-R1 0528 (Qwen3 8B)",
  "publisher": "DeepSeek",
  "params": "8B",
  "repo": "unsloth/DeepSeek-R1-0528-Qwen3-8B-GGUF",
  "file": "DeepSeek-R1-0528-Qwen3-8B-Q4_K_M.gguf",
  "size": 5027785216,
  "tags": ["reasoning", "code"],
  "license": "mit"
 },
 {
  "id": "phi-4-mini",
  "name": "Phi-4 mini",
  "publisher": "Microsoft",
  "params": "3.8B",
  "repo": "unsloth/Phi-4-mini-instruct-GGUF",
  "file": "Phi-4-mini-instruct-Q4_K_M.gguf",
  "size": 2491874272,
  "tags": ["chat", "fast"],
  "license": "mit"
 },
 {
  "id": "smollm3-3b",
  "name": "SmolLM3 3B",
  "publisher": "Hugging Face",
  "params": "3B",
  "repo": "unsloth/SmolLM3-3B-GGUF",
  "file": "SmolLM3-3B-Q4_K_M.gguf",
  "size": 1915306528,
  "tags": ["chat", "reasoning", "fast"],
  "license": "apache-2.0"
 },
 {
  "id": "mistral-small-3.2",
  "name": "Mistral Small 3.2",
  "publisher": "Mistral AI",
  "params": "24B",
  "repo": "unsloth/Mistral-Small-3.2-24B-Instruct-2506-GGUF",
  "file": "Mistral-Small-3.2-24B-Instruct-2506-Q4_K_M.gguf",
  "size": 14333922848,
  "tags": ["chat", "vision", "code"],
  "license": "apache-2.0",
  "mmproj": {"file": "mmproj-F16.gguf", "size": 878053568}
 },
 {
  "id": "gemma-4-26b-a4b",
  "name": "Gemma 4 26B A4B",
  "publisher": "Google",
  "params": "26B MoE (4B active)",
  "repo": "unsloth/gemma-4-26B-A4B-it-GGUF",
  "file": "gemma-4-26B-A4B-it-UD-Q4_K_M.gguf",
  "size": 16947541728,
  "tags": ["chat", "vision", "code", "large"],
  "license": "apache-2.0",
  "mmproj": {"file": "mmproj-F16.gguf", "size": 1193058784}
 },
 {
  "id": "qwen3.8-27b",
  "name": "Qwen3.8 27B",
  "publisher": "Alibaba Qwen",
  "params": "27B",
  "repo": "unsloth/Qwen3.8-27B-GGUF",
  "file": "Qwen3.8-27B-UD-Q4_K_M.gguf",
  "size": 16564259744,
  "tags": ["chat", "vision", "reasoning", "code", "large"],
  "license": "apache-2.0",
  "mmproj": {"file": "mmproj-F16.gguf", "size": 927607488}
 },
 {
  "id": "qwen3.6-35b-a3b",
  "name": "Qwen3.6 35B A3B",
  "publisher": "Alibaba Qwen",
  "params": "35B MoE (3B active)",
  "repo": "unsloth/Qwen3.6-35B-A3B-GGUF",
  "file": "Qwen3.6-35B-A3B-UD-Q4_K_M.gguf",
  "size": 22134528992,
  "tags": ["chat", "vision", "reasoning", "code", "large"],
  "license": "apache-2.0",
  "mmproj": {"file": "mmproj-F16.gguf", "size": 899283680}
 }
])json";

}  // namespace

// The process-wide catalogue holds no entries until the first get(), which every lookup below goes
// through, and it is not changed after that.
CatalogCell CATALOG;

// Builds a fresh vector on each call; only CatalogCell::get keeps one. The text goes through the
// strict parser, so a key given twice in one entry ends the process here instead of one value
// silently winning.
std::vector<CatalogEntry> load_catalog() {
  // Invoked at once, so a parse error and a read error come out through the same unexpected value
  // and share the single report below.
  auto entries = [] () -> std::expected<std::vector<CatalogEntry>, std::string> {
    auto parsed = parse_json(CATALOG_TEXT);
    if (!parsed) return std::unexpected(parsed.error());
    std::vector<CatalogEntry> out;
    // Reads the array as CatalogEntry's describe lays it out, with each mmproj object read as a
    // RemoteFile; an entry that does not fit that layout makes this fail.
    if (auto read = read_value(*parsed, out); !read) return std::unexpected(read.error());
    return out;
  }();
  if (!entries) {
    std::fprintf(stderr, "catalog.json: %s\n", entries.error().c_str());
    // Ends the process with status 101 after printing, for an entry that names id twice,
    // "catalog.json: duplicate field `id`"; no caller ever sees a partial catalogue.
    std::exit(101);
  }
  return std::move(*entries);
}

// Returns a reference into the cell that stays valid as long as CATALOG lives, so every caller
// shares one vector instead of getting a copy.
const std::vector<CatalogEntry>& CatalogCell::get() {
  // Threads that arrive while the first parse runs block until it finishes, then all see the same
  // entries_. Under std::call_once, an exception thrown out of load_catalog leaves the flag unset,
  // so a later get() parses again.
  std::call_once(once_, [this] { entries_ = load_catalog(); });
  return entries_;
}

// Linear search in catalogue order, cheap for fifteen entries; a repeated id would resolve to the
// first match. The pointer points into CATALOG's vector, and null means no entry has that id.
const CatalogEntry* find_catalog_entry(std::string_view id) {
  for (const auto& entry : CATALOG.get())
    if (entry.id == id) return &entry;
  return nullptr;
}

// Rebuilds the JSON from the parsed entries on every call instead of returning the text. Json
// keeps insertion order, so each entry's keys follow describe's order rather than the text's
// layout.
Json catalog_json() { return to_json_value(CATALOG.get()); }

}  // namespace velmor

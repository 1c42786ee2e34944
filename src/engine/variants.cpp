// Variants, the release table, the recorded choice, engine_info and the engine download job.
#include "engine/variants.hpp"

#include <sys/stat.h>


#include "download/downloads.hpp"
#include "base/folders.hpp"
#include "base/test_overrides.hpp"

namespace velmor {

namespace {

// llama.cpp publishes Linux builds for CPU and Vulkan only. Their sizes and SHA-256 digests are not carried
// here: they come from the release API when the archive is downloaded.
std::vector<EngineArchive> linux_release_table(std::string_view variant) {
  // The archive name carries the pinned build. A row with size 0 and no digest is unpinned, so
  // take_published_digests must fill it in before anything is downloaded.
  std::string build(ENGINE_BUILD);
  if (variant == "vulkan") return {{"llama-" + build + "-bin-ubuntu-vulkan-x64.tar.gz", std::nullopt, 0}};
  if (variant == "cpu") return {{"llama-" + build + "-bin-ubuntu-x64.tar.gz", std::nullopt, 0}};
  // "cuda" and any other name get no rows, and engine_download then refuses them with
  // "E_ENGINE_UNPINNED".
  return {};
}

// VELMOR_TEST_ENGINE_ARCHIVES: {"<variant>": [{"name":..,"sha256":..,"size":..}, ...], ...} replaces the table.
std::optional<std::vector<EngineArchive>> test_release_table(std::string_view variant) {
  auto text = test_overrides().engine_archives;
  // With no override set, nothing is answered, so engine_archives falls back to the built-in
  // table.
  if (!text) return std::nullopt;
  auto table = parse_json(*text);
  // An override that does not parse, or is not an object, counts as absent rather than as an empty
  // table.
  if (!table || !table->is_object()) return std::nullopt;
  std::vector<EngineArchive> rows;
  auto it = table->find(std::string(variant));
  // Once the override parses, a variant missing from it gets no archives instead of the built-in
  // rows.
  if (it == table->end() || !it->is_array()) return rows;
  for (const Json& row : *it) {
    EngineArchive a;
    // A row without a name or size gets "" or 0. No row is rejected here.
    a.name = row.value("name", "");
    // A missing or non-string digest leaves the row unpinned, so it is asked from the release API
    // like a built-in row.
    if (row.contains("sha256") && row["sha256"].is_string()) a.sha256 = row["sha256"].get<std::string>();
    a.size = row.value("size", std::uint64_t{0});
    rows.push_back(std::move(a));
  }
  return rows;
}

bool file_exists(const fs::path& path) {
  struct stat st {};
  // stat follows links, unlike entry_exists in install.cpp, so a dangling llama-server link does
  // not make a variant installed.
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::vector<EngineArchive> engine_archives(std::string_view variant) {
  // Any parsed override wins, even one that is empty for this variant.
  if (auto rows = test_release_table(variant)) return *rows;
  return linux_release_table(variant);
}

std::string release_base() {
  if (auto base = test_overrides().release_base) return *base;
  return "https://github.com/ggml-org/llama.cpp/releases/download";
}

bool is_safe_variant(std::string_view variant) {
  // A leading "." also keeps the staging, aside and download folders from ever counting as variants.
  if (variant.empty() || variant.front() == '.') return false;
  // Together with the leading-dot check, this also refuses "." and "..". Backslash and NUL are
  // refused so a name stays one component on any reading.
  for (char c : variant)
    if (c == '/' || c == '\\' || c == '\0') return false;
  return true;
}

fs::path engine_root() { return data_dir() / "engine"; }

std::expected<fs::path, std::string> engine_dir(std::string_view variant) {
  if (!is_safe_variant(variant)) return std::unexpected("E_ENGINE_VARIANT");
  return engine_root() / std::string(variant);
}

fs::path engine_config_path() { return engine_root() / "engine.json"; }

std::optional<EngineConfig> read_engine_config(const fs::path& path) {
  // A failed read, bad JSON or a record that does not fit all answer nothing, which callers treat
  // as no recorded choice.
  auto text = read_file(path, SMALL_FILE_CAP);
  if (!text) return std::nullopt;
  auto json = parse_json(*text);
  if (!json) return std::nullopt;
  auto config = read_record<EngineConfig>(*json);
  if (!config) return std::nullopt;
  // A choice that is not a plain folder name reads as no choice.
  if (!is_safe_variant(config->active)) config->active.clear();
  return *config;
}

std::optional<std::string> engine_build(std::string_view variant) {
  auto dir = engine_dir(variant);
  // The program file alone decides whether a variant is installed. The manifest only supplies the
  // build name.
  if (!dir || !file_exists(*dir / ENGINE_PROGRAM)) return std::nullopt;
  auto text = read_file(*dir / "korvo-engine.json", SMALL_FILE_CAP);
  // A folder with the program but no usable manifest still counts as installed, answered as
  // "custom".
  if (!text) return "custom";
  auto json = parse_json(*text);
  if (!json) return "custom";
  auto marker = read_record<Marker>(*json);
  if (!marker) return "custom";
  return marker->build;
}

std::optional<std::string> active_engine() {
  auto config = read_engine_config(engine_config_path());
  // The record is honoured only while its variant is installed. For example, with vulkan and cpu
  // installed and no record, "vulkan" is answered because it comes first in ENGINE_VARIANTS.
  if (config && !config->active.empty() && engine_build(config->active)) return config->active;
  for (std::string_view v : ENGINE_VARIANTS)
    if (engine_build(v)) return std::string(v);
  return std::nullopt;
}

std::expected<void, std::string> engine_set_active(std::string_view variant) {
  if (!is_safe_variant(variant)) return std::unexpected("E_ENGINE_VARIANT");
  // engine.json is only ever written with a variant that is installed at that moment.
  if (!engine_build(variant)) return std::unexpected("E_ENGINE_MISSING");
  return write_atomic(engine_config_path(), to_json_value(EngineConfig{std::string(variant)}));
}

Json engine_info_json() {
  Json variants = Json::array();
  for (std::string_view v : ENGINE_VARIANTS) {
    auto build = engine_build(v);
    std::uint64_t size = 0;
    // Built-in rows carry size 0 until the release API is asked, so their total here is 0.
    for (const auto& a : engine_archives(v)) size += a.size;
    Json row = Json::object();
    row["id"] = v;
    row["size"] = size;
    row["installed"] = build.has_value();
    row["build"] = build ? Json(*build) : Json(nullptr);
    variants.push_back(std::move(row));
  }
  auto active = active_engine();
  Json info = Json::object();
  info["build"] = ENGINE_BUILD;
  info["active"] = active ? Json(*active) : Json(nullptr);
  info["variants"] = std::move(variants);
  return info;
}

std::expected<std::string, std::string> engine_download(std::string_view variant) {
  bool known = false;
  // Only the listed variants can be downloaded. This is stricter than the safe-name check in
  // engine_dir.
  for (std::string_view v : ENGINE_VARIANTS) known = known || v == variant;
  if (!known) return std::unexpected("E_ENGINE_VARIANT");
  auto archives = engine_archives(variant);
  // Engine code is never run unchecked: every archive is downloaded with a digest or not at all.
  if (archives.empty()) return std::unexpected("E_ENGINE_UNPINNED");
  // This can block on one request. It fails before any job is queued, and after it every row
  // carries a size and digest.
  if (auto published = take_published_digests(archives); !published) return std::unexpected(published.error());

  fs::path download_folder = engine_root() / ".download";
  std::vector<FileSpec> files;
  EngineFinish value{std::string(variant), std::string(ENGINE_BUILD), {}};
  for (const auto& a : archives) {
    FileSpec f;
    f.url = release_base() + "/" + std::string(ENGINE_BUILD) + "/" + a.name;
    f.dest = (download_folder / a.name).string();
    f.size = a.size;
    f.sha256 = a.sha256;
    // The finish value lists the same local paths in archive order, so the finish step installs
    // exactly these files.
    value.archives.push_back(f.dest);
    files.push_back(std::move(f));
  }
  Json finish = to_json_value(value);
  finish["type"] = ENGINE_FINISH_KIND;
  std::string label = "llama.cpp " + std::string(ENGINE_BUILD) + " (" + std::string(variant) + ")";
  return start_download("engine", std::string(variant), label, std::move(files), sorted_keys(finish));
}

}  // namespace velmor

// The model-hub client: addresses, the shared request steps, repository files, model information and
// search. Every command tests `OFFLINE` once at its start and makes a new client for each request.
//
// Lock rules: `ARCH_SUPPORT` has its own lock, held only for a look-up or a store (never while engine
// files are read); no other lock is taken here.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http.hpp"
#include "base/json.hpp"
#include "base/record.hpp"
#include "models/catalog.hpp"

namespace velmor {

inline constexpr std::string_view HUB_ORIGIN = "https://huggingface.co";
inline constexpr std::size_t HUB_JSON_LIMIT = 10485760;  // bytes of a JSON answer
inline constexpr std::size_t HUB_CARD_LIMIT = 400000;    // bytes of a model card

// HUB_ORIGIN; test builds honour VELMOR_TEST_HUB_ORIGIN (a loopback fake).
std::string hub_origin();

// Every byte outside A-Z a-z 0-9 - . _ ~ as %XX.
inline std::string percent_encode(std::string_view text) { return url_encode(text); }

// "owner/name", each part of [A-Za-z0-9._-] and neither "." nor "..": the only form that may enter an
// address or a folder name.
bool is_valid_repo(std::string_view repo);

std::string hub_file_url(std::string_view repo, std::string_view path);

// The shared request steps: a new agent, GET, the body read as JSON within `HUB_JSON_LIMIT`.
// Errors: "E_NET|<client text>".
std::expected<HttpResponse, std::string> hub_get(const std::string& url, std::size_t limit = HUB_JSON_LIMIT);
std::expected<Json, std::string> hub_get_json(const std::string& url, HttpResponse* response = nullptr);

// One downloadable model of a repository: one GGUF file, or every part of a split model.
struct HubFile {
  static constexpr const char* record_name = "HubFile";
  std::string file;
  std::vector<RemoteFile> parts;
  std::uint64_t size = 0;
  std::string quant;
  bool projector = false;
};

template <class V> void describe(HubFile& r, V& v) {
  v("file", r.file, Req);
  v("parts", r.parts, Req);
  v("size", r.size, Req);
  v("quant", r.quant, Req);
  v("projector", r.projector, Req);
}

// What follows a repository path's last slash: the file's name.
std::string_view last_segment(std::string_view path);

// The quantisation label found in a repository path (first match in table order), or "".
std::string quant_label(std::string_view path);

// The files of a repository tree answer, grouped and ordered. A file whose LFS object id is not a SHA-256
// digest is left out, and so is a split model with such a part.
std::vector<HubFile> hub_files_from_tree(const Json& tree);

// The recursive tree listing of the repository's main branch, as the hub answers it.
// Errors: "E_OFFLINE", "E_NOT_FOUND" (a repository name that is not owner/name), "E_NET|...".
std::expected<Json, std::string> hub_tree(std::string_view repo);
// The file at exactly `path` in a tree listing, with the size and digest the listing gives; nothing when
// the listing has no file there, or one whose LFS object id is not a digest.
std::optional<RemoteFile> tree_file(const Json& tree, std::string_view path);

// Errors: as `hub_tree`.
std::expected<std::vector<HubFile>, std::string> list_hub_files(std::string_view repo);

struct HubInfo {
  static constexpr const char* record_name = "HubInfo";
  std::optional<std::string> task;
  std::uint64_t params = 0;
  std::string arch;
  std::uint64_t ctx = 0;
  std::optional<std::string> license;
  std::vector<std::string> languages;
  std::uint64_t downloads = 0;
  std::uint64_t likes = 0;
  std::string updated;
  bool gated = false;
  std::string readme;
  std::optional<bool> supported;
};

template <class V> void describe(HubInfo& r, V& v) {
  v("task", r.task, Req);
  v("params", r.params, Req);
  v("arch", r.arch, Req);
  v("ctx", r.ctx, Req);
  v("license", r.license, Req);
  v("languages", r.languages, Req);
  v("downloads", r.downloads, Req);
  v("likes", r.likes, Req);
  v("updated", r.updated, Req);
  v("gated", r.gated, Req);
  v("readme", r.readme, Req);
  v("supported", r.supported, Req);
}

// (engine variant, architecture) -> whether the engine's files name the architecture. Never cleared.
class ArchSupportCell {
 public:
  std::optional<bool> find(const std::string& variant, const std::string& arch) const;
  void store(const std::string& variant, const std::string& arch, bool supported);

 private:
  mutable std::mutex lock_;
  std::map<std::pair<std::string, std::string>, bool> known_;
};
extern ArchSupportCell ARCH_SUPPORT;

// The fields of a model-information answer (fallbacks for anything missing or of another kind).
HubInfo hub_info_from_json(const Json& info);
// The model card without its leading metadata block.
std::string clean_model_card(std::string_view text);
// True when `arch` stands in `bytes` as a zero-terminated name that does not end a longer name.
bool bytes_name_arch(std::string_view bytes, std::string_view arch);
// Whether the active engine knows the architecture; nothing when that cannot be told.
std::optional<bool> engine_supports(std::string_view arch);

// Errors: "E_OFFLINE", "E_NOT_FOUND" (a repository name that is not owner/name), "E_NET|...".
std::expected<HubInfo, std::string> hub_info(std::string_view repo);

struct HubRepo {
  static constexpr const char* record_name = "HubRepo";
  std::string id;
  std::uint64_t downloads = 0;
  std::uint64_t likes = 0;
  std::string updated;
  std::string created;
};

template <class V> void describe(HubRepo& r, V& v) {
  v("id", r.id, Req);
  v("downloads", r.downloads, Req);
  v("likes", r.likes, Req);
  v("updated", r.updated, Req);
  v("created", r.created, Req);
}

struct HubSearchResult {
  static constexpr const char* record_name = "HubSearchResult";
  std::vector<HubRepo> repos;
  std::optional<std::string> next;
};

template <class V> void describe(HubSearchResult& r, V& v) {
  v("repos", r.repos, Req);
  v("next", r.next, Req);
}

// The cursor of the next page from a "link" header value, or nothing.
std::optional<std::string> next_cursor(std::optional<std::string_view> link);

// Errors: "E_OFFLINE", "E_NET|...".
std::expected<HubSearchResult, std::string> hub_search(std::string_view query, std::string_view task,
                                                       const std::optional<std::string>& sort,
                                                       const std::optional<std::string>& cursor);

// Unicode case mappings (root locale) of UTF-8 text.
std::string unicode_lower(std::string_view text);
std::string unicode_upper(std::string_view text);
// A JSON value that is a non-negative integer (no fraction, no exponent).
std::optional<std::uint64_t> json_count(const Json* value);
// The member `key` of `object` when `object` is a JSON object and has it.
const Json* json_member(const Json* object, std::string_view key);

}  // namespace velmor

// The hub client's shared parts: origin, addresses, requests, and the files of a repository.
#include "models/hub.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

#include "base/saturating.hpp"
#include "base/settings.hpp"
#include "base/test_overrides.hpp"
#include "download/sha256.hpp"
#include "models/local_models.hpp"

namespace velmor {
namespace {

// Order matters because quant_label takes the first label found as a substring. Longer labels sit
// before their shorter stems, so "BF16" wins over "F16", "Q2_K_L" over "Q2_K" and "Q6_K_XL" over
// "Q6_K".
constexpr std::array<std::string_view, 38> QUANT_LABELS{
    "IQ1_S",  "IQ1_M",  "IQ2_XXS", "IQ2_XS",  "IQ2_S",   "IQ2_M",   "IQ3_XXS", "IQ3_XS",  "IQ3_S",  "IQ3_M",
    "IQ4_XS", "IQ4_NL", "Q2_K_L",  "Q2_K",    "Q3_K_S",  "Q3_K_M",  "Q3_K_L",  "Q3_K_XL", "Q4_K_S", "Q4_K_M",
    "Q4_K_L", "Q4_K_XL", "Q4_0",   "Q4_1",    "Q5_K_S",  "Q5_K_M",  "Q5_K_L",  "Q5_K_XL", "Q5_0",   "Q5_1",
    "Q6_K_XL", "Q6_K",  "Q8_K_XL", "Q8_0",    "MXFP4",   "BF16",    "F16",     "F32",
};

// Rejects "", "." and "..", and any byte outside ASCII letters, digits, '.', '_' and '-'. A '/'
// therefore can never appear inside one part.
bool is_repo_part(std::string_view part) {
  if (part.empty() || part == "." || part == "..") return false;
  return std::all_of(part.begin(), part.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

// One element of a tree listing as a file: the LFS size, else the element's own, else 0; the LFS object id as
// its digest, 64 hex digits bare or after "sha256:" (kept bare). Without an object id (none, null or empty)
// the file is listed without a digest and keeps only its size check. Nothing when the object id is anything
// else: taken for "no digest" it would let through unchecked a file that the hub meant to be checked.
std::optional<RemoteFile> listed_file(const Json& element, std::string path) {
  // json_member returns null for a missing or non-object input, so an element without "lfs" makes
  // every lfs lookup below come back empty.
  const Json* lfs = json_member(&element, "lfs");
  RemoteFile file;
  // A negative, fractional or non-numeric size counts as missing and falls through to the next
  // source.
  file.size = json_count(json_member(lfs, "size")).value_or(json_count(json_member(&element, "size")).value_or(0));
  const Json* oid = json_member(lfs, "oid");
  // A null object id is treated like an absent one; any other non-string kind rejects the whole
  // file.
  if (oid && !oid->is_null()) {
    if (!oid->is_string()) return std::nullopt;
    std::string_view digest = oid->get_ref<const std::string&>();
    if (!digest.empty()) {
      // "sha256:" is 7 characters; the stored digest is always the bare form.
      if (digest.starts_with("sha256:")) digest.remove_prefix(7);
      if (!is_sha256_hex(digest)) return std::nullopt;
      file.sha256 = std::string(digest);
    }
  }
  // The path is moved in only after every check has passed, so a rejected element costs no copy.
  file.file = std::move(path);
  return file;
}

}  // namespace

// "a/b/c.gguf" gives "c.gguf"; a path without a slash is returned whole, and a trailing slash
// gives "".
std::string_view last_segment(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A test override, when set, replaces the public origin.
std::string hub_origin() {
  if (auto origin = test_overrides().hub_origin) return *origin;
  return std::string(HUB_ORIGIN);
}

// Splits at the first slash only. In "a/b/c" the second part "b/c" contains '/', which
// is_repo_part rejects.
bool is_valid_repo(std::string_view repo) {
  auto slash = repo.find('/');
  if (slash == std::string_view::npos) return false;
  return is_repo_part(repo.substr(0, slash)) && is_repo_part(repo.substr(slash + 1));
}

// Each slash-separated segment is encoded on its own so the slashes stay as path separators. For
// example "sub dir/x.gguf" becomes "sub%20dir/x.gguf". When no slash is found, substr with npos
// takes the rest of the path.
std::string hub_file_url(std::string_view repo, std::string_view path) {
  std::string encoded;
  std::size_t start = 0;
  for (;;) {
    auto slash = path.find('/', start);
    encoded += percent_encode(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    encoded += '/';
    start = slash + 1;
  }
  return hub_origin() + "/" + std::string(repo) + "/resolve/main/" + encoded + "?download=true";
}

// Each call builds a new agent; client failures come back as "E_NET|" followed by the client's
// text.
std::expected<HttpResponse, std::string> hub_get(const std::string& url, std::size_t limit) {
  HttpRequest request;
  request.url = url;
  request.body_limit = limit;
  auto response = http_request(new_agent(), request);
  if (!response) return std::unexpected("E_NET|" + response.error());
  return std::move(*response);
}

// A body that is not JSON is also reported as "E_NET|…". `response_out` is written only when both
// the request and the parse succeed.
std::expected<Json, std::string> hub_get_json(const std::string& url, HttpResponse* response_out) {
  auto response = hub_get(url);
  if (!response) return std::unexpected(response.error());
  auto parsed = parse_json(response->body);
  if (!parsed) return std::unexpected("E_NET|" + parsed.error());
  if (response_out) *response_out = std::move(*response);
  return std::move(*parsed);
}

std::string unicode_lower(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::string unicode_upper(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toUpper(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// Null-tolerant, so lookups can be chained, as in json_member(json_member(x, "a"), "b").
const Json* json_member(const Json* object, std::string_view key) {
  if (!object || !object->is_object()) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}

// Accepts unsigned values and signed values that are zero or above. Floats, negatives, strings and
// null all give nothing.
std::optional<std::uint64_t> json_count(const Json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  return std::nullopt;
}

// Matching is case-insensitive because the path is uppercased before the search. Example:
// "model-q4_k_m.gguf" gives "Q4_K_M".
std::string quant_label(std::string_view path) {
  std::string upper = unicode_upper(path);
  for (auto label : QUANT_LABELS)
    if (upper.find(label) != std::string::npos) return std::string(label);
  return {};
}

std::vector<HubFile> hub_files_from_tree(const Json& tree) {
  // Anything but an array yields an empty list.
  if (!tree.is_array()) return {};
  std::vector<std::vector<RemoteFile>> groups;  // singles first, in listing order
  std::vector<std::vector<RemoteFile>> split_groups;
  std::unordered_map<std::string, std::size_t> split_index;
  std::unordered_set<std::size_t> unusable_splits;
  for (const auto& element : tree) {
    const Json* path_value = json_member(&element, "path");
    // A missing or non-string path becomes "", which then fails the ".gguf" test below.
    std::string path = path_value && path_value->is_string() ? path_value->get<std::string>() : std::string();
    const Json* type = json_member(&element, "type");
    if (!type || !type->is_string() || type->get_ref<const std::string&>() != "file") continue;
    std::string lower = unicode_lower(path);
    if (!lower.ends_with(".gguf")) continue;
    std::string_view lower_name = last_segment(lower);
    // Names starting "mtp-" or containing "lora" or "adapter" are skipped.
    if (lower_name.starts_with("mtp-") || lower_name.find("lora") != std::string_view::npos ||
        lower_name.find("adapter") != std::string_view::npos)
      continue;
    std::optional<RemoteFile> part = listed_file(element, path);
    // Parts are grouped by their path with the last SPLIT_TAIL characters removed, so parts that
    // differ only in that tail share one group.
    if (split_suffix(last_segment(path))) {
      std::string key = path.substr(0, path.size() - SPLIT_TAIL);
      // A group is opened even when this part is unusable, so later parts of the same model join
      // the spoiled group instead of forming a clean one.
      auto [it, fresh] = split_index.try_emplace(key, split_groups.size());
      if (fresh) split_groups.emplace_back();
      if (part) split_groups[it->second].push_back(std::move(*part));
      else unusable_splits.insert(it->second);  // one part that cannot be checked spoils the model
    } else if (part) {
      groups.push_back({std::move(*part)});
    }
  }
  // Split groups are appended after all singles, in the order their first part was seen, and
  // spoiled groups are skipped.
  for (std::size_t i = 0; i < split_groups.size(); ++i)
    if (!unusable_splits.contains(i)) groups.push_back(std::move(split_groups[i]));

  std::vector<HubFile> files;
  files.reserve(groups.size());
  for (auto& parts : groups) {
    // Sorting by name (byte order) puts the lowest-named part first; that part's name becomes the
    // entry's file and supplies its quant label.
    std::stable_sort(parts.begin(), parts.end(),
                     [](const RemoteFile& a, const RemoteFile& b) { return a.file < b.file; });
    HubFile entry;
    entry.file = parts.front().file;
    // The saturating sum keeps an oversized listed size from wrapping the total.
    for (const auto& part : parts) entry.size = saturating_add(entry.size, part.size);
    entry.quant = quant_label(entry.file);
    std::string lower_name = unicode_lower(last_segment(entry.file));
    entry.projector = lower_name.starts_with("mmproj") || lower_name.find("-mmproj") != std::string::npos;
    entry.parts = std::move(parts);
    files.push_back(std::move(entry));
  }
  // Models come before projectors, and within each kind smaller sizes come first. The sort is
  // stable, so ties keep their earlier order. Example: sizes 5 and 3 plus a projector of 1 are
  // ordered 3, 5, projector.
  std::stable_sort(files.begin(), files.end(), [](const HubFile& a, const HubFile& b) {
    if (a.projector != b.projector) return !a.projector;
    return a.size < b.size;
  });
  return files;
}

// A matching path that is not a "file" (for example a directory) is skipped and the search goes
// on. The first matching file is returned as it is, even when its digest is rejected.
std::optional<RemoteFile> tree_file(const Json& tree, std::string_view path) {
  if (!tree.is_array()) return std::nullopt;
  for (const auto& element : tree) {
    const Json* listed_path = json_member(&element, "path");
    const Json* type = json_member(&element, "type");
    if (!listed_path || !listed_path->is_string() || listed_path->get_ref<const std::string&>() != path) continue;
    if (type && type->is_string() && type->get_ref<const std::string&>() == "file")
      return listed_file(element, std::string(path));
  }
  return std::nullopt;
}

std::expected<Json, std::string> hub_tree(std::string_view repo) {
  // The offline check comes before repository validation, so offline mode reports E_OFFLINE even
  // for an invalid name.
  if (OFFLINE.load()) return std::unexpected("E_OFFLINE");
  if (!is_valid_repo(repo)) return std::unexpected("E_NOT_FOUND");
  return hub_get_json(hub_origin() + "/api/models/" + std::string(repo) + "/tree/main?recursive=true");
}

// Errors from hub_tree are passed through unchanged.
std::expected<std::vector<HubFile>, std::string> list_hub_files(std::string_view repo) {
  auto tree = hub_tree(repo);
  if (!tree) return std::unexpected(tree.error());
  return hub_files_from_tree(*tree);
}

}  // namespace velmor

// `hub_info`: a repository's information, its cleaned model card and whether the active engine knows
// the model's architecture.
#include <cstring>

#include "engine/variants.hpp"
#include "base/folders.hpp"
#include "base/settings.hpp"
#include "models/hub.hpp"

namespace velmor {

// One process-wide cache; every look-up and store takes its lock.
ArchSupportCell ARCH_SUPPORT;

// Nothing means the pair was never checked, which is different from a stored false.
std::optional<bool> ArchSupportCell::find(const std::string& variant, const std::string& arch) const {
  std::lock_guard guard(lock_);
  auto it = known_.find(std::pair{variant, arch});
  if (it == known_.end()) return std::nullopt;
  return it->second;
}

// Storing again for the same pair replaces the earlier answer.
void ArchSupportCell::store(const std::string& variant, const std::string& arch, bool supported) {
  std::lock_guard guard(lock_);
  known_[std::pair{variant, arch}] = supported;
}

namespace {

// The engine's program and library are searched whole; a release's largest library is far below this.
constexpr std::size_t ENGINE_FILE_CAP = std::size_t{1} << 30;

std::optional<std::string> json_text(const Json* value) {
  if (value && value->is_string()) return value->get<std::string>();
  return std::nullopt;
}

bool is_name_byte(unsigned char c) {
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// True only when lossy_utf8 leaves the text unchanged.
bool valid_utf8_text(std::string_view text) { return lossy_utf8(text) == text; }

}  // namespace

// Task comes from the top-level "pipeline_tag", else from the card. A license of "other" is
// replaced by "license_name", which may be absent.
HubInfo hub_info_from_json(const Json& info) {
  HubInfo out;
  const Json* card = json_member(&info, "cardData");
  const Json* gguf = json_member(&info, "gguf");
  out.task = json_text(json_member(&info, "pipeline_tag"));
  if (!out.task) out.task = json_text(json_member(card, "pipeline_tag"));
  out.params = json_count(json_member(gguf, "total")).value_or(0);
  out.arch = json_text(json_member(gguf, "architecture")).value_or("");
  out.ctx = json_count(json_member(gguf, "context_length")).value_or(0);
  auto license = json_text(json_member(card, "license"));
  out.license = license && *license != "other" ? license : json_text(json_member(card, "license_name"));
  // The language may be a single string or an array; non-string items in the array are skipped.
  if (const Json* language = json_member(card, "language")) {
    if (language->is_string()) out.languages.push_back(language->get<std::string>());
    else if (language->is_array())
      for (const auto& item : *language)
        if (item.is_string()) out.languages.push_back(item.get<std::string>());
  }
  out.downloads = json_count(json_member(&info, "downloads")).value_or(0);
  out.likes = json_count(json_member(&info, "likes")).value_or(0);
  out.updated = json_text(json_member(&info, "lastModified")).value_or("");
  const Json* gated = json_member(&info, "gated");
  // A boolean is taken as it is; any other non-null value (a string, for example) counts as gated.
  out.gated = gated && (gated->is_boolean() ? gated->get<bool>() : !gated->is_null());
  return out;
}

// Any number of leading BOMs are stripped. Example: "---\nlicense: x\n---\n# T" finds "\n---" at
// 14, drops 18 bytes, strips "\n" and leaves "# T". An unclosed block returns the whole text.
std::string clean_model_card(std::string_view text) {
  constexpr std::string_view BOM = "\xEF\xBB\xBF";
  while (text.starts_with(BOM)) text.remove_prefix(BOM.size());
  if (!text.starts_with("---")) return std::string(text);
  auto close = text.find("\n---", 3);
  if (close == std::string_view::npos) return std::string(text);
  text.remove_prefix(close + 4);
  while (!text.empty() && (text.front() == '\r' || text.front() == '-' || text.front() == '\n')) text.remove_prefix(1);
  return std::string(text);
}

// Searching from index 1 guarantees that bytes[p-1] exists. "llama" matches in "\0llama\0". It
// does not match in "code_llama\0", where '_' comes before it, or in "llama2\0", where no '\0'
// follows.
bool bytes_name_arch(std::string_view bytes, std::string_view arch) {
  if (arch.empty()) return false;
  for (std::size_t p = bytes.find(arch, 1); p != std::string_view::npos; p = bytes.find(arch, p + 1)) {
    std::size_t after = p + arch.size();
    if (after < bytes.size() && bytes[after] == '\0' && !is_name_byte(static_cast<unsigned char>(bytes[p - 1])))
      return true;
  }
  return false;
}

// The cache key is the trimmed architecture together with the active variant.
std::optional<bool> engine_supports(std::string_view arch_text) {
  std::string arch = trim_unicode(arch_text);
  if (arch.empty()) return std::nullopt;
  auto variant = active_engine();
  if (!variant) return std::nullopt;
  if (auto known = ARCH_SUPPORT.find(*variant, arch)) return known;
  auto dir = engine_dir(*variant);
  if (!dir) return std::nullopt;
  bool any_read = false, found = false;
  // Symbolic links (the versioned library names) are followed by the read.
  for (std::string_view name : {ENGINE_LIBRARY, ENGINE_PROGRAM}) {
    auto bytes = read_file(*dir / name, ENGINE_FILE_CAP);
    if (!bytes) continue;
    any_read = true;
    if (bytes_name_arch(*bytes, arch)) {
      found = true;
      break;
    }
  }
  // The result is stored only when at least one file could be read, so a failed read is tried
  // again on the next call.
  if (!any_read) return std::nullopt;
  ARCH_SUPPORT.store(*variant, arch, found);
  return found;
}

// Offline mode and an invalid name are both caught before any request is made.
std::expected<HubInfo, std::string> hub_info(std::string_view repo) {
  if (OFFLINE.load()) return std::unexpected("E_OFFLINE");
  if (!is_valid_repo(repo)) return std::unexpected("E_NOT_FOUND");
  std::string origin = hub_origin();
  auto info = hub_get_json(origin + "/api/models/" + std::string(repo));
  if (!info) return std::unexpected(info.error());
  HubInfo out = hub_info_from_json(*info);
  // The card is optional: any failure leaves it empty.
  if (auto card = hub_get(origin + "/" + std::string(repo) + "/raw/main/README.md", HUB_CARD_LIMIT);
      card && valid_utf8_text(card->body))
    out.readme = clean_model_card(card->body);
  // An empty architecture gives nothing here, through the trim check in engine_supports.
  out.supported = engine_supports(out.arch);
  return out;
}

}  // namespace velmor

/*
 * Parses the update manifest into an UpdateRelease, and parses and orders semantic versions.
 * parse_update_manifest reads the top-level fields as a ManifestHead and checks the version with
 * parse_semver. It then takes the UPDATE_PLATFORM entry under "platforms" and reads it as a
 * ManifestPlatform, rejecting an empty url or a signature whose decoded text lacks the signature
 * file layout. Each rejection is a message prefixed "E_UPDATE|". compare_semver orders parsed
 * versions by their three numbers, then by pre-release identifiers through compare_identifier.
 */
#include "shell/update_manifest.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "base/json.hpp"
#include "base/minisign.hpp"
#include "base/record.hpp"

namespace velmor {
namespace {

struct ManifestHead {
  static constexpr const char* record_name = "Manifest";
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
};
// The field list for ManifestHead, called with a visitor `v` that receives each JSON key, the
// member and its marker.
template <class V> void describe(ManifestHead& r, V& v) {
  v("version", r.version, Req);
  v("notes", r.notes, Def);
  v("pub_date", r.pub_date, Def);
}

struct ManifestPlatform {
  static constexpr const char* record_name = "Platform";
  std::string url;
  std::string signature;
};
template <class V> void describe(ManifestPlatform& r, V& v) {
  v("url", r.url, Req);
  v("signature", r.signature, Req);
}

// Empty text is not digits, so an empty identifier never takes the numeric path.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
  });
}

// Leading zeros are refused except for a lone "0": "01" fails, "0" gives 0. from_chars fails past
// 18446744073709551615, so "18446744073709551616" gives nothing.
std::optional<std::uint64_t> numeric_part(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;  // beyond 64 bits
  return value;
}

// At least one part is always returned: "" gives one empty part and "1..2" gives "1", "", "2".
// Empty identifiers therefore reach the callers' checks and fail them.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

int compare_identifier(const std::string& a, const std::string& b) {
  bool a_num = all_digits(a), b_num = all_digits(b);
  if (a_num && b_num) {
    // No leading zeros, so the longer number is the larger one.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    // At equal lengths, byte order of digits equals numeric order, e.g. "19" before "21".
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (a_num != b_num) return a_num ? -1 : 1;  // numeric identifiers sort before alphanumeric ones
  // Alphanumeric identifiers compare by byte, so "Beta" sorts before "alpha" because ASCII
  // uppercase comes first.
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// The signature field must at least be base64 of a minisign signature file; the full check comes with the
// downloaded bytes.
bool signature_well_formed(std::string_view signature) {
  // Only the layout is tested: the decoded text must start with "untrusted comment:" and hold a
  // line beginning "trusted comment: ".
  auto file = base64_decode(signature);
  return file && file->starts_with("untrusted comment:") && file->find("\ntrusted comment: ") != std::string::npos;
}

std::string manifest_error(std::string_view why) { return "E_UPDATE|" + std::string(why); }

}  // namespace

// The '+' is cut first because build metadata may itself contain '-'. For example, "1.0.0+build-7"
// must not be split at that dash.
std::optional<Semver> parse_semver(std::string_view text) {
  Semver v;
  auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    std::string_view build = text.substr(plus + 1);
    for (auto part : split_dots(build))
      if (!identifier_chars(part)) return std::nullopt;
    v.build = std::string(build);
    text = text.substr(0, plus);
  }
  // The first '-' starts the pre-release, which may hold further dashes: "1.0.0-rc-1" gives the
  // single identifier "rc-1".
  auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    for (auto part : split_dots(text.substr(dash + 1))) {
      if (!identifier_chars(part)) return std::nullopt;
      // Numeric pre-release identifiers may not have leading zeros, which compare_identifier's
      // length rule relies on. "rc.01" fails; "rc.0" passes.
      if (all_digits(part) && part.size() > 1 && part[0] == '0') return std::nullopt;
      v.prerelease.emplace_back(part);
    }
    text = text.substr(0, dash);
  }
  auto core = split_dots(text);
  if (core.size() != 3) return std::nullopt;
  auto major = numeric_part(core[0]), minor = numeric_part(core[1]), patch = numeric_part(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

// Build metadata is never read. Example order: 1.0.0-alpha < 1.0.0-alpha.1 < 1.0.0-beta < 1.0.0 <
// 1.0.1.
int compare_semver(const Semver& a, const Semver& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A pre-release sorts before the release it leads to.
  if (a.prerelease.empty() || b.prerelease.empty()) {
    if (a.prerelease.empty() == b.prerelease.empty()) return 0;
    return a.prerelease.empty() ? 1 : -1;
  }
  std::size_t common = std::min(a.prerelease.size(), b.prerelease.size());
  for (std::size_t i = 0; i < common; ++i)
    if (int c = compare_identifier(a.prerelease[i], b.prerelease[i])) return c;
  // When all shared identifiers are equal, the longer list ranks higher, so "alpha" comes before
  // "alpha.1".
  if (a.prerelease.size() == b.prerelease.size()) return 0;
  return a.prerelease.size() < b.prerelease.size() ? -1 : 1;
}

std::expected<UpdateRelease, std::string> parse_update_manifest(std::string_view text) {
  auto json = parse_json(text);
  if (!json) return std::unexpected(manifest_error("the manifest is not valid JSON: " + json.error()));
  if (!json->is_object()) return std::unexpected(manifest_error("the manifest is not a JSON object"));
  auto head = read_record<ManifestHead>(*json);
  if (!head) return std::unexpected(manifest_error("invalid manifest: " + head.error()));
  // Here the version is only validated; the parsed value is dropped, and check_for_update parses
  // the string again to compare.
  if (!parse_semver(head->version))
    return std::unexpected(manifest_error("the manifest's version `" + head->version + "` is not a semantic version"));

  auto platforms = json->find("platforms");
  if (platforms == json->end() || !platforms->is_object())
    return std::unexpected(manifest_error("the manifest has no platforms"));
  // Only this build's platform entry is read, so entries for other platforms are never checked.
  auto entry = platforms->find(UPDATE_PLATFORM);
  if (entry == platforms->end())
    return std::unexpected(manifest_error("the manifest has no entry for " + std::string(UPDATE_PLATFORM)));
  if (!entry->is_object())
    return std::unexpected(manifest_error("the manifest's entry for " + std::string(UPDATE_PLATFORM) + " is not an object"));
  auto platform = read_record<ManifestPlatform>(*entry);
  if (!platform)
    return std::unexpected(manifest_error("invalid entry for " + std::string(UPDATE_PLATFORM) + ": " + platform.error()));
  if (platform->url.empty())
    return std::unexpected(manifest_error("the manifest's entry for " + std::string(UPDATE_PLATFORM) + " has no url"));
  if (!signature_well_formed(platform->signature))
    return std::unexpected(manifest_error("the manifest's signature for " + std::string(UPDATE_PLATFORM) +
                                          " is not a minisign signature in base64"));

  return UpdateRelease{std::move(head->version), std::move(head->notes), std::move(head->pub_date),
                       std::move(platform->url), std::move(platform->signature)};
}

}  // namespace velmor

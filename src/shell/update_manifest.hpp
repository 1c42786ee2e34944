// The update manifest the updater fetches, and the semantic versions it compares.
//
// Manifest: {"version", "notes", "pub_date", "platforms": {"linux-x86_64": {"url", "signature"}, ...}}, where
// `signature` is the base64 of the whole minisign signature file of the file at `url`.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor {

inline constexpr std::string_view UPDATE_PLATFORM = "linux-x86_64";

// A semantic version (MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD]).
struct Semver {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> prerelease;  // dot-separated identifiers; empty for a release
  std::string build;                    // kept, but never part of the order
};

// Nothing for text that is not a semantic version (leading zeros, empty identifiers, a "v" prefix...).
std::optional<Semver> parse_semver(std::string_view text);

// Precedence order: negative when a < b, zero when equal (build metadata ignored), positive when a > b.
int compare_semver(const Semver& a, const Semver& b);

// What the manifest says about this platform's update.
struct UpdateRelease {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;  // base64 of the minisign signature file
};

// Error: "E_UPDATE|<why>" for a manifest that is not JSON, has no entry for `UPDATE_PLATFORM`, or carries an
// invalid version, address or signature.
std::expected<UpdateRelease, std::string> parse_update_manifest(std::string_view text);

}  // namespace velmor

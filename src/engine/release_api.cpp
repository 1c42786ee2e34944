// The publisher's size and SHA-256 of release archives whose digest the program does not carry. GitHub
// computes an asset's digest when it is uploaded and never changes it, so the release's own listing is a
// trustworthy source for it; an asset listed without one is not downloaded.
#include <algorithm>

#include "engine/variants.hpp"
#include "base/http.hpp"
#include "base/settings.hpp"
#include "base/test_overrides.hpp"
#include "download/sha256.hpp"

namespace velmor {
namespace {

constexpr std::size_t RELEASE_ANSWER_LIMIT = 4 * 1024 * 1024;
constexpr std::string_view DIGEST_PREFIX = "sha256:";

// "sha256:" and 64 hexadecimal characters, answered as the 64 characters in lower case.
std::optional<std::string> sha256_of_digest(const Json& digest) {
  if (!digest.is_string()) return std::nullopt;
  std::string_view text = digest.get_ref<const std::string&>();
  if (!text.starts_with(DIGEST_PREFIX)) return std::nullopt;
  text.remove_prefix(DIGEST_PREFIX.size());
  if (!is_sha256_hex(text)) return std::nullopt;
  std::string hex(text);
  std::transform(hex.begin(), hex.end(), hex.begin(), [](char c) { return c >= 'A' && c <= 'F' ? c + 32 : c; });
  return hex;
}

const Json* member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A size above 0 that fits 64 bits.
std::optional<std::uint64_t> positive_size(const Json* size) {
  if (!size) return std::nullopt;
  if (size->is_number_unsigned() && size->get<std::uint64_t>() > 0) return size->get<std::uint64_t>();
  return std::nullopt;
}

// The release's first asset named `name`, when it has a size above 0 and a well-formed digest.
std::optional<EngineArchive> published_asset(const Json& release, const std::string& name) {
  const Json* assets = release.is_object() ? member(release, "assets") : nullptr;
  if (!assets || !assets->is_array()) return std::nullopt;
  for (const Json& asset : *assets) {
    if (!asset.is_object()) continue;
    const Json* asset_name = member(asset, "name");
    if (!asset_name || *asset_name != name) continue;
    auto size = positive_size(member(asset, "size"));
    const Json* digest = member(asset, "digest");
    auto sha256 = digest ? sha256_of_digest(*digest) : std::nullopt;
    if (!size || !sha256) return std::nullopt;
    return EngineArchive{name, std::move(sha256), *size};
  }
  return std::nullopt;
}

}  // namespace

std::string release_api_base() {
  if (auto base = test_overrides().release_api) return *base;
  return "https://api.github.com";
}

std::expected<void, std::string> take_published_digests(std::vector<EngineArchive>& archives) {
  auto unpinned = [](const EngineArchive& a) { return !a.sha256 || a.sha256->empty(); };
  if (std::none_of(archives.begin(), archives.end(), unpinned)) return {};
  if (OFFLINE.load()) return std::unexpected("E_OFFLINE");
  HttpRequest request;
  request.url = release_api_base() + "/repos/ggml-org/llama.cpp/releases/tags/" + std::string(ENGINE_BUILD);
  request.headers = {{"Accept", "application/vnd.github+json"}};
  request.body_limit = RELEASE_ANSWER_LIMIT;
  auto answer = http_request(new_agent(), request);
  if (!answer) return std::unexpected("E_NET|" + answer.error());
  auto release = parse_json(answer->body);
  if (!release) return std::unexpected("E_NET|" + release.error());
  for (EngineArchive& archive : archives) {
    if (!unpinned(archive)) continue;
    auto asset = published_asset(*release, archive.name);
    if (!asset) return std::unexpected("E_ENGINE_UNPINNED");
    archive = std::move(*asset);
  }
  return {};
}

}  // namespace velmor

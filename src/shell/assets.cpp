/*
 * Serves the interface's files from a path-sorted table, whether embedded in the binary (possibly
 * Brotli-compressed) or loaded from a folder on disk. serve_asset cleans the request path,
 * resolves it against the table through a short list of fallback candidates, decompresses the body
 * if needed, and attaches a MIME type plus a Content-Security-Policy header for HTML. find_asset
 * uses binary search, so every table must be sorted by path, which load_asset_folder guarantees by
 * sorting what it reads.
 */
#include "base/ascii.hpp"
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>

namespace velmor {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes only complete "%XX" escapes, so "a%20b" becomes "a b" while a lone "%" or "%zz" is
// copied as it stands.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string extension_of(std::string_view path) {
  std::size_t slash = path.rfind('/');
  std::size_t dot = path.rfind('.');
  // A dot before the last slash is in a folder name, so "/dir.v/file" has no extension; results
  // are lowercased, so "PNG" matches "png".
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return lower_ascii(path.substr(dot + 1));
}

}  // namespace

const AssetFile* find_asset(AssetTable table, std::string_view path) {
  // Binary search by path, which requires the table to be sorted by path.
  auto it = std::lower_bound(table.begin(), table.end(), path,
                             [](const AssetFile& f, std::string_view p) { return f.path < p; });
  return it != table.end() && it->path == path ? &*it : nullptr;
}

const AssetFile* resolve_asset(AssetTable table, std::string_view request_path) {
  // The query and fragment are cut before decoding, so an encoded "%3F" stays part of the path.
  std::string_view raw = request_path.substr(0, request_path.find_first_of("?#"));
  std::string path = percent_decode(raw);
  while (!path.empty() && path.front() == '/') path.erase(path.begin());
  if (path.empty()) path = "index.html";
  path.insert(path.begin(), '/');

  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  // Example: "/docs/?x=1" tries "/docs/", "/docs/.html", "/docs/index.html" and finally
  // "/index.html", which answers any unknown path.
  const std::array<std::string, 4> candidates{path, path + ".html", trimmed + "/index.html", "/index.html"};
  for (const std::string& candidate : candidates)
    if (const AssetFile* file = find_asset(table, candidate)) return file;
  return nullptr;
}

std::string_view mime_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> types{{
      {"html", "text/html"},         {"htm", "text/html"},          {"js", "text/javascript"},
      {"mjs", "text/javascript"},    {"css", "text/css"},           {"json", "application/json"},
      {"map", "application/json"},   {"svg", "image/svg+xml"},      {"png", "image/png"},
      {"jpg", "image/jpeg"},         {"jpeg", "image/jpeg"},        {"gif", "image/gif"},
      {"webp", "image/webp"},        {"ico", "image/x-icon"},       {"woff", "font/woff"},
      {"woff2", "font/woff2"},       {"ttf", "font/ttf"},           {"otf", "font/otf"},
      {"wasm", "application/wasm"},  {"txt", "text/plain"},         {"xml", "application/xml"},
      {"webmanifest", "application/manifest+json"},
  }};
  std::string ext = extension_of(path);
  // Unknown or missing extensions fall through to application/octet-stream.
  for (const auto& [e, mime] : types)
    if (e == ext) return mime;
  return "application/octet-stream";
}

std::expected<std::string, std::string> asset_bytes(const AssetFile& file) {
  if (!file.brotli) return std::string(reinterpret_cast<const char*>(file.data), file.stored_size);
  // The buffer is sized to the recorded decompressed size, and the check below rejects any output
  // of a different length.
  std::string out(file.size, '\0');
  std::size_t decoded = file.size;
  auto result = BrotliDecoderDecompress(file.stored_size, file.data, &decoded, reinterpret_cast<uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != file.size)
    return std::unexpected("damaged embedded file " + std::string(file.path));
  return out;
}

std::expected<ServedAsset, std::string> serve_asset(AssetTable table, std::string_view request_path,
                                                    std::string_view content_security_policy) {
  const AssetFile* file = resolve_asset(table, request_path);
  // Because "/index.html" is the last candidate, resolution can fail only when the table lacks it.
  if (!file) return std::unexpected("the interface has no index.html");
  auto body = asset_bytes(*file);
  if (!body) return std::unexpected(body.error());
  ServedAsset served{std::string(file->path), std::string(mime_type_for(file->path)), {}, std::move(*body)};
  // Only HTML responses carry the policy header.
  if (served.mime == "text/html")
    served.headers.emplace_back("Content-Security-Policy", std::string(content_security_policy));
  return served;
}

AssetFolder load_asset_folder(const std::filesystem::path& root) {
  AssetFolder folder;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    // Each file is held by a unique_ptr so its bytes stay at the same address while the owned
    // vector grows; files keeps raw pointers to them.
    auto owned = std::make_unique<AssetFolder::Owned>();
    owned->path = (std::filesystem::path("/") / it->path().lexically_relative(root)).generic_string();
    owned->bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    folder.owned.push_back(std::move(owned));
  }
  // The table is built only after all reads, once every owned entry is in place.
  for (const auto& o : folder.owned)
    folder.files.push_back(AssetFile{o->path, reinterpret_cast<const unsigned char*>(o->bytes.data()),
                                     o->bytes.size(), o->bytes.size(), false});
  // Sorted so that find_asset's binary search works on this table.
  std::sort(folder.files.begin(), folder.files.end(),
            [](const AssetFile& a, const AssetFile& b) { return a.path < b.path; });
  return folder;
}

}  // namespace velmor

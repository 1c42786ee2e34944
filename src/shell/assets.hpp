// The web interface's files: the table embedded in the executable (Brotli-compressed at build time) and
// the rules by which a request under the application's origin finds its file.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmor {

struct AssetFile {
  std::string_view path;  // begins with "/", e.g. "/assets/index-abc.js"
  const unsigned char* data;
  std::size_t stored_size;
  std::size_t size;  // after decompression
  bool brotli;
};

// Sorted by path (byte order), as the generator writes it.
using AssetTable = std::span<const AssetFile>;

// Generated at build time: the interface's build output, and the application icons (by pixel size,
// "/16x16.png" ... "/256x256.png").
AssetTable embedded_ui_assets();
AssetTable embedded_icons();

const AssetFile* find_asset(AssetTable table, std::string_view path);

// The file a request path yields: the query and fragment are dropped, percent escapes decoded, an empty path
// reads as "index.html"; then the path itself, the path + ".html", the path + "/index.html" and finally
// "/index.html" are tried. Only the table is consulted, never the file system. Null only when the table
// lacks "/index.html".
const AssetFile* resolve_asset(AssetTable table, std::string_view request_path);

std::string_view mime_type_for(std::string_view path);

// The file's bytes, decompressed when stored compressed. Error when the stored bytes are damaged.
std::expected<std::string, std::string> asset_bytes(const AssetFile& file);

struct ServedAsset {
  std::string path;
  std::string mime;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// What the scheme handler answers for a request path: HTML files carry the content-security policy.
std::expected<ServedAsset, std::string> serve_asset(AssetTable table, std::string_view request_path,
                                                    std::string_view content_security_policy);

// A table read from a folder (test builds serve pages from one); owns its bytes.
struct AssetFolder {
  struct Owned {
    std::string path;
    std::string bytes;
  };
  std::vector<std::unique_ptr<Owned>> owned;
  std::vector<AssetFile> files;
  AssetTable table() const { return files; }
};
AssetFolder load_asset_folder(const std::filesystem::path& root);

}  // namespace velmor

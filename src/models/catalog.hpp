// The built-in catalogue of recommended models.
//
// Digests: the catalogue carries a file's SHA-256 only where it is known; where it is not, `sha256` is
// absent, `catalog` answers null, and a download of that file is checked by its exact size alone.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/record.hpp"

namespace velmor {

// One downloadable file of a hub repository.
struct RemoteFile {
  static constexpr const char* record_name = "RemoteFile";
  std::string file;
  std::uint64_t size = 0;
  std::optional<std::string> sha256;
};

template <class V> void describe(RemoteFile& r, V& v) {
  v("file", r.file, Req);
  v("size", r.size, Req);
  v("sha256", r.sha256, Def);
}

struct CatalogEntry {
  static constexpr const char* record_name = "CatalogEntry";
  std::string id;
  std::string name;
  std::string publisher;
  std::string params;
  std::string repo;
  std::string file;
  std::uint64_t size = 0;
  std::optional<std::string> sha256;
  std::vector<std::string> tags;
  std::optional<std::string> license;
  std::optional<RemoteFile> mmproj;
};

template <class V> void describe(CatalogEntry& r, V& v) {
  v("id", r.id, Req);
  v("name", r.name, Req);
  v("publisher", r.publisher, Req);
  v("params", r.params, Req);
  v("repo", r.repo, Req);
  v("file", r.file, Req);
  v("size", r.size, Req);
  v("sha256", r.sha256, Def);
  v("tags", r.tags, Req);
  v("license", r.license, Def);
  v("mmproj", r.mmproj, Def);
}

// Parses the built-in text; a corrupted build ends the process ("catalog.json: <reason>").
std::vector<CatalogEntry> load_catalog();

// Built on first use (once, also when two threads ask at the same time), then only read.
struct CatalogCell {
  const std::vector<CatalogEntry>& get();

 private:
  std::once_flag once_;
  std::vector<CatalogEntry> entries_;
};
extern CatalogCell CATALOG;

const CatalogEntry* find_catalog_entry(std::string_view id);

// The `catalog` answer: every entry with its eleven keys.
Json catalog_json();

}  // namespace velmor

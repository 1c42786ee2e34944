// Split-model names, display names, projector pairing and import of a file that is already on disk.
#include "models/local_models.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "base/folders.hpp"
#include "models/gguf.hpp"
#include "base/ascii.hpp"

namespace velmor {
namespace {

bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::uint32_t decimal(std::string_view digits) {
  std::uint32_t v = 0;
  for (char c : digits) v = v * 10 + static_cast<std::uint32_t>(c - '0');
  return v;
}

std::string file_name_of(const std::string& path) { return fs::path(path).filename().string(); }

// The extension after the last dot, when that dot is not the name's first character.
std::optional<std::string_view> extension_of(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

bool is_gguf_extension(std::string_view ext) {
  return lower_ascii(ext) == "gguf";
}

bool exists_on_disk(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::uint64_t file_length(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

std::string part_name(std::string_view prefix, std::uint32_t index, std::uint32_t count, std::string_view ext) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%05u-of-%05u", index, count);
  return std::string(prefix) + digits + std::string(ext);
}

}  // namespace

std::optional<std::pair<std::uint32_t, std::uint32_t>> split_suffix(std::string_view name) {
  if (!name.ends_with(".gguf") && !name.ends_with(".GGUF")) return std::nullopt;
  std::string_view stem = name.substr(0, name.size() - 5);
  auto of = stem.rfind("-of-");
  if (of == std::string_view::npos || stem.size() - (of + 4) != 5) return std::nullopt;
  auto dash = stem.substr(0, of).rfind('-');
  if (dash == std::string_view::npos || of - (dash + 1) != 5) return std::nullopt;
  std::string_view index = stem.substr(dash + 1, 5), count = stem.substr(of + 4, 5);
  if (!all_digits(index) || !all_digits(count)) return std::nullopt;
  return std::pair{decimal(index), decimal(count)};
}

std::vector<std::string> split_parts(const std::string& path) {
  std::string name = file_name_of(path);
  auto split = split_suffix(name);
  if (!split || split->first != 1 || split->second < 2) return {};
  std::string_view prefix = std::string_view(name).substr(0, name.size() - SPLIT_TAIL);
  std::string_view own_ext = std::string_view(name).substr(name.size() - 5);
  fs::path folder = fs::path(path).parent_path();
  std::vector<std::string> parts;
  for (std::uint32_t i = 2; i <= split->second; ++i) {
    fs::path part = folder / part_name(prefix, i, split->second, ".gguf");
    if (own_ext != ".gguf") {
      fs::path same_spelling = folder / part_name(prefix, i, split->second, own_ext);
      if (exists_on_disk(same_spelling)) part = same_spelling;
    }
    parts.push_back(part.string());
  }
  return parts;
}

std::optional<std::string> parts_missing(const std::vector<std::string>& parts) {
  std::string error;
  for (const auto& part : parts)
    if (!exists_on_disk(part)) error += "|" + file_name_of(part);
  if (error.empty()) return std::nullopt;
  return "E_PARTS_MISSING" + error;
}

bool is_later_part(const std::string& path) {
  auto split = split_suffix(file_name_of(path));
  return split && split->first >= 2;
}

std::string display_name(const std::string& header_name, const std::string& path) {
  if (!header_name.empty()) return header_name;
  std::string name = file_name_of(path);
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

std::optional<std::string> detect_projector(const std::string& path) {
  fs::path folder = fs::path(path).parent_path();
  if (folder.empty()) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::vector<std::string> projectors;
  std::size_t models = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    auto ext = extension_of(name);
    if (!ext || !is_gguf_extension(*ext)) continue;
    if (lower_ascii(name).starts_with("mmproj")) projectors.push_back(name);
    else if (!is_later_part(name)) ++models;
    if (ec) break;
  }
  if (projectors.size() != 1 || models != 1) return std::nullopt;
  return (folder / projectors.front()).string();
}

Installed local_model_record(const std::string& path, const GgufInfo& info, std::vector<std::string> parts) {
  Installed record;
  record.id = "local:" + path;
  record.name = display_name(info.name, path);
  record.path = path;
  record.size = file_length(path);
  for (const auto& part : parts) record.size += file_length(part);
  record.parts = std::move(parts);
  record.mmproj = detect_projector(path);
  record.owned = false;
  record.added = now_millis();
  record.arch = info.arch;
  record.ctxTrain = info.ctxTrain;
  record.sizeLabel = info.sizeLabel;
  return record;
}

std::expected<Installed, std::string> model_import(const std::string& path) {
  auto info = read_gguf_header(path);
  if (!info) return std::unexpected("E_NOT_GGUF");
  if (info->projector) return std::unexpected("E_PROJECTOR");
  auto parts = split_parts(path);
  if (auto missing = parts_missing(parts)) return std::unexpected(*missing);
  Installed record = local_model_record(path, *info, std::move(parts));
  if (auto added = add_installed(record); !added) return std::unexpected(added.error());
  return record;
}

}  // namespace velmor

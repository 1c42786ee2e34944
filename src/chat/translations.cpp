/*
 * Keeps the translation history as a JSON array in translations.json under the data folder. Plain
 * loading gives an empty list for a missing, unreadable or malformed file. Each change runs inside
 * TRANSLATIONS.change, reloads the file, edits the list, writes it back with write_atomic and
 * returns the saved list. A file that cannot be used is first renamed to
 * translations.unreadable.N.json so the change does not overwrite it. Clearing removes the file
 * and those renamed copies.
 */
#include "chat/translations.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/unique_fd.hpp"
#include "base/folders.hpp"

namespace velmor {

TranslationsCell TRANSLATIONS;

namespace {

constexpr std::string_view ASIDE_PREFIX = "translations.unreadable.";

std::optional<std::vector<Translation>> parse_translations(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<Translation> list;
  list.reserve(parsed->size());
  for (const auto& element : *parsed) {
    auto item = read_record<Translation>(element);
    // One element that read_record rejects fails the whole list, not only that element.
    if (!item) return std::nullopt;
    list.push_back(std::move(*item));
  }
  return list;
}

// The history for a change: missing is empty; a file that is there but unusable is moved aside first.
std::expected<std::vector<Translation>, std::string> load_for_change() {
  fs::path path = translations_path();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Only a missing file counts as empty; any other stat failure ends the change with its error
    // text.
    if (errno == ENOENT) return std::vector<Translation>{};
    return std::unexpected(system_error_text(errno));
  }
  if (auto text = read_file(path, LIST_FILE_CAP)) {
    if (auto list = parse_translations(*text)) return std::move(*list);
  }
  fs::path dir = path.parent_path();
  // Takes the first free number: with .1 and .2 present, the file becomes
  // translations.unreadable.3.json. lstat counts a link of that name as taken without following
  // it.
  for (std::uint64_t n = 1;; ++n) {
    fs::path aside = dir / (std::string(ASIDE_PREFIX) + std::to_string(n) + ".json");
    struct stat existing {};
    if (::lstat(aside.c_str(), &existing) == 0) continue;
    if (::rename(path.c_str(), aside.c_str()) != 0) return std::unexpected(system_error_text(errno));
    return std::vector<Translation>{};
  }
}

std::expected<std::vector<Translation>, std::string> save(std::vector<Translation> list) {
  auto written = write_atomic(translations_path(), translations_to_json(list));
  if (!written) return std::unexpected(written.error());
  return list;
}

}  // namespace

fs::path translations_path() { return data_dir() / "translations.json"; }

Json translations_to_json(const std::vector<Translation>& list) {
  Json out = Json::array();
  for (const auto& item : list) out.push_back(to_json_value(item));
  return out;
}

std::vector<Translation> load_translations() {
  auto text = read_file(translations_path(), LIST_FILE_CAP);
  if (!text) return {};
  auto list = parse_translations(*text);
  return list ? std::move(*list) : std::vector<Translation>{};
}

std::expected<std::vector<Translation>, std::string> add_translation(const Translation& item) {
  return TRANSLATIONS.change([&]() -> std::expected<std::vector<Translation>, std::string> {
    auto list = load_for_change();
    if (!list) return list;
    // An item with the same id, or with the same text and target, is replaced, and the new item
    // goes first. Past TRANSLATIONS_MAX, the oldest entries at the end are dropped.
    std::erase_if(*list, [&](const Translation& t) { return t.id == item.id || (t.text == item.text && t.to == item.to); });
    list->insert(list->begin(), item);
    if (list->size() > TRANSLATIONS_MAX) list->resize(TRANSLATIONS_MAX);
    return save(std::move(*list));
  });
}

std::expected<std::vector<Translation>, std::string> delete_translation(std::string_view id) {
  return TRANSLATIONS.change([&]() -> std::expected<std::vector<Translation>, std::string> {
    auto list = load_for_change();
    if (!list) return list;
    std::erase_if(*list, [&](const Translation& t) { return t.id == id; });
    // The list is saved even when nothing matched, so an unusable file ends up as an empty list
    // beside its renamed copy.
    return save(std::move(*list));
  });
}

std::expected<void, std::string> clear_translations() {
  return TRANSLATIONS.change([&]() -> std::expected<void, std::string> {
    fs::path path = translations_path();
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(system_error_text(errno));
    fs::path dir = path.parent_path();
    std::vector<std::string> asides;
    {
      // If the folder cannot be opened, the loop is skipped and no renamed copies are removed.
      // Names are gathered first, and the stream closes at the end of the block before any
      // removal.
      DirHandle handle(::opendir(dir.c_str()));
      while (handle.dir) {
        dirent* entry = ::readdir(handle.dir);
        if (!entry) break;
        std::string_view name = entry->d_name;
        if (name.starts_with(ASIDE_PREFIX) && name.ends_with(".json")) asides.emplace_back(name);
      }
    }
    for (const auto& name : asides)
      if (::unlink((dir / name).c_str()) != 0 && errno != ENOENT) return std::unexpected(system_error_text(errno));
    return {};
  });
}

}  // namespace velmor

// The translation history: `translations.json` in the data folder, newest first, at most 300 entries.
//
// Lock rules: `TRANSLATIONS` is held across the whole read-change-write of an add, a delete and a clear; no
// other lock is taken under it. Listing reads without it (the file is replaced by a rename).
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chat/chat_records.hpp"

namespace velmor {

// The history file's changes, one at a time.
class TranslationsCell {
 public:
  template <class Fn> auto change(Fn&& fn) {
    std::lock_guard guard(lock_);
    return std::forward<Fn>(fn)();
  }

 private:
  std::mutex lock_;
};
extern TranslationsCell TRANSLATIONS;

inline constexpr std::size_t TRANSLATIONS_MAX = 300;

std::filesystem::path translations_path();

// The history; a missing, unreadable or invalid file reads as empty.
std::vector<Translation> load_translations();

// Each answers the whole new list, or `write_failure` of a failed write (the system's text of another failed
// step). A file that exists but cannot be read or parsed is first moved aside as
// "translations.unreadable.<n>.json", so the entries in it are never overwritten by the new list; when it
// cannot be moved the change is refused.
std::expected<std::vector<Translation>, std::string> add_translation(const Translation& item);
std::expected<std::vector<Translation>, std::string> delete_translation(std::string_view id);

// Deletes the history and the moved-aside copies; a missing file is no failure.
std::expected<void, std::string> clear_translations();

Json translations_to_json(const std::vector<Translation>& list);

}  // namespace velmor

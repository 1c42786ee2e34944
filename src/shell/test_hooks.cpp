/*
 * Test hooks that append JSON records to a file and give out scripted dialog answers. The whole
 * script file is reread and reparsed on every call, and a counter shared by all calls picks the
 * next array element.
 */
#include "shell/test_hooks.hpp"

#include <fstream>

#include "base/folders.hpp"
#include "base/test_overrides.hpp"

namespace velmor {
namespace {

// Main thread only (dialogs run there).
std::size_t dialogs_answered = 0;

}  // namespace

bool append_test_record(const std::optional<std::string>& file, const Json& record) {
  if (!file) return false;
  std::ofstream out(*file, std::ios::app);
  out << to_compact(record) << "\n";
  return true;
}

std::optional<Json> next_scripted_dialog_answer() {
  auto file = test_overrides().dialogs;
  if (!file) return std::nullopt;
  // The counter moves on even when the script is missing, unparsable or too short. In those cases
  // a null Json is answered, which is distinct from nullopt for an unset variable.
  std::size_t index = dialogs_answered++;
  auto text = read_file(*file, LIST_FILE_CAP);
  if (!text) return Json(nullptr);
  auto script = parse_json(*text);
  if (!script || !script->is_array() || index >= script->size()) return Json(nullptr);
  return (*script)[index];
}

}  // namespace velmor

// `installed_models`: the registry plus every new GGUF model file found in the models folder.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <unordered_set>

#include "download/downloads.hpp"
#include "lib/folders.hpp"
#include "models/gguf.hpp"
#include "models/local_models.hpp"

namespace velmor {
namespace {

constexpr int SCAN_MAX_DEPTH = 3;  // folders read: the models folder and three levels below it

bool is_candidate_name(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name.size() - dot != 5) return false;
  std::string_view ext = name.substr(dot + 1);
  for (std::size_t i = 0; i < 4; ++i) {
    char c = ext[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "gguf"[i]) return false;
  }
  return true;
}

// Candidate files by name, walking with an explicit stack so links that lead back stop at the depth limit.
std::vector<fs::path> find_candidates(const fs::path& root) {
  std::vector<fs::path> candidates;
  std::vector<std::pair<fs::path, int>> pending{{root, 0}};
  while (!pending.empty()) {
    auto [folder, depth] = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path& entry = it->path();
      struct stat st {};
      bool readable = ::stat(entry.c_str(), &st) == 0;
      if (readable && S_ISDIR(st.st_mode) && depth < SCAN_MAX_DEPTH) {
        pending.emplace_back(entry, depth + 1);
      } else if (is_candidate_name(entry.filename().native())) {
        candidates.push_back(entry);
      }
    }
  }
  return candidates;
}

std::uint64_t file_length(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

}  // namespace

Json installed_models(const std::string& models_dir_setting) {
  std::lock_guard guard(MODELS_LOCK);
  auto list = load_installed();

  std::unordered_set<std::string> registered;
  for (const auto& record : list) {
    registered.insert(path_key(record.path));
    for (const auto& part : record.parts) registered.insert(path_key(part));
    if (record.mmproj) registered.insert(path_key(*record.mmproj));
  }
  auto excluded = load_ignored();
  for (const auto& dest : unfinished_download_dests()) excluded.insert(path_key(dest));  // takes DOWNLOADS

  fs::path root = models_dir(models_dir_setting);
  std::size_t before = list.size();
  for (const auto& candidate : find_candidates(root)) {
    std::string path = candidate.string();
    // A name that is not UTF-8 cannot be stored as text that still names the file.
    if (path_text(candidate) != path) continue;
    std::string key = path_key(path);
    if (registered.contains(key) || excluded.contains(key)) continue;
    if (is_later_part(path)) continue;
    auto info = read_gguf_header(path);
    if (!info || info->projector) continue;
    Installed record;
    record.id = "local:" + path;
    record.name = display_name(info->name, path);
    record.path = path;
    record.parts = split_parts(path);
    record.mmproj = detect_projector(path);
    record.size = file_length(path);
    for (const auto& part : record.parts) record.size += file_length(part);
    record.owned = false;
    record.added = now_millis();
    record.arch = info->arch;
    record.ctxTrain = info->ctxTrain;
    record.sizeLabel = info->sizeLabel;
    list.push_back(std::move(record));
  }
  if (list.size() > before) (void)save_installed(list);

  std::stable_sort(list.begin(), list.end(),
                   [](const Installed& a, const Installed& b) { return a.added > b.added; });
  Json answer = Json::array();
  for (const auto& record : list) {
    Json item = to_json_value(record);
    struct stat st {};
    item["missing"] = record.path.empty() || ::stat(record.path.c_str(), &st) != 0;
    answer.push_back(std::move(item));
  }
  return answer;
}

}  // namespace velmor

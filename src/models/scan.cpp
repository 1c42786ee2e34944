// `installed_models`: the registry plus every new GGUF model file found in the models folder.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <unordered_set>

#include "download/downloads.hpp"
#include "base/folders.hpp"
#include "models/gguf.hpp"
#include "models/local_models.hpp"
#include "base/ascii.hpp"

namespace velmor {
namespace {

constexpr int SCAN_MAX_DEPTH = 3;  // folders read: the models folder and three levels below it

bool is_candidate_name(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name.size() - dot != 5) return false;
  return lower_ascii(name.substr(dot + 1)) == "gguf";
}

// A file or folder as the system knows it, whatever path leads to it.
using FileIdentity = std::pair<dev_t, ino_t>;

std::optional<FileIdentity> identity_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

struct Candidate {
  fs::path path;
  std::optional<FileIdentity> identity;
};

// Candidate files by name, walking with an explicit stack. Each folder is entered once however links
// lead to it (a link back into the tree adds nothing), and never deeper than the depth limit.
std::vector<Candidate> find_candidates(const fs::path& root) {
  std::vector<Candidate> candidates;
  std::set<FileIdentity> entered;
  if (auto id = identity_of(root.string())) entered.insert(*id);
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
      std::optional<FileIdentity> id;
      if (readable) id = FileIdentity{st.st_dev, st.st_ino};
      if (readable && S_ISDIR(st.st_mode) && depth < SCAN_MAX_DEPTH) {
        if (entered.insert(*id).second) pending.emplace_back(entry, depth + 1);
      } else if (is_candidate_name(entry.filename().native())) {
        candidates.push_back(Candidate{entry, id});
      }
    }
  }
  return candidates;
}

// The files of one scan, added at once, are told apart by their paths: in that order (the file manager's, which
// keeps the quantizations of one model together) each is a millisecond older than the one before, and all are
// newer than every record already listed.
void stamp_added(std::vector<Installed>& fresh, const std::vector<Installed>& listed) {
  std::ranges::sort(fresh, {}, [](const Installed& record) { return lower_ascii(record.path); });
  std::uint64_t newest = 0;
  for (const auto& record : listed) newest = std::max(newest, record.added);
  std::uint64_t first = std::max(now_millis(), newest + fresh.size());
  for (std::size_t i = 0; i < fresh.size(); ++i) fresh[i].added = first - i;
}

// installed_models' work, while `MODELS` is held.
Json scan_serialised(RegistryFiles& files, const std::string& models_dir_setting) {
  auto list = load_installed();

  std::unordered_set<std::string> registered;
  // Files already considered, by identity: a file reached again through a link is registered at most once.
  std::set<FileIdentity> seen;
  auto note_registered = [&](const std::string& path) {
    registered.insert(path_key(path));
    if (auto id = identity_of(path)) seen.insert(*id);
  };
  for (const auto& record : list) {
    note_registered(record.path);
    for (const auto& part : record.parts) note_registered(part);
    if (record.mmproj) note_registered(*record.mmproj);
  }
  auto excluded = load_ignored();
  for (const auto& dest : unfinished_download_dests()) excluded.insert(path_key(dest));  // takes DOWNLOADS

  fs::path root = models_dir(models_dir_setting);
  std::vector<Installed> fresh;
  for (const auto& candidate : find_candidates(root)) {
    std::string path = candidate.path.string();
    // A name that is not UTF-8 cannot be stored as text that still names the file.
    if (path_text(candidate.path) != path) continue;
    if (candidate.identity && !seen.insert(*candidate.identity).second) continue;
    std::string key = path_key(path);
    if (registered.contains(key) || excluded.contains(key)) continue;
    if (is_later_part(path)) continue;
    auto info = read_gguf_header(path);
    if (!info || info->projector) continue;
    Installed record = local_model_record(path, *info, split_parts(path));
    for (const auto& part : record.parts)
      if (auto id = identity_of(part)) seen.insert(*id);
    fresh.push_back(std::move(record));
  }
  stamp_added(fresh, list);

  // A split model with parts missing cannot be loaded: as an import would, the scan leaves it unrecorded
  // (saying which parts are missing), and records it whole once they are there.
  std::vector<Unrecorded> note;
  std::size_t before = list.size();
  for (auto& record : fresh) {
    if (auto missing = parts_missing(record.parts)) note.push_back(Unrecorded{std::move(record), *missing});
    else list.push_back(std::move(record));
  }
  // A failed write (a full disk, a read-only data folder) hides nothing: the new files are listed, marked,
  // and the next scan tries again. Until then the commands that need their records answer the failure.
  if (list.size() > before) {
    if (auto saved = files.save(list); !saved) {
      for (std::size_t i = before; i < list.size(); ++i)
        note.push_back(Unrecorded{std::move(list[i]), "E_REGISTRY|" + saved.error()});
      list.resize(before);
    }
  }
  files.note_unrecorded(note);

  std::vector<std::pair<const Installed*, const std::string*>> listed;
  for (const auto& record : list) listed.emplace_back(&record, nullptr);
  for (const auto& model : note) listed.emplace_back(&model.record, &model.failure);
  std::ranges::stable_sort(listed, std::greater{}, [](const auto& item) { return item.first->added; });
  Json answer = Json::array();
  for (const auto& [record, unrecorded] : listed) {
    Json item = to_json_value(*record);
    struct stat st {};
    item["missing"] = record->path.empty() || ::stat(record->path.c_str(), &st) != 0;
    if (unrecorded) item["unrecorded"] = *unrecorded;
    answer.push_back(std::move(item));
  }
  return answer;
}

}  // namespace

Json installed_models(const std::string& models_dir_setting) {
  return MODELS.with([&](RegistryFiles& files) { return scan_serialised(files, models_dir_setting); });
}

}  // namespace velmor

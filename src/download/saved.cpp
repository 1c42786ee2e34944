#include "download/saved.hpp"

namespace velmor {

namespace {

// The record reader takes a short array of a record with optional trailing fields; the file's form must
// be complete: six values per job, four per file.
bool arrays_complete(const Json& list) {
  for (const auto& saved : list) {
    if (saved.is_array() && saved.size() != 6) return false;
    const Json* files = nullptr;
    if (saved.is_array()) files = &saved[4];
    if (saved.is_object()) {
      auto it = saved.find("files");
      if (it != saved.end()) files = &*it;
    }
    if (!files || !files->is_array()) continue;  // the reader reports it
    for (const auto& file : *files)
      if (file.is_array() && file.size() != 4) return false;
  }
  return true;
}

}  // namespace

std::optional<std::vector<Saved>> read_saved_jobs(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_array() || !arrays_complete(*parsed)) return std::nullopt;
  std::vector<Saved> jobs;
  if (!read_value(*parsed, jobs)) return std::nullopt;
  return jobs;
}

Json saved_jobs_json(const std::vector<Saved>& jobs) {
  Json list = Json::array();
  for (const auto& job : jobs) {
    Json value = to_json_value(job);
    value["finish"] = sorted_keys(job.finish);
    list.push_back(std::move(value));
  }
  return list;
}

}  // namespace velmor

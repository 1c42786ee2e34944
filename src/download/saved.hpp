// The form of `downloads.json`: one JSON array of saved jobs (what outlives the process of a job).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "download/downloads.hpp"

namespace velmor {

struct Saved {
  static constexpr const char* record_name = "Saved";
  std::string id;
  std::string kind;
  std::string target;
  std::string label;
  std::vector<FileSpec> files;
  Json finish;
};

template <class V> void describe(Saved& r, V& v) {
  v("id", r.id, Req);
  v("kind", r.kind, Req);
  v("target", r.target, Req);
  v("label", r.label, Req);
  v("files", r.files, Req);
  v("finish", r.finish, Req);
}

// The whole file or nothing: every record complete (six values, files of four), no key twice, nothing
// after the array.
std::optional<std::vector<Saved>> read_saved_jobs(std::string_view text);

// The file's value; the finish values' keys sorted at every level.
Json saved_jobs_json(const std::vector<Saved>& jobs);

}  // namespace velmor

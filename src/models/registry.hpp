// The installed-model registry ("models.json"), the ignore list ("ignored-models.json") and the cell
// (`MODELS`) that serialises every change to them and notes the files the last scan could not record.
//
// Lock rules (the lock is private to `MODELS`):
// - It is held from the read to the write of every change of the two files, across the file work (and
//   across the folder walk of `installed_models`): `MODELS.with(fn)` runs `fn` with the only handle that
//   writes the files.
// - The only locks ever taken while it is held are `DOWNLOADS` (by the scan) and the note of unrecorded
//   models; nothing takes `MODELS` while holding either. Order: MODELS, then DOWNLOADS or the note. The note's
//   lock is also taken alone (`unrecorded_failure`), and nothing is taken under it.
// - `ENGINE` and `MODELS` are never held together (`model_remove` stops the engine before it locks).
// - `add_installed`, `model_rename`, `model_set_projector` and `model_remove` take it themselves: callers
//   must not hold it (the mutex is not recursive).
// - `load_installed`, `load_ignored` and `find_installed` take no lock: every writer replaces the file by an
//   atomic move.
// - No event is emitted while it is held.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/guarded.hpp"
#include "base/json.hpp"
#include "base/record.hpp"

namespace velmor {

struct Installed {
  static constexpr const char* record_name = "Installed";
  std::string id;
  std::string name;
  std::string path;
  std::vector<std::string> parts;
  std::optional<std::string> mmproj;
  std::uint64_t size = 0;
  std::optional<std::string> repo;
  std::optional<std::string> catalogId;
  bool owned = false;
  std::uint64_t added = 0;
  std::string arch;
  std::uint64_t ctxTrain = 0;
  std::string sizeLabel;
};

template <class V> void describe(Installed& r, V& v) {
  v("id", r.id, Req);
  v("name", r.name, Req);
  v("path", r.path, Req);
  v("parts", r.parts, Def);
  v("mmproj", r.mmproj, Def);
  v("size", r.size, Req);
  v("repo", r.repo, Def);
  v("catalogId", r.catalogId, Def);
  v("owned", r.owned, Req);
  v("added", r.added, Req);
  v("arch", r.arch, Def);
  v("ctxTrain", r.ctxTrain, Def);
  v("sizeLabel", r.sizeLabel, Def);
}

// A model file that the last folder scan listed but could not write into "models.json": its record as the
// scan made it, and `failure`, "E_REGISTRY|" with the failed write's text.
struct Unrecorded {
  Installed record;
  std::string failure;
};

// The two files while `MODELS` is held, and the note of the models the last scan could not record; only
// `ModelsCell::with` makes one.
class RegistryFiles {
 public:
  // Writes "models.json" whole. Error: `write_failure` of the write, or the system's text of another step.
  std::expected<void, std::string> save(const std::vector<Installed>& records);
  // Puts the file on the ignore list or takes it off. Error: as for `save`.
  std::expected<void, std::string> set_ignored(std::string_view path, bool ignored);

  // The scan replaces the note with what its answer marks unrecorded (nothing when it recorded every file).
  void note_unrecorded(std::vector<Unrecorded> models);
  std::optional<Unrecorded> unrecorded(std::string_view id);
  // A model removed from the list is no longer one that waits to be recorded.
  void forget_unrecorded(std::string_view id);

 private:
  friend class ModelsCell;
  explicit RegistryFiles(Guarded<std::vector<Unrecorded>>& note) : note_(note) {}
  Guarded<std::vector<Unrecorded>>& note_;
};

class ModelsCell {
 public:
  template <class Fn> auto with(Fn&& fn) {
    std::lock_guard guard(lock_);
    RegistryFiles files(unrecorded_);
    return std::forward<Fn>(fn)(files);
  }

  // The failure of a model that the last scan listed unrecorded; nothing for any other id. Takes only the
  // note's lock, so the window's thread never waits for a folder scan here.
  std::optional<std::string> unrecorded_failure(std::string_view id);

 private:
  std::mutex lock_;
  Guarded<std::vector<Unrecorded>> unrecorded_;
};
extern ModelsCell MODELS;

// The comparison key of a path. On Linux the file system is case-sensitive: the key is the absolute,
// lexically normalised path, compared exactly (no lower-casing, no separator change).
std::string path_key(std::string_view path);

// Reads one record by the registry's rules (also the "model" object of a download's finish value).
std::expected<Installed, std::string> read_installed(const Json& value);

// The registry, owned records first, one record per path key. Never fails; takes no lock.
std::vector<Installed> load_installed();
std::unordered_set<std::string> load_ignored();

std::optional<Installed> find_installed(std::string_view id);
bool same_model(const Installed& a, const Installed& b);

// Takes MODELS itself.
std::expected<void, std::string> add_installed(const Installed& record);

// Command bodies. A model that the last scan listed but could not record answers its `failure` wherever the
// work needs its record.
std::expected<void, std::string> model_rename(std::string_view id, std::string_view name);
std::expected<void, std::string> model_set_projector(std::string_view id, const std::optional<std::string>& path);
// The blocking part of `model_remove` (the engine checks are the command's, before and after this). An
// unrecorded model needs no registry write to lose its files; kept on disk, it goes on the ignore list, and a
// failed write of that list answers its text, as for a recorded model.
std::expected<void, std::string> model_remove(std::string_view id, bool delete_files);

// Milliseconds since the Unix epoch (0 for a clock before it).
std::uint64_t now_millis();

}  // namespace velmor

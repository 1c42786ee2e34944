// Model download jobs for catalogue models, hub files and projectors.
#include "models/model_jobs.hpp"

#include <filesystem>

#include "base/folders.hpp"
#include "base/settings.hpp"
#include "models/hub.hpp"
#include "models/registry.hpp"

namespace velmor {
namespace {

std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC0 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  return 1;
}

std::string models_setting() { return AppState.copy().modelsDir; }

FileSpec file_spec(std::string_view repo, const RemoteFile& file, const fs::path& dest) {
  return FileSpec{hub_file_url(repo, file.file), dest.string(), file.size, file.sha256};
}

bool unpinned(const RemoteFile& file) { return !file.sha256 || file.sha256->empty(); }

// Catalogue files without a pinned digest take the hub's own from the repository listing (one request for
// all of them). A listing without the file, or with another size, means the catalogue entry is stale:
// "E_NOT_FOUND"; so does one whose object id for it is no digest. A listed file without a digest keeps only
// its size check.
std::expected<void, std::string> take_listed_digests(std::string_view repo, std::vector<RemoteFile*> files) {
  std::erase_if(files, [](const RemoteFile* f) { return !unpinned(*f); });
  if (files.empty()) return {};
  auto tree = hub_tree(repo);
  if (!tree) return std::unexpected(tree.error());
  for (RemoteFile* file : files) {
    auto listed = tree_file(*tree, file->file);
    if (!listed || listed->size != file->size) return std::unexpected("E_NOT_FOUND");
    file->sha256 = listed->sha256;
  }
  return {};
}

}  // namespace

std::string mangle_folder_name(std::string_view id) {
  std::string out;
  for (std::size_t i = 0; i < id.size();) {
    auto c = static_cast<unsigned char>(id[i]);
    if (c == '/') {
      out += "__";
      ++i;
      continue;
    }
    bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    out += kept ? static_cast<char>(c) : '_';
    i += std::min(utf8_length(c), id.size() - i);
  }
  return out;
}

std::string projector_file_name(std::string_view name) {
  constexpr std::string_view PREFIX = "mmproj-";
  while (name.starts_with(PREFIX)) name.remove_prefix(PREFIX.size());
  return std::string(PREFIX) + std::string(name);
}

PreparedJob prepare_model_job(const std::string& models_dir_setting, const ModelJob& job) {
  fs::path folder = models_dir(models_dir_setting) / mangle_folder_name(job.id);
  PreparedJob prepared;
  Installed record;
  record.id = job.id;
  record.name = job.name;
  for (const auto& file : job.files) {
    prepared.files.push_back(file_spec(job.repo, file, folder / last_segment(file.file)));
    record.size += file.size;
  }
  record.path = prepared.files.front().dest;
  for (std::size_t i = 1; i < prepared.files.size(); ++i) record.parts.push_back(prepared.files[i].dest);
  if (job.mmproj) {
    prepared.files.push_back(
        file_spec(job.repo, *job.mmproj, folder / projector_file_name(last_segment(job.mmproj->file))));
    record.mmproj = prepared.files.back().dest;
  }
  record.repo = job.repo;
  record.catalogId = job.catalogId;
  record.owned = true;
  record.added = 0;
  prepared.finish = sorted_keys(Json{{"model", to_json_value(record)}, {"type", MODEL_FINISH_KIND}});
  return prepared;
}

std::expected<std::string, std::string> queue_model_download(const std::string& models_dir_setting,
                                                             const ModelJob& job) {
  if (job.files.empty()) return std::unexpected("E_NOT_FOUND");
  PreparedJob prepared = prepare_model_job(models_dir_setting, job);
  return start_download("model", job.id, job.name, std::move(prepared.files), std::move(prepared.finish));
}

std::expected<std::string, std::string> model_download(std::string_view id, bool vision) {
  std::string setting = models_setting();
  const CatalogEntry* entry = find_catalog_entry(id);
  if (!entry) return std::unexpected("E_NOT_FOUND");
  ModelJob job{.id = entry->id,
               .name = entry->name,
               .repo = entry->repo,
               .files = {RemoteFile{entry->file, entry->size, entry->sha256}},
               .catalogId = entry->id,
               .mmproj = vision ? entry->mmproj : std::nullopt};
  std::vector<RemoteFile*> files{&job.files.front()};
  if (job.mmproj) files.push_back(&*job.mmproj);
  if (auto listed = take_listed_digests(job.repo, files); !listed) return std::unexpected(listed.error());
  return queue_model_download(setting, job);
}

std::expected<std::string, std::string> model_download_vision(std::string_view id) {
  auto record = find_installed(id);
  if (!record || !record->catalogId) return std::unexpected("E_NOT_FOUND");
  const CatalogEntry* entry = find_catalog_entry(*record->catalogId);
  if (!entry || !entry->mmproj) return std::unexpected("E_NOT_FOUND");
  RemoteFile projector = *entry->mmproj;
  if (auto listed = take_listed_digests(entry->repo, {&projector}); !listed) return std::unexpected(listed.error());
  // Beside the model file, wherever it lies, and named after it: two models in one folder (a downloads folder,
  // say) each get a projector of their own, never one another's.
  fs::path model_path(record->path);
  fs::path dest = model_path.parent_path() / ("mmproj-" + model_path.stem().string() + ".gguf");
  std::vector<FileSpec> files{file_spec(entry->repo, projector, dest)};
  Json finish = sorted_keys(Json{{"dest", dest.string()}, {"id", std::string(id)}, {"type", PROJECTOR_FINISH_KIND}});
  // Labelled after the user's model, not the catalogue entry: each of the user's models has a row of its own.
  return start_download("model", std::string(id) + "#vision", record->name + " \u00B7 vision", std::move(files),
                        std::move(finish));
}

std::expected<std::string, std::string> hub_download(const std::string& repo, const std::string& file,
                                                     const std::optional<std::string>& mmproj) {
  std::string setting = models_setting();
  auto listing = list_hub_files(repo);
  if (!listing) return std::unexpected(listing.error());
  auto group = std::find_if(listing->begin(), listing->end(), [&](const HubFile& f) { return f.file == file; });
  if (group == listing->end()) return std::unexpected("E_NOT_FOUND");
  ModelJob job;
  job.id = repo + "/" + file;
  std::string_view name = last_segment(file);
  while (name.ends_with(".gguf")) name.remove_suffix(5);
  job.name = std::string(name);
  job.repo = repo;
  job.files = group->parts;
  if (mmproj) {
    for (const auto& candidate : *listing)
      if (candidate.file == *mmproj && candidate.projector) {
        job.mmproj = candidate.parts.front();
        break;
      }
  }
  return queue_model_download(setting, job);
}

}  // namespace velmor

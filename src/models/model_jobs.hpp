// Model download jobs: catalogue models, hub files and projectors turned into download-manager jobs whose
// finish value registers the model or pairs the projector.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "download/downloads.hpp"
#include "base/json.hpp"
#include "models/catalog.hpp"

namespace velmor {

struct ModelJob {
  std::string id;    // the installed model's id, and the job's target
  std::string name;  // the installed model's name, and the job's label
  std::string repo;
  std::vector<RemoteFile> files;  // the model file, or the parts of a split model in order
  std::optional<std::string> catalogId;
  std::optional<RemoteFile> mmproj;
};

// The kinds of the finish values of model jobs: {"type": "model", "model": <Installed>} registers the
// model; {"type": "projector", "id": <model id>, "dest": <path>} pairs the projector.
inline constexpr std::string_view MODEL_FINISH_KIND = "model";
inline constexpr std::string_view PROJECTOR_FINISH_KIND = "projector";

// Registers the steps of those kinds with the download manager. Once, at start.
void register_model_finish_steps();

// The download folder's name: "/" becomes "__", then every character but A-Z a-z 0-9 - . becomes "_".
std::string mangle_folder_name(std::string_view id);

// "mmproj-" and the name without every leading "mmproj-".
std::string projector_file_name(std::string_view name);

// The job's files and finish value, as handed to `start_download`.
struct PreparedJob {
  std::vector<FileSpec> files;
  Json finish;
};
PreparedJob prepare_model_job(const std::string& models_dir_setting, const ModelJob& job);

// Errors: those of `start_download` ("E_OFFLINE", "E_BUSY", "E_SPACE|need|free").
std::expected<std::string, std::string> queue_model_download(const std::string& models_dir_setting,
                                                             const ModelJob& job);

// Command bodies. Errors: "E_NOT_FOUND" and those above, and those of the hub listing ("E_OFFLINE",
// "E_NET|...") when a file has no pinned digest (catalogue) or for every hub download. They block while the
// listing is read.
std::expected<std::string, std::string> model_download(std::string_view id, bool vision);
std::expected<std::string, std::string> model_download_vision(std::string_view id);
std::expected<std::string, std::string> hub_download(const std::string& repo, const std::string& file,
                                                     const std::optional<std::string>& mmproj);

}  // namespace velmor

// Model files on disk: split-model names, display names, projector pairing, import and the models-folder
// scan. Paths are kept exactly as given; they are compared through `path_key` (registry.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "models/gguf.hpp"
#include "models/registry.hpp"

namespace velmor {

// The length of "NNNNN-of-NNNNN.gguf", the end of a split model's part names.
inline constexpr std::size_t SPLIT_TAIL = 19;

// (part index, part count) when the file name ends in "-NNNNN-of-NNNNN.gguf" (or ".GGUF").
std::optional<std::pair<std::uint32_t, std::uint32_t>> split_suffix(std::string_view file_name);

// The other parts of a first part, in part order, beside it. Each is looked for under the first part's own
// extension spelling, then under ".gguf"; the spelling found on disk is used, ".gguf" when neither exists.
std::vector<std::string> split_parts(const std::string& path);

// True when the file name is a split name with an index of 2 or more.
bool is_later_part(const std::string& path);

// The header's name when not empty, else the file name without its last extension.
std::string display_name(const std::string& header_name, const std::string& path);

// The one projector ("mmproj*" GGUF) beside exactly one model in the model's folder, else nothing.
std::optional<std::string> detect_projector(const std::string& path);

// The record of a model file found where it lies (not owned), with its `parts`, projector and total size.
Installed local_model_record(const std::string& path, const GgufInfo& info, std::vector<std::string> parts);

// Registers a GGUF file where it lies. Errors: "E_NOT_GGUF", "E_PROJECTOR", "E_PARTS_MISSING", or the
// failed write's text.
std::expected<Installed, std::string> model_import(const std::string& path);

// The registry with every new model file of the models folder added, newest first, each with `missing`.
// Holds MODELS throughout, and DOWNLOADS briefly inside it. Never fails: when the registry cannot be written,
// the new files are listed all the same, each with `unrecorded` = "E_REGISTRY|" and the write's text. Until a
// later scan records them, the commands that need their records answer that text.
Json installed_models(const std::string& models_dir_setting);

}  // namespace velmor

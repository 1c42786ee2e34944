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

// "E_PARTS_MISSING" followed by the file name of each part not on disk, in part order; nothing when all are.
std::optional<std::string> parts_missing(const std::vector<std::string>& parts);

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
// The files of one scan are added in the order of their paths, one millisecond apart. Holds MODELS throughout,
// and DOWNLOADS briefly inside it. Never fails: a new file that is not recorded is listed all the same, with
// `unrecorded` saying why: "E_REGISTRY|" and the failed write's text, or, for a split model with parts
// missing, `parts_missing` (it is recorded once they are there). Until a later scan records such a file, the
// commands that need its record answer that text.
Json installed_models(const std::string& models_dir_setting);

}  // namespace velmor

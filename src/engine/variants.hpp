// Engine variants: the pinned llama.cpp build, its release archives, where installed variants live, which
// variant is active, and installing, importing and removing variants.
//
// Folders (inside the data folder): engine/<variant>/ holds an installed variant ("llama-server" directly
// in it, its libraries beside it, the manifest "korvo-engine.json"); engine/engine.json records the user's
// choice; engine/.download/ receives downloaded archives; engine/.<variant>.new is the staging folder of an
// install and engine/.<variant>.old the previous install while it is being replaced.
//
// Variant names become folder names: every function that takes one refuses anything but a single safe path
// component ("E_ENGINE_VARIANT").
//
// Lock rules: installs and removals of one variant are serialised by its lock in `VARIANT_LOCKS`
// (engine_internal.hpp), held across the whole operation; `ENGINE`'s lock is taken inside it only to read
// the running variant and to stop the engine (see engine_state.hpp). No other lock.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/record.hpp"

namespace velmor {

namespace fs = std::filesystem;

inline constexpr std::array<std::string_view, 3> ENGINE_VARIANTS{"vulkan", "cuda", "cpu"};
inline constexpr std::string_view ENGINE_BUILD = "b11829";

// The program whose presence makes a variant installed, and the engine library (model architecture names
// are searched in the library, then in the program).
inline constexpr std::string_view ENGINE_PROGRAM = "llama-server";
inline constexpr std::string_view ENGINE_LIBRARY = "libllama.so";

// One release archive of a variant. A row without a pinned digest takes the size and digest that the
// release API lists for the archive before it is downloaded; a size of 0 means unknown.
struct EngineArchive {
  std::string name;
  std::optional<std::string> sha256;
  std::uint64_t size = 0;
};

// The archives of a variant in install order (empty for a name outside ENGINE_VARIANTS and for variants
// without a Linux release).
std::vector<EngineArchive> engine_archives(std::string_view variant);
// The release host's download folder; an archive's address is base + "/" + ENGINE_BUILD + "/" + name.
std::string release_base();
// The publisher's release API ("https://api.github.com"; test builds honour VELMOR_TEST_RELEASE_API).
std::string release_api_base();
// Gives every row without a pinned digest the size and SHA-256 that the ENGINE_BUILD release lists for its
// archive; pinned rows are kept and, when all are pinned, nothing is asked. Blocks for one request.
// Errors: "E_OFFLINE" (nothing sent), "E_NET|..." (no answer, a status of 400 or above, an answer that is
// too long or not JSON), "E_ENGINE_UNPINNED" (the archive not listed, or listed without a size or digest).
std::expected<void, std::string> take_published_digests(std::vector<EngineArchive>& archives);

struct EngineConfig {
  static constexpr const char* record_name = "EngineConfig";
  std::string active;
};
template <class V> void describe(EngineConfig& r, V& v) { v("active", r.active, Def); }

struct Marker {
  static constexpr const char* record_name = "Marker";
  std::string build;
  std::string variant;
};
template <class V> void describe(Marker& r, V& v) {
  v("build", r.build, Req);
  v("variant", r.variant, Req);
}

// True for one path component that is not "", "." or "..", and holds no "/", "\" or NUL.
bool is_safe_variant(std::string_view variant);

fs::path engine_root();  // data folder + "engine"
// engine/<variant>; "E_ENGINE_VARIANT" for an unsafe name.
std::expected<fs::path, std::string> engine_dir(std::string_view variant);
fs::path engine_config_path();
std::optional<EngineConfig> read_engine_config(const fs::path& path);

// The installed variant's build ("custom" without a readable manifest), nothing when not installed.
std::optional<std::string> engine_build(std::string_view variant);
// The recorded choice while it is installed, else the first installed of ENGINE_VARIANTS. Never writes.
std::optional<std::string> active_engine();
// "E_ENGINE_VARIANT", "E_ENGINE_MISSING", or the system's text of a failed write of engine.json.
std::expected<void, std::string> engine_set_active(std::string_view variant);

// engine_info's answer.
Json engine_info_json();

// Unpacks the archives (ZIP or tar.gz) in order into the variant's folder, replacing it, and writes its
// manifest; stops the engine when it runs this variant (no event). Runs on the caller's thread.
std::expected<void, std::string> install_engine(std::string_view variant, const std::vector<std::string>& archives,
                                                std::string_view build);

// The finish value of an engine download job (with "type": ENGINE_FINISH_KIND). The archives' key keeps the
// name that saved jobs already carry.
inline constexpr std::string_view ENGINE_FINISH_KIND = "engine";
struct EngineFinish {
  static constexpr const char* record_name = "EngineFinish";
  std::string variant;
  std::string build;
  std::vector<std::string> archives;
};
template <class V> void describe(EngineFinish& r, V& v) {
  v("variant", r.variant, Req);
  v("build", r.build, Req);
  v("zips", r.archives, Req);
}

// Registers the engine's download-finish step (installs the archives, then deletes those in the engine's
// download folder). Once, at start.
void register_engine_finish_steps();

// How much one archive may unpack to: a release's largest library is far below a gibibyte, and an archive
// that inflates beyond these must not fill the disk.
struct ArchiveLimits {
  std::uint64_t entry_bytes = std::uint64_t{1} << 30;
  std::uint64_t total_bytes = std::uint64_t{4} << 30;
};

// Unpacks one archive flat into `dest` (see archive.cpp for the entry rules); "E_ZIP|…" past the limits.
std::expected<void, std::string> extract_archive(const fs::path& archive, const fs::path& dest,
                                                 const ArchiveLimits& limits = {});

// The variant and build worked out from archive file names.
struct ImportNames {
  std::string variant;
  std::string build;
};
ImportNames import_names(const std::vector<std::string>& paths);

// Command bodies (the commands emit the status afterwards).
std::expected<std::string, std::string> engine_import(const std::vector<std::string>& paths);
std::expected<void, std::string> engine_remove(std::string_view variant);
// Queues the variant's download job; answers the job id. Blocks while the release API is asked.
std::expected<std::string, std::string> engine_download(std::string_view variant);

}  // namespace velmor

// The signed self-update: `plugin:updater|check` and `plugin:updater|download_and_install`.
//
// `check` fetches the manifest and answers {version, currentVersion, date, body} when it names a newer
// version than this one, else null; it remembers what it found. `download_and_install` {id, version}
// downloads the file of that found update into memory, reporting progress as the event "updater-progress"
// with the payload {id, event, data}: event "Started" (data {contentLength}, 0 when unknown), "Progress"
// (data {chunkLength}) per received chunk, then "Finished" (no data) once the download is complete. Only
// then is the minisign signature checked against the build's public key; nothing on disk changes before.
// Install: the engine is stopped, the bytes are written to a temporary file beside the application file
// with its mode, renamed over it, and the application restarts.
//
// Nothing here touches GTK: the shell provides the application's path and the restart (updater_shell.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/dispatcher.hpp"
#include "shell/hosting.hpp"
#include "shell/update_manifest.hpp"

namespace velmor {

inline constexpr std::string_view UPDATE_MANIFEST_PATH = "/korvo-ai/latest.json";
inline constexpr const char* UPDATER_PROGRESS_EVENT = "updater-progress";
inline constexpr std::chrono::milliseconds DEFAULT_CHECK_TIMEOUT{20000};

struct UpdateLimits {
  // A download that receives nothing for this long ends with an error; a slow one that moves goes on.
  std::chrono::milliseconds stall{std::chrono::seconds(60)};
  // The whole file is held in memory until its signature is checked.
  std::uint64_t max_bytes = 512ull * 1024 * 1024;
};

// Ends this process and starts the (replaced) application file. Error: why it could not.
using RestartFn = std::function<std::expected<void, std::string>(const std::filesystem::path& application)>;

struct UpdaterSetup {
  std::string manifest_url;
  std::string public_key;  // base64 of the minisign public-key file; empty: no update can be installed
  UpdateLimits limits;
  std::filesystem::path application;  // the file an install replaces
  RestartFn restart;
};

// This build's manifest address (the maker's origin + `UPDATE_MANIFEST_PATH`) and public key (the CMake
// cache variable VELMOR_UPDATE_PUBKEY). Test builds take the key from VELMOR_TEST_UPDATE_PUBKEY when set.
UpdaterSetup build_updater_setup();

// The update the last successful check found, and whether an install runs. Lock taken alone, held only to
// read or change these fields.
class UpdaterCell {
 public:
  // What a check found (nothing: no newer version).
  void remember(std::optional<UpdateRelease> found);
  // Marks an install running and answers the found release of `version`. Errors: "E_BUSY" while one runs,
  // "E_UPDATE|<detail>" when the last check found no such version.
  std::expected<UpdateRelease, std::string> claim(const std::string& version);
  // The install that `claim` started has ended.
  void release();

 private:
  std::mutex lock_;
  std::optional<UpdateRelease> found_;
  bool busy_ = false;
};
extern UpdaterCell UPDATER;

// Blocking; answers the update as JSON, or null. Errors: "E_OFFLINE", "E_NET|<detail>", "E_UPDATE|<detail>".
CommandResult check_for_update(const UpdaterSetup& setup, std::chrono::milliseconds timeout);

// Called with each progress event name and its data (null for "Finished").
using ProgressFn = std::function<void(const char* event, const Json& data)>;

// The file's bytes. Errors: "E_OFFLINE", "E_NET|<detail>" (also a stall), "E_UPDATE|<detail>" (too large).
std::expected<std::string, std::string> download_update(const std::string& url, const UpdateLimits& limits,
                                                        const ProgressFn& progress);

// Checks `bytes` against the base64 signature file with the base64 public-key file. Error: "E_SIGNATURE|<why>".
std::expected<void, std::string> verify_update(std::string_view public_key, std::string_view signature,
                                               std::string_view bytes);

// Writes `bytes` to a fresh temporary file in the application's folder with the application file's mode,
// flushes it and renames it over the application file. On failure the temporary file is removed and the
// application file is untouched. Error: the system's text.
std::expected<void, std::string> install_in_place(const std::filesystem::path& application, std::string_view bytes);

// The whole `download_and_install` of the found update `version`; progress goes out as events tagged `id`.
// Ends with `setup.restart` after a successful install. Errors: "E_BUSY" while another runs, "E_UPDATE|..."
// when the last check found no such update, and those of the steps above.
std::expected<void, std::string> download_and_install(const UpdaterSetup& setup, const std::string& id,
                                                      const std::string& version);

// Registers both commands with the shell; they run on the task runtime.
void register_updater_commands(const HostingConfig& config, UpdaterSetup setup);

// updater_shell.cpp: the shell's registration, with this build's setup, the running executable as the
// application file and the real restart (main thread only).
void register_updater(const HostingConfig& config);

}  // namespace velmor

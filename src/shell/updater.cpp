/*
 * Checks for an update, then downloads, verifies and installs a found one in place, exposing both
 * as plugin commands that run on the task runtime. check_for_update fetches and parses the
 * manifest and stores a newer release in the global UPDATER cell. download_and_install must name
 * that same version. It claims the cell so that one install runs at a time, downloads into memory
 * within stall and size limits, and verifies the minisign signature. It then unloads the engine,
 * renames a temporary file over the application and calls the setup's restart. Errors are strings
 * led by a code such as "E_NET|" or "E_SIGNATURE|".
 */
#include "shell/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <utility>

#include "engine/engine_state.hpp"
#include "base/app_handle.hpp"
#include "base/folders.hpp"
#include "base/http.hpp"
#include "base/maker.hpp"
#include "base/minisign.hpp"
#include "base/settings.hpp"
#include "base/test_overrides.hpp"
#include "base/tasks.hpp"
#include "base/unique_fd.hpp"
#include "shell/ipc.hpp"

// Set by the build from the cache variable VELMOR_UPDATE_PUBKEY.
#ifndef VELMOR_UPDATE_PUBKEY
#define VELMOR_UPDATE_PUBKEY ""
#endif

namespace velmor {

// Process-wide: written by each check and claimed by each install from task threads, hence the
// mutex in every method.
UpdaterCell UPDATER;

// A check that finds nothing newer also overwrites the stored release, so a later claim for the
// earlier version fails.
void UpdaterCell::remember(std::optional<UpdateRelease> found) {
  std::lock_guard guard(lock_);
  found_ = std::move(found);
}

// The version must match the stored string exactly. A copy is returned, so the release stays
// stored for a retry, and busy_ stays set until release runs.
std::expected<UpdateRelease, std::string> UpdaterCell::claim(const std::string& version) {
  std::lock_guard guard(lock_);
  if (busy_) return std::unexpected("E_BUSY");
  if (!found_ || found_->version != version)
    return std::unexpected("E_UPDATE|no update to version " + version + " was found by the last check");
  busy_ = true;
  return *found_;
}

void UpdaterCell::release() {
  std::lock_guard guard(lock_);
  busy_ = false;
}

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t MANIFEST_LIMIT = 1024 * 1024;
// Upper bound on a caller's check timeout: one hour in milliseconds.
constexpr std::uint64_t MAX_CHECK_TIMEOUT_MS = 3'600'000;

// Details starting with "offline" become the bare code "E_OFFLINE"; every other detail follows
// "E_NET|".
std::string net_error(const std::string& detail) {
  if (detail.starts_with("offline")) return "E_OFFLINE";
  return "E_NET|" + detail;
}

// Only a lowercase "content-length" matches, and the first value made wholly of decimal digits
// wins. Values like "12 " or "-1" are skipped, leaving the length unknown if nothing else matches.
std::optional<std::uint64_t> content_length(const HttpHeaders& headers) {
  for (const auto& [name, value] : headers) {
    if (name != "content-length") continue;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec == std::errc() && end == value.data() + value.size()) return n;
  }
  return std::nullopt;
}

// Removes the temporary file unless the install got as far as renaming it.
struct TempFile {
  fs::path path;
  UniqueFd fd;
  bool keep = false;
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  // The descriptor is closed before unlinking. Once keep is set after the rename, the path names
  // the application file and must stay.
  ~TempFile() {
    fd.reset();
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

// Created only after a successful claim. Its destructor frees the cell on every exit from
// download_and_install, including error returns and exceptions.
struct BusyClaim {
  BusyClaim() = default;
  BusyClaim(const BusyClaim&) = delete;
  BusyClaim& operator=(const BusyClaim&) = delete;
  ~BusyClaim() { UPDATER.release(); }
};

// Missing notes or date are sent as null rather than left out.
Json update_answer(const UpdateRelease& release) {
  Json answer = Json::object();
  answer["version"] = release.version;
  answer["currentVersion"] = APP_VERSION;
  answer["date"] = release.pub_date ? Json(*release.pub_date) : Json(nullptr);
  answer["body"] = release.notes ? Json(*release.notes) : Json(nullptr);
  return answer;
}

// Task bodies answer once, whatever happens inside.
template <class Fn> void answer_from_task(Answer answer, Fn fn) {
  auto started = run_task([answer, fn = std::move(fn)] {
    try {
      auto result = fn();
      if (result) answer(true, to_compact(*result));
      else answer(false, result.error());
    } catch (const std::exception& e) {
      answer(false, std::string("E_UPDATE|") + e.what());
    }
  });
  // If run_task refuses the task, the body never runs and the refusal's error string is answered
  // instead.
  if (!started) answer(false, started.error());
}

}  // namespace

UpdaterSetup build_updater_setup() {
  UpdaterSetup setup;
  setup.manifest_url = maker_origin() + std::string(UPDATE_MANIFEST_PATH);
  setup.public_key = VELMOR_UPDATE_PUBKEY;
  if (auto key = test_overrides().update_pubkey) setup.public_key = *key;
  return setup;
}

CommandResult check_for_update(const UpdaterSetup& setup, std::chrono::milliseconds timeout) {
  // The global OFFLINE flag ends the check before any client is built.
  if (OFFLINE.load()) return std::unexpected("E_OFFLINE");
  HttpClient client = new_agent();
  // One timeout bounds connecting, headers and the whole request. Connecting keeps the agent's own
  // limit when it is shorter: an agent limit of 5000 ms against a 20000 ms timeout stays 5000.
  long limit = static_cast<long>(timeout.count());
  client.connect_timeout_ms = std::min(client.connect_timeout_ms, limit);
  client.header_timeout_ms = limit;
  client.total_timeout_ms = limit;
  HttpRequest request;
  request.url = setup.manifest_url;
  request.headers = {{"Accept", "application/json"}};
  request.body_limit = MANIFEST_LIMIT;
  auto response = http_request(client, request);
  if (!response) return std::unexpected(net_error(response.error()));

  auto release = parse_update_manifest(response->body);
  if (!release) return std::unexpected(release.error());
  // An unparsable current or offered version counts as not newer, so nothing is offered and the
  // stored release is cleared.
  auto current = parse_semver(APP_VERSION);
  auto offered = parse_semver(release->version);
  bool newer = current && offered && compare_semver(*offered, *current) > 0;
  UPDATER.remember(newer ? std::optional<UpdateRelease>(*release) : std::nullopt);
  if (!newer) return Json(nullptr);
  return update_answer(*release);
}

std::expected<std::string, std::string> download_update(const std::string& url, const UpdateLimits& limits,
                                                        const ProgressFn& progress) {
  // Unlike the check, the offline state here is read from the new client, not from the global
  // flag.
  HttpClient client = new_agent();
  if (client.offline) return std::unexpected("E_OFFLINE");

  // All callbacks, `cancelled` included, run on this thread.
  Clock::time_point last_activity = Clock::now();
  bool stalled = false;
  bool too_large = false;
  std::string bytes;

  HttpRequest request;
  request.url = url;
  // Progress counts the bytes as sent, and the signature covers them undecoded.
  request.headers = {{"Accept-Encoding", "identity"}};
  // Returns true once no header or chunk has arrived for limits.stall. The stalled flag lets the
  // error path tell a stall from other failures.
  request.cancelled = [&] {
    if (Clock::now() - last_activity < limits.stall) return false;
    stalled = true;
    return true;
  };
  // A declared length above max_bytes stops the download before any body arrives. A known length
  // presizes the buffer; an unknown one is reported as 0.
  auto on_headers = [&](long, const HttpHeaders& headers) {
    last_activity = Clock::now();
    auto length = content_length(headers);
    if (length && *length > limits.max_bytes) {
      too_large = true;
      return false;
    }
    if (length) bytes.reserve(static_cast<std::size_t>(*length));
    Json data = Json::object();
    data["contentLength"] = length.value_or(0);
    progress("Started", data);
    return true;
  };
  auto on_data = [&](std::string_view chunk) {
    last_activity = Clock::now();
    // The running total is also checked per chunk because the length may be absent or wrong. With
    // a 100-byte limit, 90 bytes held and a 20-byte chunk, 110 > 100 stops it.
    if (bytes.size() + chunk.size() > limits.max_bytes) {
      too_large = true;
      return false;
    }
    bytes.append(chunk);
    Json data = Json::object();
    data["chunkLength"] = chunk.size();
    progress("Progress", data);
    return true;
  };
  auto response = http_stream(client, request, on_headers, on_data);
  // The stall and size flags are set only by this function's callbacks, so they are tested before
  // falling back to the transport's detail.
  if (!response) {
    if (stalled)
      return std::unexpected("E_NET|the download stalled: nothing arrived for " +
                             std::to_string(limits.stall.count()) + " ms");
    if (too_large)
      return std::unexpected("E_UPDATE|the update is larger than " + std::to_string(limits.max_bytes) + " bytes");
    return std::unexpected(net_error(response.error()));
  }
  progress("Finished", Json(nullptr));
  return bytes;
}

std::expected<void, std::string> verify_update(std::string_view public_key, std::string_view signature,
                                               std::string_view bytes) {
  // Inputs are checked in order, so the error names the first one that is missing or not base64;
  // minisign_verify receives the decoded files.
  if (public_key.empty()) return std::unexpected("E_SIGNATURE|this build has no update key");
  auto key_file = base64_decode(public_key);
  if (!key_file) return std::unexpected("E_SIGNATURE|the update key is not base64");
  auto signature_file = base64_decode(signature);
  if (!signature_file) return std::unexpected("E_SIGNATURE|the signature is not base64");
  auto verified = minisign_verify(*key_file, *signature_file, bytes);
  if (!verified) return std::unexpected("E_SIGNATURE|" + verified.error());
  return {};
}

std::expected<void, std::string> install_in_place(const fs::path& application, std::string_view bytes) {
  struct stat info {};
  if (::stat(application.c_str(), &info) != 0) return std::unexpected(system_error_text(errno));
  // Only a regular file is replaced, and its mode is reused for the new file.
  if (!S_ISREG(info.st_mode)) return std::unexpected(system_error_text(EINVAL));

  // Same folder, so the rename is atomic; a fresh unpredictable name, opened exclusively.
  fs::path folder = application.parent_path();
  // mkostemp fills in the XXXXXX suffix in place and creates the file exclusively. temp.path is
  // set only after that succeeds, so a failed creation leaves nothing to unlink.
  std::string name = (folder / ("." + application.filename().string() + ".update-XXXXXX")).string();
  TempFile temp;
  temp.fd.reset(::mkostemp(name.data(), O_CLOEXEC));
  if (!temp.fd) return std::unexpected(system_error_text(errno));
  temp.path = name;

  // The mode is set and the data flushed before the rename, so after a crash the name never points
  // at a partial or non-executable file.
  if (int error = write_fully(temp.fd.fd, bytes)) return std::unexpected(system_error_text(error));
  if (::fchmod(temp.fd.fd, info.st_mode & 07777) != 0) return std::unexpected(system_error_text(errno));
  if (::fsync(temp.fd.fd) != 0) return std::unexpected(system_error_text(errno));
  // The result of closing is checked too, since close can report a write error.
  if (temp.fd.close() != 0) return std::unexpected(system_error_text(errno));
  if (::rename(temp.path.c_str(), application.c_str()) != 0) return std::unexpected(system_error_text(errno));
  temp.keep = true;

  // The rename itself must survive a crash too.
  sync_folder(folder);
  return {};
}

std::expected<void, std::string> download_and_install(const UpdaterSetup& setup, const std::string& id,
                                                      const std::string& version) {
  // A failed claim returns before BusyClaim exists, so an install already running keeps its busy
  // flag.
  auto claimed = UPDATER.claim(version);
  if (!claimed) return std::unexpected(claimed.error());
  const UpdateRelease release = std::move(*claimed);
  BusyClaim claim;
  // Without a key nothing could be verified: do not download at all.
  if (setup.public_key.empty()) return std::unexpected("E_SIGNATURE|this build has no update key");

  // Each event is wrapped with the caller's id; "Finished" carries null data, so its payload has
  // no data key.
  auto bytes = download_update(release.url, setup.limits, [&id](const char* event, const Json& data) {
    Json payload = Json::object();
    payload["id"] = id;
    payload["event"] = event;
    if (!data.is_null()) payload["data"] = data;
    emit_event(UPDATER_PROGRESS_EVENT, payload);
  });
  if (!bytes) return std::unexpected(bytes.error());
  auto verified = verify_update(setup.public_key, release.signature, *bytes);
  if (!verified) return verified;

  // The engine is unloaded only after the signature checks out, and before the file is replaced.
  engine_unload();
  auto installed = install_in_place(setup.application, *bytes);
  if (!installed) return installed;
  // Without a restart function the file is already replaced, but the result is still an error
  // asking the user to restart.
  if (!setup.restart) return std::unexpected("E_UPDATE|the update is installed; restart the application");
  auto restarted = setup.restart(setup.application);
  if (!restarted)
    return std::unexpected("E_UPDATE|the update is installed but the application could not restart: " +
                           restarted.error());
  return {};
}

void register_updater_commands(const HostingConfig& config, UpdaterSetup setup) {
  // One immutable setup is shared by both command closures and every task they start.
  auto shared = std::make_shared<const UpdaterSetup>(std::move(setup));

  register_plugin_command(config, "plugin:updater|check", [shared](const Args& args, Answer answer) {
    auto timeout = args.get<std::optional<std::uint64_t>>("timeout");
    if (!timeout) return answer(false, timeout.error());
    std::chrono::milliseconds limit = DEFAULT_CHECK_TIMEOUT;
    // An absent or zero timeout means the default. Positive values are capped at one hour, so
    // 7200000 becomes 3600000.
    if (timeout->value_or(0) > 0) limit = std::chrono::milliseconds(std::min(**timeout, MAX_CHECK_TIMEOUT_MS));
    answer_from_task(std::move(answer), [shared, limit] { return check_for_update(*shared, limit); });
  });

  register_plugin_command(config, "plugin:updater|download_and_install", [shared](const Args& args, Answer answer) {
    auto id = args.get<std::string>("id");
    if (!id) return answer(false, id.error());
    auto version = args.get<std::string>("version");
    if (!version) return answer(false, version.error());
    // The install's empty success is answered as JSON null.
    answer_from_task(std::move(answer), [shared, id = std::move(*id), version = std::move(*version)]() -> CommandResult {
      auto done = download_and_install(*shared, id, version);
      if (!done) return std::unexpected(done.error());
      return Json(nullptr);
    });
  });
}

}  // namespace velmor

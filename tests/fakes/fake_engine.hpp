// Helpers around the fake llama-server (tests/fakes/llama_server/fake_llama_server.cpp, whose header comment
// lists its script keys): release-like archives that hold it, installing it as a variant, and reading what
// it recorded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "support/ports.hpp"
#include "support/test_support.hpp"

namespace velmor::testing {

namespace fs = std::filesystem;

fs::path fake_llama_server_path();

struct ArchiveEntry {
  std::string name;
  std::string data;
  unsigned mode = 0644;
  std::optional<std::string> symlink;  // a symbolic link to this target
  bool folder = false;
};

enum class ArchiveKind { tar_gz, zip, zip_encrypted };

// Writes the entries, in order, as a gzip-compressed tar or a ZIP archive.
void write_archive(const fs::path& path, ArchiveKind kind, const std::vector<ArchiveEntry>& entries);

// A Linux release's layout: the inner folder "llama-<build>/" with the fake as "llama-server" (0755), the
// library "libllama.so.0.0.1" and the links "libllama.so.0" -> "libllama.so.0.0.1", "libllama.so" ->
// "libllama.so.0".
std::vector<ArchiveEntry> release_entries(const std::string& build = "b1");

// Packs `release_entries` into `folder/name` (tar.gz unless the name ends in ".zip") and answers its path.
fs::path make_release_archive(const fs::path& folder, const std::string& name, const std::string& build = "b1");

// Installs the fake engine as `variant` through install_engine (for suites that need a runnable engine).
void install_fake_engine(const std::string& variant = "cpu");

// Every JSON line that the fake appended to its record file ("<model>.record.jsonl"), but one it is still
// writing.
std::vector<Json> read_fake_record(const fs::path& model_path);

// The fake started directly, with `script` as its model file `folder/model.json`, on a port reserved for it
// (for suites that talk to an engine without loading one). The constructor waits, bounded, until /health
// answers 200; `healthy` says whether it did. Killed and reaped when it goes.
struct FakeEngineProcess {
  ReservedPort reserved;
  std::uint16_t port = 0;
  pid_t pid = -1;
  bool healthy = false;
  FakeEngineProcess(const fs::path& folder, const Json& script, const std::optional<std::string>& key);
  ~FakeEngineProcess() { kill_now(); }
  FakeEngineProcess(const FakeEngineProcess&) = delete;
  FakeEngineProcess& operator=(const FakeEngineProcess&) = delete;
  void kill_now();
};

// Waits until a server on the loopback `port` answers /health with 200, at most `limit` (a sanitizer build
// on a busy machine can take seconds to start one).
bool wait_for_health(std::uint16_t port, std::chrono::seconds limit = std::chrono::seconds(60));

}  // namespace velmor::testing

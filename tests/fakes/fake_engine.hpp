// Helpers around the fake llama-server (tests/fakes/llama_server/fake_llama_server.cpp, whose header comment
// lists its script keys): release-like archives that hold it, installing it as a variant, and reading what
// it recorded.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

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

// Every JSON line that the fake appended to its record file ("<model>.record.jsonl").
std::vector<Json> read_fake_record(const fs::path& model_path);

}  // namespace velmor::testing

/*
 * Builds fixtures around the fake llama-server: release-shaped archives written with libarchive,
 * an install of one through install_engine, a reader for the JSON lines the fake records, and
 * FakeEngineProcess, which spawns the fake on a reserved loopback port. install_fake_engine chains
 * release_entries (the fake's binary plus library files and links) into make_release_archive, then
 * hands the archive's path to install_engine. Spawned processes are polled on /health and ended
 * with SIGKILL.
 */
#include "fakes/fake_engine.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "engine/variants.hpp"

extern char** environ;

namespace velmor::testing {

fs::path fake_llama_server_path() { return VELMOR_FAKE_LLAMA_SERVER; }

void write_archive(const fs::path& path, ArchiveKind kind, const std::vector<ArchiveEntry>& entries) {
  archive* a = archive_write_new();
  // Only the two zip kinds pick zip; the encrypted one must have its option and a fixed passphrase
  // accepted before the archive is opened, or the call throws with libarchive's message.
  if (kind == ArchiveKind::zip || kind == ArchiveKind::zip_encrypted) {
    archive_write_set_format_zip(a);
    if (kind == ArchiveKind::zip_encrypted &&
        (archive_write_set_options(a, "zip:encryption=zipcrypt") != ARCHIVE_OK ||
         archive_write_set_passphrase(a, "secret") != ARCHIVE_OK))
      throw std::runtime_error(std::string("archive encryption: ") + archive_error_string(a));
  } else {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  }
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK)
    throw std::runtime_error(std::string("archive open: ") + archive_error_string(a));
  for (const ArchiveEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    if (e.folder) {
      archive_entry_set_filetype(entry, AE_IFDIR);
      archive_entry_set_perm(entry, 0755);
    } else if (e.symlink) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.symlink->c_str());
      archive_entry_set_perm(entry, 0777);
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, e.mode);
      // The size goes in before archive_write_header, since the header records it and the data
      // written next must match it.
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
    }
    if (archive_write_header(a, entry) != ARCHIVE_OK)
      throw std::runtime_error(std::string("archive header: ") + archive_error_string(a));
    // Folders and links carry no data, and an empty file needs no write after its header.
    if (!e.folder && !e.symlink && !e.data.empty())
      archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

std::vector<ArchiveEntry> release_entries(const std::string& build) {
  std::ifstream in(fake_llama_server_path(), std::ios::binary);
  std::stringstream program;
  program << in.rdbuf();
  std::string top = "llama-" + build + "/";
  return {
      {.name = top, .folder = true},
      {.name = top + "llama-server", .data = program.str(), .mode = 0755},
      {.name = top + "libllama.so.0.0.1", .data = "library bytes", .mode = 0644},
      {.name = top + "libllama.so.0", .symlink = "libllama.so.0.0.1"},
      {.name = top + "libllama.so", .symlink = "libllama.so.0"},
  };
}

fs::path make_release_archive(const fs::path& folder, const std::string& name, const std::string& build) {
  fs::create_directories(folder);
  fs::path path = folder / name;
  // Only the suffix decides: "x.zip" gives zip, while "x.tar.gz" or any name under four characters
  // gives tar_gz.
  bool zip = name.size() >= 4 && name.substr(name.size() - 4) == ".zip";
  write_archive(path, zip ? ArchiveKind::zip : ArchiveKind::tar_gz, release_entries(build));
  return path;
}

void install_fake_engine(const std::string& variant) {
  // The process id keeps concurrent test processes from sharing one folder.
  fs::path folder = fs::temp_directory_path() / ("velmor-fake-release-" + std::to_string(::getpid()));
  fs::path archive = make_release_archive(folder, "llama-b1-bin-ubuntu-x64.tar.gz");
  auto installed = install_engine(variant, {archive.string()}, "b1");
  std::error_code ec;
  // Removed before the result is checked, and with an error code, so a failed removal does not
  // throw over the install's own error.
  fs::remove_all(folder, ec);
  if (!installed) throw std::runtime_error("install_fake_engine: " + installed.error());
}

std::vector<Json> read_fake_record(const fs::path& model_path) {
  std::vector<Json> lines;
  // The fake may be appending while this reads: text after the last line break is a line still written.
  std::string text = read_text(model_path.string() + ".record.jsonl");
  // A turn with end equal to start, an empty line, is skipped. For "a\n\nb", "a" is parsed, the
  // empty line is skipped and "b" is left out.
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    if (end > start) lines.push_back(Json::parse(text.substr(start, end - start)));
  return lines;
}

FakeEngineProcess::FakeEngineProcess(const fs::path& folder, const Json& script, const std::optional<std::string>& key)
    : reserved(reserve_port()), port(reserved.port) {
  fs::path model = folder / "model.json";
  write_text(model, script.dump());
  std::string program = fake_llama_server_path().string();
  std::vector<std::string> args{program, "--host", "127.0.0.1", "--port", std::to_string(port), "-m", model.string()};
  if (key) args.insert(args.end(), {"--api-key", *key});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A failed spawn leaves pid at -1, so kill_now does nothing and healthy turns false without any
  // wait.
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid = -1;
  healthy = pid > 0 && wait_for_health(port);
}

void FakeEngineProcess::kill_now() {
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
}

bool wait_for_health(std::uint16_t port, std::chrono::seconds limit) {
  httplib::Client client("127.0.0.1", port);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // res is empty while nothing listens yet; a 60-second limit with 20 ms pauses allows about
    // 3000 tries.
    if (auto res = client.Get("/health"); res && res->status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace velmor::testing

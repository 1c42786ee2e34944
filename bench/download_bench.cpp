// A large file downloaded, verified and flushed to disk from a loopback server, side by side in one run
// with `curl -o` followed at once by `sync <file>` (which verifies nothing). Our download runs in a child
// process (this program with --child) so that its peak resident memory is its own; curl and sync run as
// child processes too.
//
//   bench/run download [size in MiB, default 2048] [rounds, default 2]
//
// Prints, per round, the wall times, our peak resident memory and the ratio of ours to curl + sync.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "download/downloads.hpp"
#include "download/sha256.hpp"
#include "fakes/file_server.hpp"
#include "base/folders.hpp"

extern char** environ;

namespace velmor {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Run {
  double seconds = 0;
  int status = -1;
  std::string output;
};

// Runs a program, returns its wall time, peak memory and standard output.
Run run(const std::vector<std::string>& args) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Run r;
  auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) std::abort();
  ::close(pipe_fds[1]);
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) r.output.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  ::waitpid(pid, &r.status, 0);
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  posix_spawn_file_actions_destroy(&actions);
  return r;
}

// Writes `size` bytes of a fast pseudo-random stream and answers their SHA-256.
std::string make_source(const fs::path& path, std::uint64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) std::abort();
  Sha256 sha;
  std::vector<std::uint64_t> block(1 << 20);  // 8 MiB
  std::uint64_t x = 88172645463325252ull;
  for (std::uint64_t written = 0; written < size;) {
    for (auto& word : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      word = x;
    }
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size - written, block.size() * 8));
    if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) std::abort();
    sha.update(std::string_view(reinterpret_cast<const char*>(block.data()), n));
    written += n;
  }
  // On disk before the first round, whose flush would otherwise wait behind this file's.
  ::fsync(fd);
  ::close(fd);
  return sha.hex_digest();
}

std::string file_digest(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return "";
  Sha256 sha;
  std::vector<char> buffer(8 << 20);
  ssize_t n;
  while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) sha.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  ::close(fd);
  return sha.hex_digest();
}

std::expected<void, std::string> finish_nothing(const Json&) { return {}; }

// The child: one job, run to its end. Prints the final state and error.
int child_main(char** argv) {
  FileSpec file;
  file.url = argv[2];
  file.dest = argv[3];
  file.size = std::stoull(argv[4]);
  file.sha256 = argv[5];
  register_finish_step("model", &finish_nothing);
  auto id = start_download("model", "bench", "Bench", {file}, Json{{"type", "model"}});
  if (!id) {
    std::printf("error %s\n", id.error().c_str());
    return 1;
  }
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto entry = DOWNLOADS.copy(*id).value();
    if (entry.state == DownloadState::done || entry.state == DownloadState::error) {
      std::string status = read_file("/proc/self/status", SYSTEM_FILE_CAP).value_or("");
      auto at = status.find("VmHWM:");
      std::string hwm = at == std::string::npos ? "" : status.substr(at, status.find('\n', at) - at);
      std::printf("%s %s %s\n", download_state_text(entry.state), entry.error.value_or("").c_str(), hwm.c_str());
      return entry.state == DownloadState::done ? 0 : 1;
    }
  }
}

int bench_main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 2048;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 2;
  const std::uint64_t size = mib * 1048576;
  char pattern[] = "/var/tmp/velmor-download-bench-XXXXXX";
  fs::path folder = ::mkdtemp(pattern);
  ::setenv("LOCALAPPDATA", folder.c_str(), 1);
  std::printf("making a %llu MiB source file in %s\n", static_cast<unsigned long long>(mib), folder.c_str());
  const std::string digest = make_source(folder / "source.bin", size);

  testing::FakeFileServer server;
  server.put_file("/model.gguf", folder / "source.bin");
  testing::Behaviour big_sends;
  big_sends.chunk = 1048576;
  server.set_fallback("/model.gguf", big_sends);
  const std::string url = server.url("/model.gguf");
  const std::string self = fs::read_symlink("/proc/self/exe").string();

  std::printf("%-6s %10s %10s %10s %16s %8s\n", "round", "curl (s)", "sync (s)", "ours (s)", "ours peak (MiB)",
              "ratio");
  bool all_ok = true;
  for (int round = 1; round <= rounds; ++round) {
    const fs::path theirs = folder / "curl.bin";
    Run curl = run({"curl", "-s", "-S", "-o", theirs.string(), url});
    Run sync = run({"sync", theirs.string()});
    bool curl_ok = curl.status == 0 && file_digest(theirs) == digest;  // checked after the timing
    fs::remove(theirs);

    const fs::path ours_path = folder / "ours.bin";
    Run ours = run({self, "--child", url, ours_path.string(), std::to_string(size), digest});
    bool ours_ok = ours.status == 0 && fs::file_size(ours_path) == size;
    // The child's own high-water mark (wait4's figure would include this process's, inherited at spawn).
    double peak_mib = 0;
    if (auto at = ours.output.find("VmHWM:"); at != std::string::npos)
      peak_mib = std::strtod(ours.output.c_str() + at + 6, nullptr) / 1024.0;
    fs::remove(ours_path);
    fs::remove(folder / "KorvoAI" / "downloads.json");

    double baseline = curl.seconds + sync.seconds;
    std::printf("%-6d %10.2f %10.2f %10.2f %16.1f %8.3f%s%s\n", round, curl.seconds, sync.seconds, ours.seconds,
                peak_mib, ours.seconds / baseline, curl_ok ? "" : "  (curl run failed)",
                ours_ok ? "" : ("  (ours failed: " + ours.output + ")").c_str());
    all_ok = all_ok && curl_ok && ours_ok;
  }
  fs::remove_all(folder);
  return all_ok ? 0 : 1;
}

}  // namespace
}  // namespace velmor

int main(int argc, char** argv) {
  if (argc > 5 && std::string(argv[1]) == "--child") return velmor::child_main(argv);
  return velmor::bench_main(argc, argv);
}

#include "support/processes.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "base/folders.hpp"

namespace velmor::testing {

namespace {

namespace fs = std::filesystem;

// Reading a file of a process that ends between the open and the read fails (ESRCH): it answers nothing,
// as a process that was never there.
std::optional<std::string> read_proc_file(const fs::path& path) { return read_file(path, SYSTEM_FILE_CAP); }

// The fields of /proc/<pid>/stat after the name: "S ppid …".
std::optional<std::string> stat_after_name(const fs::path& process) {
  auto stat = read_proc_file(process / "stat");
  if (!stat) return std::nullopt;
  // "pid (name) S …": the name may hold spaces and parentheses, the last ')' ends it.
  std::size_t end_of_name = stat->rfind(')');
  if (end_of_name == std::string::npos || end_of_name + 2 >= stat->size()) return std::nullopt;
  return stat->substr(end_of_name + 2);
}

}  // namespace

std::optional<char> process_state(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto fields = stat_after_name("/proc/" + std::to_string(pid));
  if (!fields) return std::nullopt;
  return fields->front();
}

std::vector<pid_t> child_processes() {
  std::vector<pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const pid_t pid = std::atoi(entry.path().filename().c_str());  // 0 for the entries that are no process
    if (pid <= 0) continue;
    // After the state letter comes the parent's id.
    auto fields = stat_after_name(entry.path());
    if (fields && std::atoi(fields->c_str() + 1) == ::getpid()) children.push_back(pid);
  }
  return children;
}

bool process_with_argument(const std::string& arg) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    auto cmdline = read_proc_file(entry.path() / "cmdline");
    if (!cmdline) continue;
    for (std::size_t start = 0; start < cmdline->size();) {
      std::size_t stop = cmdline->find('\0', start);
      if (stop == std::string::npos) stop = cmdline->size();
      if (std::string_view(*cmdline).substr(start, stop - start) == arg) return true;
      start = stop + 1;
    }
  }
  return false;
}

}  // namespace velmor::testing

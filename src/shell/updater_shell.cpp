// The updater's ties to the running shell: which file is the application, and how it restarts.
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>

#include <future>
#include <vector>

#include "base/folders.hpp"
#include "shell/shell.hpp"
#include "shell/updater.hpp"

extern char** environ;

namespace velmor {
namespace {

namespace fs = std::filesystem;

// Resolved once at start: after an install replaced the file, /proc/self/exe names it "(deleted)".
fs::path running_executable() {
  std::error_code ec;
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : path;
}

// This process's arguments after the program, so the new application starts as this one did.
std::vector<std::string> own_arguments() {
  std::vector<std::string> args;
  auto cmdline = read_file("/proc/self/cmdline", SYSTEM_FILE_CAP);
  if (!cmdline) return args;
  std::string_view rest = *cmdline;
  while (!rest.empty()) {
    auto end = rest.find('\0');
    args.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

// A detached start in a session of its own; nothing of this process's signal setup carries over.
std::expected<void, std::string> start_application(const fs::path& application) {
  std::vector<std::string> args = own_arguments();
  args.insert(args.begin(), application.string());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attributes;
  if (int rc = posix_spawnattr_init(&attributes); rc != 0) return std::unexpected(system_error_text(rc));
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, application.c_str(), nullptr, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) return std::unexpected(system_error_text(rc));
  return {};
}

// Main thread: the new instance must find the single-instance lock free, or it would hand over to us.
std::expected<void, std::string> restart_now(const fs::path& application) {
  release_single_instance();
  auto started = start_application(application);
  if (!started) return started;
  gtk_main_quit();
  return {};
}

// Waits for the main loop, so never call it on the main thread (the install runs on the task runtime).
std::expected<void, std::string> restart_from_any_thread(const fs::path& application) {
  auto done = std::make_shared<std::promise<std::expected<void, std::string>>>();
  auto result = done->get_future();
  dispatch([done, application] { done->set_value(restart_now(application)); });
  return result.get();
}

}  // namespace

void register_updater(const HostingConfig& config) {
  UpdaterSetup setup = build_updater_setup();
  setup.application = running_executable();
  setup.restart = restart_from_any_thread;
  register_updater_commands(config, std::move(setup));
}

}  // namespace velmor

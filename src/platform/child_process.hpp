// Child processes tied to the application's lifetime (the engine).
//
// A child is started with fork+exec from the calling thread: standard input from /dev/null, standard output
// and error as close-on-exec pipes handed to the caller, no other descriptor of the application, its own
// process group, SIGKILL as its parent-death signal and SIGPIPE reset to the default. The parent-death
// signal fires when the *thread* that forked ends, so spawn only from a thread that outlives the child: one
// that lives as long as the application (the main thread), or one that ends only once the child is no longer
// wanted.
//
// The child is known by a pidfd, so no signal can reach an unrelated process that reused its id. Only the
// owner of a `ChildProcess` reaps it (`wait`, or the destructor); `has_exited` only peeks (WNOWAIT).
// Nothing else in the process may reap children it does not own (no waitpid(-1), no SIGCHLD set to
// SIG_IGN), or the exit of a child would go unseen.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/unique_fd.hpp"

namespace velmor {

struct SpawnSpec {
  std::filesystem::path program;
  std::vector<std::string> args;        // without the program itself
  std::filesystem::path cwd;
  // Changes to the inherited environment: a value sets the variable, nullopt removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
};

// How a child ended.
struct ExitStatus {
  bool signaled = false;
  int code = 0;  // exit code, or the signal number when `signaled`
};

struct ChildProcess {
  pid_t pid = -1;
  UniqueFd pidfd;
  bool reaped = false;
  ExitStatus status;

  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child still running is killed and reaped: nothing outlives its owner.
  ~ChildProcess();

  // The exit status when the child has ended, without reaping it (nullopt while it runs or when the
  // check itself fails).
  std::optional<ExitStatus> has_exited() const;
  // SIGKILL to the child and its process group; nothing when it is gone.
  void kill_now();
  // Reaps the child, waiting without a limit; repeated calls answer the stored status.
  ExitStatus wait();
};

struct SpawnedChild {
  ChildProcess process;
  UniqueFd out;  // read end of the child's standard output
  UniqueFd err;  // read end of the child's standard error
};

// Starts the program. An exec failure is reported here through a close-on-exec pipe, as the system's
// error text (for example "No such file or directory (os error 2)").
std::expected<SpawnedChild, std::string> spawn_child(const SpawnSpec& spec);

}  // namespace velmor

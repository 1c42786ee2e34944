// Processes seen through /proc. Any of them may end while it is read: one that does is simply not there.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace velmor::testing {

// The state letter of /proc/<pid>/stat ('R', 'S', 'Z' for one that ended and waits to be reaped, …), or
// nothing when there is no such process.
std::optional<char> process_state(pid_t pid);

// Whether a live process has `arg` among its arguments (one that ended shows none).
bool process_with_argument(const std::string& arg);

// The children of this process: running, or ended and waiting to be reaped.
std::vector<pid_t> child_processes();

}  // namespace velmor::testing

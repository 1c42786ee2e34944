// The runtime for task commands and other short background jobs. Any number of tasks run at once: an idle
// worker takes the next one, and a new worker starts when none is idle, so a command that works on files
// never waits behind one that waits on the network.
#pragma once

#include <functional>

namespace velmor {

void run_task(std::function<void()> task);

// Waits for running tasks and joins every worker; later `run_task` calls run the task inline.
void shutdown_tasks();

}  // namespace velmor

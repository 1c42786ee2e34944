// The runtime for task commands and other short background jobs. Any number of tasks run at once: an idle
// worker takes the next one, and a new worker starts when none is idle, so a command that works on files
// never waits behind one that waits on the network. A worker left idle for a while ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace velmor {

// Queues the task. Error: the system's text when no worker could take it and none could be started (the
// task is dropped and never runs).
std::expected<void, std::string> run_task(std::function<void()> task);

#ifdef VELMOR_TEST_HOOKS
// Threads the pool holds now: busy or idle workers (one that ends lets itself go at once, joined by nobody).
std::size_t task_worker_count();
// Whether another thread holds the pool's lock now (asked from a thread that does not hold it).
bool task_pool_lock_held_for_tests();
// How long a worker waits for work before it ends.
void set_task_idle_limit_for_tests(std::chrono::milliseconds limit);
// While set, starting a worker fails as when the system has no threads left.
void set_task_start_failure_for_tests(bool fail);
#endif

}  // namespace velmor

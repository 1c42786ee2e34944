/*
 * Runs queued closures on worker threads, starting a new worker whenever queued tasks outnumber
 * idle ones; workers live until stop. One mutex guards the queue, idle count, worker list and stop
 * flag. After stop, run_task runs the task on the caller's thread.
 */
#include "lib/tasks.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace velmor {
namespace {

struct TaskPool {
  std::mutex lock;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  std::vector<std::thread> workers;
  std::size_t idle = 0;
  bool stopping = false;

  ~TaskPool() { stop(); }

  void worker() {
    std::unique_lock guard(lock);
    for (;;) {
      ++idle;
      wake.wait(guard, [&] { return stopping || !queue.empty(); });
      --idle;
      // Reached only when stopping and the queue is drained, so tasks already queued still run.
      if (queue.empty()) return;
      auto task = std::move(queue.front());
      queue.pop_front();
      guard.unlock();
      try {
        task();
      } catch (...) {
        // The dispatcher answers its own failures; nothing else may take a worker down.
      }
      guard.lock();
    }
  }

  void stop() {
    std::vector<std::thread> joining;
    {
      std::lock_guard guard(lock);
      stopping = true;
      // Joined outside the lock, because a worker needs the lock to leave its loop.
      joining.swap(workers);
    }
    wake.notify_all();
    for (auto& t : joining) t.join();
  }
};

TaskPool& pool() {
  static TaskPool instance;
  return instance;
}

}  // namespace

void run_task(std::function<void()> task) {
  TaskPool& p = pool();
  {
    std::lock_guard guard(p.lock);
    if (!p.stopping) {
      p.queue.push_back(std::move(task));
      // For example, one idle worker and two queued tasks start a second worker.
      if (p.idle < p.queue.size()) p.workers.emplace_back([&p] { p.worker(); });
      p.wake.notify_one();
      return;
    }
  }
  task();
}

void shutdown_tasks() { pool().stop(); }

}  // namespace velmor

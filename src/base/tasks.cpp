#include "base/tasks.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/folders.hpp"

namespace velmor {
namespace {

// A burst of slow commands starts many workers; they do not outlive the burst by much.
constexpr std::chrono::milliseconds DEFAULT_IDLE_LIMIT{30000};

#ifdef VELMOR_TEST_HOOKS
std::atomic<bool> fail_start{false};
#endif

// Workers that have left the pool's books (detached) but are still on their way out. `stop` waits for them,
// so that none touches the pool after it is gone; the counter itself outlives every thread.
std::atomic<std::size_t> leaving{0};

// Runs one task and frees it (its captures may be large: a chat, say) with no lock held.
void run_one(std::function<void()> task) {
  try {
    task();
  } catch (...) {
    // The dispatcher answers its own failures; nothing else may take a worker down.
  }
}

struct TaskPool {
  std::mutex lock;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  std::vector<std::thread> workers;
  std::chrono::milliseconds idle_limit = DEFAULT_IDLE_LIMIT;
  std::size_t idle = 0;
  bool stopping = false;

  ~TaskPool() { stop(); }

  void worker() {
    std::unique_lock guard(lock);
    for (;;) {
      ++idle;
      // The limit is read again after every wake, so a changed limit applies to waiting workers too.
      const auto since = std::chrono::steady_clock::now();
      while (!stopping && queue.empty()) {
        if (std::chrono::steady_clock::now() - since >= idle_limit) {
          --idle;
          retire();
          guard.unlock();
          leaving.fetch_sub(1);
          leaving.notify_all();
          return;
        }
        wake.wait_until(guard, since + idle_limit);
      }
      --idle;
      if (queue.empty()) return;
      auto task = std::move(queue.front());
      queue.pop_front();
      guard.unlock();
      run_one(std::move(task));
      guard.lock();
    }
  }

  // Called under the lock by a worker that ends. Nobody else may be around to join it (the last worker of a
  // burst), so it lets itself go: the system frees the thread as soon as it has ended.
  void retire() {
    auto self = std::find_if(workers.begin(), workers.end(),
                             [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
    leaving.fetch_add(1);
    if (self == workers.end()) return;
    self->detach();
    workers.erase(self);
  }

  void start_worker() {
#ifdef VELMOR_TEST_HOOKS
    if (fail_start.load()) throw std::system_error(EAGAIN, std::generic_category());
#endif
    workers.emplace_back([this] { worker(); });
  }

  void stop() {
    std::vector<std::thread> joining;
    {
      std::lock_guard guard(lock);
      stopping = true;
      joining.swap(workers);
    }
    wake.notify_all();
    for (auto& t : joining) t.join();
    for (std::size_t n = leaving.load(); n != 0; n = leaving.load()) leaving.wait(n);
  }
};

TaskPool& pool() {
  static TaskPool instance;
  return instance;
}

}  // namespace

std::expected<void, std::string> run_task(std::function<void()> task) {
  TaskPool& p = pool();
  {
    std::unique_lock guard(p.lock);
    if (!p.stopping) {
      p.queue.push_back(std::move(task));
      if (p.idle < p.queue.size()) {
        try {
          p.start_worker();
        } catch (const std::system_error& e) {
          std::function<void()> dropped = std::move(p.queue.back());
          p.queue.pop_back();
          guard.unlock();  // the dropped task is freed outside the lock
          return std::unexpected(system_error_text(e.code()));
        }
      }
      p.wake.notify_one();
      return {};
    }
  }
  run_one(std::move(task));
  return {};
}

#ifdef VELMOR_TEST_HOOKS
std::size_t task_worker_count() {
  TaskPool& p = pool();
  std::lock_guard guard(p.lock);
  return p.workers.size();
}

bool task_pool_lock_held_for_tests() {
  TaskPool& p = pool();
  if (!p.lock.try_lock()) return true;
  p.lock.unlock();
  return false;
}

void set_task_idle_limit_for_tests(std::chrono::milliseconds limit) {
  TaskPool& p = pool();
  {
    std::lock_guard guard(p.lock);
    p.idle_limit = limit;
  }
  p.wake.notify_all();
}

void set_task_start_failure_for_tests(bool fail) { fail_start.store(fail); }
#endif

}  // namespace velmor

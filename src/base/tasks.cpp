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

struct TaskPool {
  std::mutex lock;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  std::vector<std::thread> workers;
  std::vector<std::thread> ended;  // workers that retired; joined by the next caller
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
          return;
        }
        wake.wait_until(guard, since + idle_limit);
      }
      --idle;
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

  // Called under the lock by a worker that ends: its handle moves to `ended` for someone else to join.
  void retire() {
    auto self = std::find_if(workers.begin(), workers.end(),
                             [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
    if (self == workers.end()) return;
    ended.push_back(std::move(*self));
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
      for (auto& t : ended) joining.push_back(std::move(t));
      ended.clear();
    }
    wake.notify_all();
    for (auto& t : joining) t.join();
  }
};

TaskPool& pool() {
  static TaskPool instance;
  return instance;
}

void join_all(std::vector<std::thread>& threads) {
  for (auto& t : threads) t.join();
}

}  // namespace

std::expected<void, std::string> run_task(std::function<void()> task) {
  TaskPool& p = pool();
  std::vector<std::thread> retired;
  {
    std::unique_lock guard(p.lock);
    if (!p.stopping) {
      retired.swap(p.ended);
      p.queue.push_back(std::move(task));
      if (p.idle < p.queue.size()) {
        try {
          p.start_worker();
        } catch (const std::system_error& e) {
          p.queue.pop_back();
          guard.unlock();
          join_all(retired);
          return std::unexpected(system_error_text(e.code()));
        }
      }
      p.wake.notify_one();
      guard.unlock();
      join_all(retired);  // these have left their loop: the joins are immediate
      return {};
    }
  }
  task();
  return {};
}

#ifdef VELMOR_TEST_HOOKS
std::size_t task_worker_count() {
  TaskPool& p = pool();
  std::lock_guard guard(p.lock);
  return p.workers.size();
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

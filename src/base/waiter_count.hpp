// A lock's waiters, counted in the test build only, so that a test can wait until a thread blocks on the lock
// instead of sleeping and hoping that it did.
#pragma once

#include <atomic>
#include <mutex>

namespace velmor {

class WaiterCount {
 public:
  // Takes `mutex` as `Lock` (a unique or a shared lock), counted while it waits.
  template <class Lock, class Mutex> Lock take(Mutex& mutex) {
#ifdef VELMOR_TEST_HOOKS
    Lock guard(mutex, std::try_to_lock);
    if (guard.owns_lock()) return guard;
    ++waiting_;
    guard.lock();
    --waiting_;
    return guard;
#else
    return Lock(mutex);
#endif
  }

#ifdef VELMOR_TEST_HOOKS
  int waiting() const { return waiting_.load(); }

 private:
  std::atomic<int> waiting_{0};
#endif
};

}  // namespace velmor

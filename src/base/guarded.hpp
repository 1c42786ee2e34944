// A value that is reached only under its own lock. The lock is private: `with` is the only way in, so a
// caller cannot forget the lock. `with` answers a copy of what `fn` returns, so a reference cannot leave it;
// a pointer, iterator or view into the value still can, and must not be used once `with` has returned.
#pragma once

#include <mutex>
#include <utility>

namespace velmor {

template <class T> class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Runs `fn(value)` under the lock and returns a copy of its result (a reference decays to a value; a
  // pointer or view stays one). The return type is deduced, so a generic lambda is instantiated only for
  // the overload that is called.
  template <class Fn> auto with(Fn&& fn) {
    std::lock_guard guard(lock_);
    return std::forward<Fn>(fn)(value_);
  }
  template <class Fn> auto with(Fn&& fn) const {
    std::lock_guard guard(lock_);
    return std::forward<Fn>(fn)(value_);
  }

  T copy() const {
    std::lock_guard guard(lock_);
    return value_;
  }

 private:
  mutable std::mutex lock_;
  T value_{};
};

}  // namespace velmor

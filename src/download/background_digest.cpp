/*
 * Chunks go through a bounded queue to one hashing thread, which takes them in order and updates
 * the shared digest outside the lock; when no thread could be started, `feed` hashes on the
 * caller's thread instead. `restart` and `hex_digest` first wait, holding the lock, until the
 * queue is empty and no chunk is in hand, so they touch the digest only while the thread does not.
 * A failure of the thread is kept until the next read rethrows it or a restart drops it.
 */
#include "download/background_digest.hpp"

#include <system_error>

namespace velmor {

BackgroundDigest::BackgroundDigest(Sha256& digest, std::size_t capacity) : digest_(digest), capacity_(capacity) {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No thread: `feed` hashes on the caller's.
  }
}

BackgroundDigest::~BackgroundDigest() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
    // Waiting chunks are dropped unhashed; a chunk already in hand is finished before `join`
    // returns.
    queue_.clear();
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void BackgroundDigest::run() {
  std::unique_lock guard(lock_);
  for (;;) {
    changed_.wait(guard, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    auto chunk = std::move(queue_.front());
    queue_.pop_front();
    // Set before the lock is dropped, so `drain` cannot see an empty queue while this chunk is
    // still unhashed.
    hashing_ = true;
    // Wakes a `feed` waiting for room.
    changed_.notify_all();
    guard.unlock();
    std::exception_ptr error;
    try {
      digest_.update(*chunk);
    } catch (...) {
      error = std::current_exception();
    }
    // The chunk is released before the lock is taken again.
    chunk.reset();
    guard.lock();
    // Only the first failure is kept.
    if (error && !failure_) failure_ = error;
    hashing_ = false;
    changed_.notify_all();
  }
}

void BackgroundDigest::feed(std::shared_ptr<const std::string> chunk) {
  if (!thread_.joinable()) {
    digest_.update(*chunk);
    return;
  }
  {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return queue_.size() < capacity_; });
    queue_.push_back(std::move(chunk));
  }
  changed_.notify_all();
}

void BackgroundDigest::drain(std::unique_lock<std::mutex>& guard) {
  changed_.wait(guard, [&] { return queue_.empty() && !hashing_; });
}

void BackgroundDigest::restart() {
  std::unique_lock guard(lock_);
  drain(guard);
  failure_ = nullptr;
  digest_.reset();
}

std::string BackgroundDigest::hex_digest() {
  std::unique_lock guard(lock_);
  drain(guard);
  if (failure_) std::rethrow_exception(failure_);
  return digest_.hex_digest();
}

}  // namespace velmor

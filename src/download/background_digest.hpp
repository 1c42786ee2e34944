// A file's SHA-256 computed on a thread of its own while the worker writes the same bytes, so that the
// check costs no time beside the transfer.
//
// Lock rules: `lock_` guards the queue and the flags; the digest itself is touched only by the hashing
// thread, or by the caller while no chunk is waiting or being hashed.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "download/sha256.hpp"

namespace velmor {

class BackgroundDigest {
 public:
  // At most `capacity` chunks wait to be hashed; `feed` waits while that many do. When no thread can be
  // started the chunks are hashed by `feed` itself.
  explicit BackgroundDigest(Sha256& digest, std::size_t capacity = 8);
  // Stops without hashing what still waits (the digest is then of no use).
  ~BackgroundDigest();
  BackgroundDigest(const BackgroundDigest&) = delete;
  BackgroundDigest& operator=(const BackgroundDigest&) = delete;

  void feed(std::shared_ptr<const std::string> chunk);
  // Starts the digest again, dropping what was fed.
  void restart();
  // 64 lower-case hexadecimal digits of everything fed since the start, the last restart or the last read:
  // reading the digest starts it again, so a second read answers the digest of what was fed after the first.
  // Rethrows a failure of the hashing thread.
  std::string hex_digest();

 private:
  void run();
  // Waits until nothing waits or is being hashed.
  void drain(std::unique_lock<std::mutex>& guard);

  Sha256& digest_;
  const std::size_t capacity_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  bool hashing_ = false;
  bool stopping_ = false;
  std::exception_ptr failure_;
  std::thread thread_;
};

}  // namespace velmor

/*
 * A bounded queue under one lock with two condition variables: senders wait on `writable_` for
 * room, a verdict or the receiver's departure, and the receiver waits on `readable_` for a message
 * or the sender's close. Messages queued before `close_sender` are still delivered; `closed` is
 * answered only once the queue is empty.
 */
#include "download/body_channel.hpp"

#include <algorithm>

namespace velmor {

bool BodyChannel::send(BodyMessage message) {
  std::unique_lock guard(lock_);
  writable_.wait(guard, [&] { return receiver_gone_ || queue_.size() < capacity_; });
  if (receiver_gone_) return false;
  queue_.push_back(std::move(message));
  readable_.notify_one();
  return true;
}

bool BodyChannel::send_bytes(std::string_view bytes) {
  while (!bytes.empty()) {
    // The lock is taken again on each pass, so the receiver can take messages between the pieces
    // of a long write.
    std::unique_lock guard(lock_);
    if (receiver_gone_) return false;
    // Appending to the newest chunk adds no message, so it needs no room and does not wait. With
    // max_chunk 262144 and 262000 bytes waiting, 144 of 1000 new bytes join that chunk, and the
    // other 856 start a new one once there is room.
    if (!queue_.empty() && queue_.back().kind == BodyMessage::Kind::chunk && queue_.back().data.size() < max_chunk_) {
      auto& back = queue_.back().data;
      std::size_t n = std::min(bytes.size(), max_chunk_ - back.size());
      back.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
      readable_.notify_one();
      continue;
    }
    writable_.wait(guard, [&] { return receiver_gone_ || queue_.size() < capacity_; });
    if (receiver_gone_) return false;
    std::size_t n = std::min(bytes.size(), max_chunk_);
    BodyMessage chunk;
    chunk.kind = BodyMessage::Kind::chunk;
    chunk.data.reserve(max_chunk_);
    chunk.data.assign(bytes.substr(0, n));
    bytes.remove_prefix(n);
    queue_.push_back(std::move(chunk));
    readable_.notify_one();
  }
  return true;
}

bool BodyChannel::wait_verdict() {
  std::unique_lock guard(lock_);
  writable_.wait(guard, [&] { return receiver_gone_ || verdict_.has_value(); });
  // A departed receiver counts as a refusal even when a verdict was set.
  return !receiver_gone_ && verdict_.value_or(false);
}

bool BodyChannel::receiver_gone() {
  std::lock_guard guard(lock_);
  return receiver_gone_;
}

BodyChannel::Recv BodyChannel::take(BodyMessage& out) {
  // Called with the lock held and the queue not empty.
  out = std::move(queue_.front());
  queue_.pop_front();
  writable_.notify_one();
  return Recv::message;
}

BodyChannel::Recv BodyChannel::receive_until(std::chrono::steady_clock::time_point deadline, BodyMessage& out) {
  std::unique_lock guard(lock_);
  // At the deadline with nothing queued and the sender still open, the answer is `timeout`.
  if (!readable_.wait_until(guard, deadline, [&] { return !queue_.empty() || sender_closed_; }))
    return Recv::timeout;
  if (!queue_.empty()) return take(out);
  return Recv::closed;
}

BodyChannel::Recv BodyChannel::receive(BodyMessage& out) {
  std::unique_lock guard(lock_);
  readable_.wait(guard, [&] { return !queue_.empty() || sender_closed_; });
  if (!queue_.empty()) return take(out);
  return Recv::closed;
}

void BodyChannel::set_verdict(bool go_on) {
  std::lock_guard guard(lock_);
  verdict_ = go_on;
  writable_.notify_all();
}

void BodyChannel::drop_receiver() {
  std::lock_guard guard(lock_);
  receiver_gone_ = true;
  // Queued messages are dropped, and every later send returns false.
  queue_.clear();
  writable_.notify_all();
}

void BodyChannel::close_sender() {
  std::lock_guard guard(lock_);
  sender_closed_ = true;
  readable_.notify_all();
}

}  // namespace velmor

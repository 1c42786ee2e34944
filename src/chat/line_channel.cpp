/*
 * Implements LineChannel's hand-off. The worker appends items under the lock and signals only when
 * the receiver is waiting. The receiver swaps the whole queue into its private taken_ deque and
 * hands items out from there without locking until it runs dry. Dropping either side clears that
 * side's flag under the lock: sends then fail, and receive reports closed once everything queued
 * has been taken.
 */
#include "chat/line_channel.hpp"

namespace velmor {

bool LineChannel::send(StreamItem item) {
  bool wake;
  {
    std::lock_guard guard(lock_);
    if (!receiver_alive_) return false;
    items_.push_back(std::move(item));
    wake = receiver_waiting_;
  }
  if (wake) ready_.notify_one();
  return true;
}

bool LineChannel::send_lines(std::vector<std::string>& lines) {
  bool wake;
  {
    std::lock_guard guard(lock_);
    if (!receiver_alive_) return false;
    for (auto& line : lines) items_.push_back(StreamItem{StreamItem::line, std::move(line)});
    wake = receiver_waiting_;
  }
  // The strings were moved into items, so the caller gets back an empty vector it can reuse.
  lines.clear();
  if (wake) ready_.notify_one();
  return true;
}

StreamItem LineChannel::receive_until(StreamClock::time_point deadline) {
  // Only the receiver touches taken_, so it is read without the lock.
  if (taken_.empty()) {
    std::unique_lock guard(lock_);
    if (items_.empty() && sender_alive_) {
      receiver_waiting_ = true;
      ready_.wait_until(guard, deadline, [&] { return !items_.empty() || !sender_alive_; });
      receiver_waiting_ = false;
    }
    // Still empty after the wait means either the deadline passed while the sender lives (timeout)
    // or the sender is gone (closed).
    if (items_.empty()) return StreamItem{sender_alive_ ? StreamItem::timeout : StreamItem::closed, {}};
    taken_.swap(items_);
  }
  StreamItem item = std::move(taken_.front());
  taken_.pop_front();
  return item;
}

void LineChannel::drop_sender() {
  {
    std::lock_guard guard(lock_);
    sender_alive_ = false;
  }
  ready_.notify_all();
}

void LineChannel::drop_receiver() {
  std::deque<StreamItem> dropped;
  {
    std::lock_guard guard(lock_);
    receiver_alive_ = false;
    // The items are swapped out under the lock and destroyed when the function returns, after the
    // lock is released.
    dropped.swap(items_);
  }
  taken_.clear();
}

bool LineChannel::receiver_gone() {
  std::lock_guard guard(lock_);
  return !receiver_alive_;
}

}  // namespace velmor

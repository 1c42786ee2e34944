// The channel from a chat request's HTTP worker to its stream thread: the answer's lines, or one failure.
// Its lock is taken only inside its own functions.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmor {

using StreamClock = std::chrono::steady_clock;

// An engine's refusal of a prompt longer than its context: the prompt's tokens and the context size.
struct ContextRefusal {
  std::size_t prompt_tokens = 0;
  std::size_t ctx = 0;
};

struct StreamItem {
  // `broken`: a failure where the connection ended before the answer did (the engine may have stopped).
  enum Kind { line, failure, broken, timeout, closed };
  Kind kind = closed;
  std::string text;
  std::optional<ContextRefusal> refusal;  // a failure that is the engine's refusal of the prompt's length
};

// Unbounded channel from one worker to one stream thread. The worker's sends fail once the receiver is
// gone; the receiver sees `closed` once the sender is gone and every item has been taken. The receiver
// takes everything queued at once and wakes only when it waits, so a fast answer costs few lock rounds.
class LineChannel {
 public:
  bool send(StreamItem item);
  // The lines read together, in order, under one lock.
  bool send_lines(std::vector<std::string>& lines);
  StreamItem receive_until(StreamClock::time_point deadline);
  void drop_sender();
  void drop_receiver();
  bool receiver_gone();

 private:
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<StreamItem> items_;
  bool sender_alive_ = true;
  bool receiver_alive_ = true;
  bool receiver_waiting_ = false;
  std::deque<StreamItem> taken_;  // the receiver's own: items moved out of `items_`, not yet handed out
};

}  // namespace velmor

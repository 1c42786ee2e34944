// The hand-over between a response's body reader (network side) and the job's worker (disk side).
//
// At most `capacity` messages wait; a chunk sent while the newest waiting message is a chunk with room is
// appended to it, so bursts of small network reads travel as few large messages (each at most
// `max_chunk` bytes) and about capacity × max_chunk bytes of body wait in memory at most.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/http.hpp"

namespace velmor {

struct BodyMessage {
  enum class Kind { head, chunk, end, error };
  Kind kind = Kind::chunk;
  long status = 0;          // head
  HttpHeaders headers;      // head
  std::string data;         // chunk: the bytes; error: the text
};

class BodyChannel {
 public:
  explicit BodyChannel(std::size_t capacity = 4, std::size_t max_chunk = 262144)
      : capacity_(capacity), max_chunk_(max_chunk) {}
  BodyChannel(const BodyChannel&) = delete;
  BodyChannel& operator=(const BodyChannel&) = delete;

  // Sender side. Each returns false once the receiver has gone; sends wait while the channel is full.
  bool send(BodyMessage message);
  bool send_bytes(std::string_view bytes);
  // Waits for the receiver's answer to a head: true to go on with the body. False when the receiver left.
  bool wait_verdict();
  bool receiver_gone();

  // Receiver side.
  enum class Recv { message, timeout, closed };
  Recv receive_until(std::chrono::steady_clock::time_point deadline, BodyMessage& out);
  Recv receive(BodyMessage& out);  // no time limit
  void set_verdict(bool go_on);
  void drop_receiver();
  // Sender side: no more messages will come.
  void close_sender();

 private:
  Recv take(BodyMessage& out);
  std::mutex lock_;
  std::condition_variable readable_;
  std::condition_variable writable_;
  std::deque<BodyMessage> queue_;
  std::optional<bool> verdict_;
  bool receiver_gone_ = false;
  bool sender_closed_ = false;
  const std::size_t capacity_;
  const std::size_t max_chunk_;
};

}  // namespace velmor

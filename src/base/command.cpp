/*
 * Hands out arrival numbers from 1, one per call, across threads.
 */
#include "base/command.hpp"

#include <atomic>

namespace velmor {

std::uint64_t next_arrival() {
  static std::atomic<std::uint64_t> arrivals{1};
  return arrivals.fetch_add(1);
}

}  // namespace velmor

// Sums of byte counts that stop at the largest value instead of wrapping: sizes come from listings and saved
// files that may name anything.
#pragma once

#include <cstdint>
#include <limits>

namespace velmor {

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace velmor

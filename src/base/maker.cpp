/*
 * Answers the maker's origin, or the test override when one is set.
 */
#include "base/maker.hpp"

#include "base/test_overrides.hpp"

namespace velmor {

std::string maker_origin() {
  if (auto origin = test_overrides().maker_origin) return *origin;
  return std::string(MAKER_ORIGIN);
}

}  // namespace velmor

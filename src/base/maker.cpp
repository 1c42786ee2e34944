#include "base/maker.hpp"

#include <cstdlib>

namespace velmor {

std::string maker_origin() {
#ifdef VELMOR_TEST_HOOKS
  if (const char* origin = std::getenv("VELMOR_TEST_MAKER_ORIGIN"); origin && *origin) return origin;
#endif
  return std::string(MAKER_ORIGIN);
}

}  // namespace velmor

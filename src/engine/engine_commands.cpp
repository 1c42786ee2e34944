#include "lib/dispatcher.hpp"

namespace velmor {

std::span<const Command> engine_commands() { return {}; }

}  // namespace velmor

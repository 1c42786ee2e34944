#include "lib/dispatcher.hpp"

namespace velmor {

std::span<const Command> hub_commands() { return {}; }

}  // namespace velmor

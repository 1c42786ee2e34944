#include "lib/dispatcher.hpp"

namespace velmor {

std::span<const Command> hardware_commands() { return {}; }

}  // namespace velmor

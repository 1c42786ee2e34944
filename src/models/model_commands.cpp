#include "lib/dispatcher.hpp"

namespace velmor {

std::span<const Command> model_commands() { return {}; }

}  // namespace velmor

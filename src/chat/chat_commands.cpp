#include "lib/dispatcher.hpp"

namespace velmor {

std::span<const Command> chat_commands() { return {}; }

}  // namespace velmor

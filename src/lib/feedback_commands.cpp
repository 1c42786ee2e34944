/*
 * Supplies the feedback subsystem's command list, which is empty.
 */
#include "lib/dispatcher.hpp"

namespace velmor {

std::span<const Command> feedback_commands() { return {}; }

}  // namespace velmor

#include "lib/dispatcher.hpp"

namespace velmor {

std::span<const Command> download_commands() { return {}; }

}  // namespace velmor

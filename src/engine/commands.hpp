// This folder's entries of the command table.
#pragma once

#include <span>

#include "base/command.hpp"

namespace velmor {
std::span<const Command> engine_commands();  // variants, process, status
std::span<const Command> hardware_commands();  // hardware detection
}  // namespace velmor

// This folder's entries of the command table.
#pragma once

#include <span>

#include "base/command.hpp"

namespace velmor {
std::span<const Command> model_commands();  // registry, import, scan
std::span<const Command> hub_commands();  // catalogue, hub, model downloads
}  // namespace velmor

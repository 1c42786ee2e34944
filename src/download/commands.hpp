// This folder's entries of the command table.
#pragma once

#include <span>

#include "base/command.hpp"

namespace velmor {
std::span<const Command> download_commands();  // download jobs
}  // namespace velmor

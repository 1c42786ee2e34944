// The command table and `invoke_handler`, the single entry point from the web interface.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/command.hpp"

namespace velmor {

// Answers a call once: ok with the compact JSON text of the result, or not ok with the error text.
using Answer = std::function<void(bool ok, const std::string& payload)>;

// Runs a known command (inline for a main command, on the task runtime for a task command) and returns true;
// returns false, without answering, for a name that is not in the table.
bool invoke_handler(std::string_view command, const Json& args, Answer answer);

// The whole table, assembled from every subsystem's list.
std::span<const Command> command_table();

// The core's own commands (src/app).
std::span<const Command> core_commands();
std::span<const Command> feedback_commands();

}  // namespace velmor

// The `hardware` command.
#include <array>

#include "engine/hardware.hpp"
#include "engine/commands.hpp"

namespace velmor {
namespace {

// Runs on the task runtime: the detection reads files and may load NVML.
CommandResult hardware_async(const Args&) { return to_json_value(hardware()); }

constexpr std::array HARDWARE_COMMANDS{
    Command{"hardware", Runs::task, hardware_async},
};

}  // namespace

std::span<const Command> hardware_commands() { return HARDWARE_COMMANDS; }

}  // namespace velmor

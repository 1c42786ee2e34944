// Every subsystem's commands in one table. Each subsystem adds its list here.
#include <vector>

#include "app/dispatcher.hpp"
#include "chat/commands.hpp"
#include "download/commands.hpp"
#include "engine/commands.hpp"
#include "models/commands.hpp"

namespace velmor {

std::span<const Command> command_table() {
  static const std::vector<Command> table = [] {
    std::vector<Command> all;
    for (auto list : {core_commands(), feedback_commands(), engine_commands(), hardware_commands(),
                      model_commands(), hub_commands(), chat_commands(), download_commands()}) all.insert(all.end(), list.begin(), list.end());
    return all;
  }();
  return table;
}

}  // namespace velmor

/*
 * Resolves a command name by searching the shared command table, then runs the command either
 * inline on the caller's thread or on the task runtime. Arguments are wrapped together with the
 * command name and an arrival number. Every outcome, including a thrown exception, becomes exactly
 * one answer per started call.
 */
#include "app/dispatcher.hpp"

#include <atomic>
#include <memory>

#include "base/tasks.hpp"

namespace velmor {
namespace {

const Command* find_command(std::string_view name) {
  // Linear scan in table order; if a name appears twice, the first entry wins.
  for (const Command& c : command_table())
    if (c.name == name) return &c;
  return nullptr;
}

// The one boundary where exceptions become rejections.
void run_command(const Command& command, const Json& args, std::uint64_t arrival, const Answer& answer) {
  CommandResult result;
  try {
    result = command.fn(Args{args, command.name, arrival});
  } catch (const std::exception& ex) {
    result = std::unexpected(std::string("command ") + std::string(command.name) + " failed: " + ex.what());
  } catch (...) {
    result = std::unexpected(std::string("command ") + std::string(command.name) + " failed");
  }
  // A success is sent as compact JSON text; a failure sends the error text as it stands.
  if (result) answer(true, to_compact(*result));
  else answer(false, result.error());
}

}  // namespace

bool invoke_handler(std::string_view name, const Json& args, Answer answer) {
  const Command* command = find_command(name);
  if (!command) return false;
  // The arrival number is taken here, before any task is started, so it follows the order of calls
  // rather than the order in which tasks run.
  std::uint64_t arrival = next_arrival();
  if (command->runs == Runs::main) {
    run_command(*command, args, arrival, answer);
  } else {
    // The arguments are copied into shared storage, because the task may run after the caller's
    // `args` are gone.
    auto started = run_task([command, arrival, args = std::make_shared<Json>(args), answer] {
      run_command(*command, *args, arrival, answer);
    });
    // When the task cannot start, the call is answered with that error, but the function still
    // returns true because the name was known.
    if (!started) answer(false, started.error());
  }
  return true;
}

}  // namespace velmor

// The command table and `invoke_handler`, the single entry point from the web interface.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/json.hpp"
#include "lib/record.hpp"

namespace velmor {

using CommandResult = std::expected<Json, std::string>;

// The command's JSON arguments; every reader answers the dispatcher's argument text on a fault.
struct Args {
  const Json& json;
  std::string_view command;
  // Place of this call in the order in which the dispatcher received calls (from 1; 0 when the command
  // was called directly). Task commands start in any order; this is how they learn the order of arrival.
  std::uint64_t arrival = 0;

  std::string argument_error(std::string_view key, std::string_view inner) const {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(inner);
  }

  // A required argument, or (for std::optional<T>) one whose absence or null means none.
  template <class T> std::expected<T, std::string> get(std::string_view key) const {
    const Json* value = nullptr;
    if (json.is_object()) {
      auto it = json.find(key);
      if (it != json.end()) value = &*it;
    }
    T out{};
    if (!value) {
      if constexpr (record_detail::is_optional<T>::value) return out;
      return std::unexpected(argument_error(key, "command " + std::string(command) + " missing required key " +
                                                     std::string(key)));
    }
    auto read = read_value(*value, out);
    if (!read) return std::unexpected(argument_error(key, read.error()));
    return out;
  }
};

using CommandFn = CommandResult (*)(const Args&);

enum class Runs { main, task };

struct Command {
  std::string_view name;
  Runs runs;
  CommandFn fn;
};

// Answers a call once: ok with the compact JSON text of the result, or not ok with the error text.
using Answer = std::function<void(bool ok, const std::string& payload)>;

// The next number of the arrival order (shared by the dispatcher and direct callers).
std::uint64_t next_arrival();

// Runs a known command (inline for a main command, on the task runtime for a task command) and returns true;
// returns false, without answering, for a name that is not in the table.
bool invoke_handler(std::string_view command, const Json& args, Answer answer);

// The whole table, assembled from every subsystem's list.
std::span<const Command> command_table();

// Each subsystem's commands.
std::span<const Command> core_commands();

}  // namespace velmor

namespace velmor {
// Each subsystem's commands; each list lives in its own folder.
std::span<const Command> feedback_commands();   // src/lib
std::span<const Command> engine_commands();     // src/engine (variants, process, status)
std::span<const Command> hardware_commands();   // src/engine
std::span<const Command> model_commands();      // src/models (registry, import, scan)
std::span<const Command> hub_commands();        // src/models (catalogue, hub, model downloads)
std::span<const Command> chat_commands();       // src/chat
std::span<const Command> download_commands();   // src/download
}  // namespace velmor

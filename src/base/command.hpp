// What a command is: its JSON arguments, its result and its place in the command table. Every subsystem
// declares its commands with these; the table and the dispatcher that runs them live above every subsystem.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/record.hpp"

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

// The next number of the arrival order (shared by the dispatcher and direct callers).
std::uint64_t next_arrival();

}  // namespace velmor

// The engine's commands: variants, install, import and removal, unload, status and log.
#include <array>

#include "engine/engine_internal.hpp"
#include "engine/engine_state.hpp"
#include "engine/variants.hpp"
#include "engine/commands.hpp"

namespace velmor {
namespace {

CommandResult engine_info_command(const Args&) { return engine_info_json(); }

// Answers JSON null on success; an error from reading "variant" or from engine_set_active is
// passed back unchanged.
CommandResult engine_set_active_command(const Args& args) {
  auto variant = args.get<std::string>("variant");
  if (!variant) return std::unexpected(variant.error());
  if (auto set = engine_set_active(*variant); !set) return std::unexpected(set.error());
  return Json(nullptr);
}

// Answers the job id that engine_download returns, as a JSON value.
CommandResult engine_download_command(const Args& args) {
  auto variant = args.get<std::string>("variant");
  if (!variant) return std::unexpected(variant.error());
  auto id = engine_download(*variant);
  if (!id) return std::unexpected(id.error());
  return Json(*id);
}

// Import and removal may have stopped the engine: the status is announced after either outcome.
CommandResult engine_import_command(const Args& args) {
  // A missing or ill-typed "paths" argument returns here, before the import, so no status is
  // announced in that case.
  auto paths = args.get<std::vector<std::string>>("paths");
  if (!paths) return std::unexpected(paths.error());
  auto variant = engine_import(*paths);
  publish_engine_status();
  if (!variant) return std::unexpected(variant.error());
  return Json(*variant);
}

CommandResult engine_remove_command(const Args& args) {
  // As with import, a bad "variant" argument returns before anything is removed or announced.
  auto variant = args.get<std::string>("variant");
  if (!variant) return std::unexpected(variant.error());
  auto removed = engine_remove(*variant);
  publish_engine_status();
  if (!removed) return std::unexpected(removed.error());
  return Json(nullptr);
}

CommandResult model_unload_command(const Args&) {
  // The unload's outcome is not checked, so the command always answers null.
  engine_unload();
  return Json(nullptr);
}

CommandResult engine_status_command(const Args&) { return to_json_value(engine_status_snapshot()); }

CommandResult engine_log_command(const Args&) {
  Json lines = Json::array();
  // Each line that ENGINE_LOG.lines() yields is moved into the array rather than copied, keeping
  // its order.
  for (std::string& line : ENGINE_LOG.lines()) lines.push_back(std::move(line));
  return lines;
}

// Each entry pairs a command name with the Runs value that says where it runs and with its
// handler.
constexpr std::array ENGINE_COMMANDS{
    Command{"engine_info", Runs::main, engine_info_command},
    Command{"engine_set_active", Runs::main, engine_set_active_command},
    // A task: it may wait for the release API before the job is queued.
    Command{"engine_download", Runs::task, engine_download_command},
    Command{"engine_import", Runs::task, engine_import_command},
    Command{"engine_remove", Runs::task, engine_remove_command},
    Command{"model_unload", Runs::main, model_unload_command},
    Command{"engine_status", Runs::main, engine_status_command},
    Command{"engine_log", Runs::main, engine_log_command},
};

}  // namespace

// The span views the namespace-scope constexpr array, which lives for the whole program, so
// callers may keep it.
std::span<const Command> engine_commands() { return ENGINE_COMMANDS; }

}  // namespace velmor

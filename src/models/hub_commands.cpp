// Commands of the catalogue, the model hub and model downloads.
#include <array>

#include "models/commands.hpp"
#include "models/catalog.hpp"
#include "models/hub.hpp"
#include "models/model_jobs.hpp"

namespace velmor {
namespace {

// Wraps a job id as a JSON string and passes any error text through untouched.
CommandResult job_id(const std::expected<std::string, std::string>& id) {
  if (!id) return std::unexpected(id.error());
  return Json(*id);
}

// Takes no arguments.
CommandResult catalog_command(const Args&) { return catalog_json(); }

// Arguments are read in order, and the first one that fails to read is returned as the error. Only
// then is the download job requested.
CommandResult model_download_command(const Args& args) {
  auto id = args.get<std::string>("id");
  if (!id) return std::unexpected(id.error());
  auto vision = args.get<bool>("vision");
  if (!vision) return std::unexpected(vision.error());
  return job_id(model_download(*id, *vision));
}

// Only the id is read; the job id or error from model_download_vision is passed on through job_id.
CommandResult model_download_vision_command(const Args& args) {
  auto id = args.get<std::string>("id");
  if (!id) return std::unexpected(id.error());
  return job_id(model_download_vision(*id));
}

// "sort" and "cursor" are read as optional strings, while "query" and "task" are read as plain
// strings. The search result is returned serialised.
CommandResult hub_search_command(const Args& args) {
  auto query = args.get<std::string>("query");
  if (!query) return std::unexpected(query.error());
  auto task = args.get<std::string>("task");
  if (!task) return std::unexpected(task.error());
  auto sort = args.get<std::optional<std::string>>("sort");
  if (!sort) return std::unexpected(sort.error());
  auto cursor = args.get<std::optional<std::string>>("cursor");
  if (!cursor) return std::unexpected(cursor.error());
  auto result = hub_search(*query, *task, *sort, *cursor);
  if (!result) return std::unexpected(result.error());
  return to_json_value(*result);
}

// Returns the grouped file list, or the hub_tree error text unchanged.
CommandResult hub_files_command(const Args& args) {
  auto repo = args.get<std::string>("repo");
  if (!repo) return std::unexpected(repo.error());
  auto files = list_hub_files(*repo);
  if (!files) return std::unexpected(files.error());
  return to_json_value(*files);
}

CommandResult hub_info_command(const Args& args) {
  auto repo = args.get<std::string>("repo");
  if (!repo) return std::unexpected(repo.error());
  auto info = hub_info(*repo);
  if (!info) return std::unexpected(info.error());
  return to_json_value(*info);
}

// "mmproj" is optional; repo and file are read first, and each read error is returned at once.
CommandResult hub_download_command(const Args& args) {
  auto repo = args.get<std::string>("repo");
  if (!repo) return std::unexpected(repo.error());
  auto file = args.get<std::string>("file");
  if (!file) return std::unexpected(file.error());
  auto mmproj = args.get<std::optional<std::string>>("mmproj");
  if (!mmproj) return std::unexpected(mmproj.error());
  return job_id(hub_download(*repo, *file, *mmproj));
}

// Only "catalog" runs on the main side; every hub and download command runs as a task.
constexpr std::array HUB_COMMANDS{
    Command{"catalog", Runs::main, catalog_command},
    // Tasks: a file without a pinned digest waits for the repository listing before the job is queued.
    Command{"model_download", Runs::task, model_download_command},
    Command{"model_download_vision", Runs::task, model_download_vision_command},
    Command{"hub_search", Runs::task, hub_search_command},
    Command{"hub_files", Runs::task, hub_files_command},
    Command{"hub_info", Runs::task, hub_info_command},
    Command{"hub_download", Runs::task, hub_download_command},
};

}  // namespace

// The span refers to a namespace-scope array, so it stays valid for the whole program.
std::span<const Command> hub_commands() { return HUB_COMMANDS; }

}  // namespace velmor

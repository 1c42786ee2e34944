// The commands of the application core: settings, application information, free space and the window.
#include <array>

#include "base/app_handle.hpp"
#include "app/dispatcher.hpp"
#include "base/folders.hpp"
#include "base/settings.hpp"
#include "base/uuid.hpp"

namespace velmor {
namespace {

// Ten-character prefix of generated local API keys.
constexpr const char* API_KEY_PREFIX = "sk-velmor-";

std::string new_api_key() {
  std::string key = API_KEY_PREFIX;
  for (char c : new_uuid_v4())
    if (c != '-') key.push_back(c);
  return key;
}

CommandResult get_settings(const Args&) { return to_json_value(AppState.copy()); }

// C0 controls, DEL and the C1 controls (two bytes in UTF-8).
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return true;
  }
  return false;
}

CommandResult save_settings(const Args& args) {
  auto value = args.get<Json>("value");
  if (!value) return std::unexpected(value.error());
  auto settings = deserialize_settings(*value);
  if (!settings) return std::unexpected(args.argument_error("value", settings.error()));
  // The key travels in an environment variable and an HTTP header, where such characters cut or split it.
  if (has_control_character(settings->apiKey))
    return std::unexpected(args.argument_error("value", "invalid value: apiKey holds a control character"));
  // Checked here rather than by the reader, so an old file holding 0 does not reset every setting.
  if (settings->apiPort == 0) return std::unexpected("E_PORT|0");
  if (settings->apiServer && settings->apiKey.empty()) settings->apiKey = new_api_key();
  if (auto written = save_settings_file(*settings); !written) return std::unexpected(written.error());
  OFFLINE.store(settings->offline);
  AppState.replace(*settings);
  return to_json_value(*settings);
}

CommandResult app_info(const Args&) {
  fs::path models = models_dir(AppState.copy().modelsDir);
  Json info = Json::object();
  info["version"] = APP_VERSION;
  info["dataDir"] = path_text(data_dir());
  info["modelsDir"] = path_text(models);
  auto free = free_space(models);
  info["modelsFree"] = free ? Json(*free) : Json(nullptr);
  return info;
}

CommandResult show_main(const Args&) {
  show_main_window();
  return Json(nullptr);
}

CommandResult free_space_command(const Args& args) {
  auto path = args.get<std::string>("path");
  if (!path) return std::unexpected(path.error());
  auto free = free_space(*path);
  return free ? Json(*free) : Json(nullptr);
}

constexpr std::array CORE_COMMANDS{
    Command{"app_info", Runs::main, app_info},
    Command{"get_settings", Runs::main, get_settings},
    Command{"save_settings", Runs::main, save_settings},
    Command{"show_main", Runs::main, show_main},
    Command{"free_space", Runs::main, free_space_command},
};

}  // namespace

std::span<const Command> core_commands() { return CORE_COMMANDS; }

}  // namespace velmor

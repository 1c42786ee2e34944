/*
 * Keeps the settings in a locked cell next to the offline flag. They are loaded from settings.json
 * in the data folder at start, with defaults on any fault, and written atomically on save.
 */
#include "base/settings.hpp"

#include <cmath>

#include "base/folders.hpp"
#include "base/uuid.hpp"

namespace velmor {

SettingsCell AppState;
std::atomic<bool> OFFLINE{false};

Settings default_settings() { return Settings{}; }

std::expected<Settings, std::string> deserialize_settings(const Json& value) {
  auto settings = read_record<Settings>(value);
  if (!settings) return settings;
  // Written as null, such a value would make the next start fall back to all defaults.
  if (!std::isfinite(settings->temperature)) return std::unexpected("invalid value: temperature is not a finite f32");
  if (!std::isfinite(settings->topP)) return std::unexpected("invalid value: topP is not a finite f32");
  return settings;
}

Settings load_settings_file() {
  auto bytes = read_file(data_dir() / "settings.json", SMALL_FILE_CAP);
  if (!bytes) return default_settings();
  auto parsed = parse_json(*bytes);
  // Anything but an object or array gives the defaults, as does any later read fault.
  if (!parsed || !(parsed->is_object() || parsed->is_array())) return default_settings();
  auto settings = deserialize_settings(*parsed);
  return settings ? *settings : default_settings();
}

std::expected<void, std::string> save_settings_file(const Settings& settings) {
  return write_atomic(data_dir() / "settings.json", to_json_value(settings));
}

Settings SettingsCell::copy() const {
  // Copies the record out under the lock, so no caller holds a reference into the shared record.
  std::lock_guard guard(lock_);
  return settings_;
}

void SettingsCell::replace(Settings settings) {
  std::lock_guard guard(lock_);
  settings_ = std::move(settings);
}

Settings SettingsCell::choose_default_model(const std::string& id) {
  std::lock_guard guard(lock_);
  // An unchanged id writes nothing. A failed save is dropped, so the cell can hold a model the
  // file lacks.
  if (settings_.defaultModel != id) {
    settings_.defaultModel = id;
    (void)save_settings_file(settings_);
  }
  return settings_;
}

void init_settings() {
  Settings settings = load_settings_file();
  // OFFLINE and the cell are both set from the same loaded record.
  OFFLINE.store(settings.offline);
  AppState.replace(std::move(settings));
}

}  // namespace velmor

// The user's settings, the managed `AppState` cell and the `OFFLINE` switch.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <mutex>
#include <string>

#include "base/json.hpp"
#include "base/record.hpp"

namespace velmor {

struct Settings {
  static constexpr const char* record_name = "Settings";
  std::string language;
  bool welcomed = false;
  std::string theme = "light";
  std::string modelsDir;
  std::string gpu = "auto";
  std::uint32_t ctx = 8192;
  std::uint32_t threads = 0;
  std::string memory = "auto";
  float temperature = 0.7f;
  float topP = 0.95f;
  std::uint32_t maxTokens = 0;
  std::string systemPrompt;
  bool thinking = false;
  std::string defaultModel;
  bool autoLoad = true;
  bool sendOnEnter = true;
  bool autoUpdate = true;
  bool autoTitle = true;
  bool apiServer = false;
  std::uint16_t apiPort = 8765;
  std::string apiKey;
  bool offline = false;
};

template <class V> void describe(Settings& s, V& v) {
  v("language", s.language, Def);
  v("welcomed", s.welcomed, Def);
  v("theme", s.theme, Def);
  v("modelsDir", s.modelsDir, Def);
  v("gpu", s.gpu, Def);
  v("ctx", s.ctx, Def);
  v("threads", s.threads, Def);
  v("memory", s.memory, Def);
  v("temperature", s.temperature, Def);
  v("topP", s.topP, Def);
  v("maxTokens", s.maxTokens, Def);
  v("systemPrompt", s.systemPrompt, Def);
  v("thinking", s.thinking, Def);
  v("defaultModel", s.defaultModel, Def);
  v("autoLoad", s.autoLoad, Def);
  v("sendOnEnter", s.sendOnEnter, Def);
  v("autoUpdate", s.autoUpdate, Def);
  v("autoTitle", s.autoTitle, Def);
  v("apiServer", s.apiServer, Def);
  v("apiPort", s.apiPort, Def);
  v("apiKey", s.apiKey, Def);
  v("offline", s.offline, Def);
}

std::expected<void, std::string> save_settings_file(const Settings& settings);

// The managed state: the record behind its lock.
//
// Lock rules: readers copy the record out; only `save_settings` (`replace`, the whole record, after writing
// the file itself) and `model_load` (`choose_default_model`, which writes the file while it holds the lock)
// change it. No other lock is taken while this one is held, and nothing is emitted under it.
class SettingsCell {
 public:
  Settings copy() const;
  void replace(Settings settings);
  // Makes `id` the default model; when it changes, the file is written under the lock, so two changes
  // cannot land in the file in the other order (a failed write is ignored). Answers the record after it.
  Settings choose_default_model(const std::string& id);

 private:
  mutable std::mutex lock_;
  Settings settings_;
};
extern SettingsCell AppState;

// Set at start from the record read and by a successful `save_settings`; read without a lock.
extern std::atomic<bool> OFFLINE;

Settings default_settings();

// Reads a record by the settings rules; a non-finite temperature or topP is refused.
std::expected<Settings, std::string> deserialize_settings(const Json& value);

// The record of data folder + "settings.json", or the defaults when it is missing or invalid.
Settings load_settings_file();

// Start-up: puts the file's record (or defaults) into `AppState` and sets `OFFLINE` from it.
void init_settings();

}  // namespace velmor

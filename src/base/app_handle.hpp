// The application handle: how background work reaches the window and the web view. The shell installs
// the real one at start; tests install a recorder.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace velmor {

struct AppHandle {
  // Queues an event for the page; may be called from any thread and never blocks.
  std::function<void(const std::string& event, const std::string& compact_payload)> emit;
  // Shows the window "main" and gives it the focus; does nothing when there is none.
  std::function<void()> show_main;
};

void install_app_handle(AppHandle handle);

// Emits an event; a failed or impossible emit is ignored. It only queues, taking the shell's own queue locks
// one at a time and never a lock of the core, so it cannot wait on a cell. Call it under no cell's lock; a
// lock held only to keep emissions in order is the one exception (the download events are emitted under
// theirs).
void emit_event(const std::string& event, const Json& payload);

void show_main_window();

inline constexpr const char* APP_VERSION = VELMOR_VERSION;

}  // namespace velmor

#include "base/app_handle.hpp"

#include <memory>

#include "base/guarded.hpp"

namespace velmor {
namespace {

// Callers copy the pointer out and call through it after the lock is released.
Guarded<std::shared_ptr<const AppHandle>> APP_HANDLE;

std::shared_ptr<const AppHandle> current_handle() { return APP_HANDLE.copy(); }

}  // namespace

void install_app_handle(AppHandle h) {
  auto next = std::make_shared<const AppHandle>(std::move(h));
  APP_HANDLE.with([&](std::shared_ptr<const AppHandle>& handle) { handle = std::move(next); });
}

void emit_event(const std::string& event, const Json& payload) {
  auto h = current_handle();
  if (!h || !h->emit) return;
  try {
    h->emit(event, to_compact(payload));
  } catch (...) {
  }
}

void show_main_window() {
  auto h = current_handle();
  if (h && h->show_main) h->show_main();
}

}  // namespace velmor

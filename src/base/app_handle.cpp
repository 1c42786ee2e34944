#include "base/app_handle.hpp"

#include <memory>
#include <mutex>

namespace velmor {
namespace {

std::mutex handle_lock;
std::shared_ptr<const AppHandle> handle;

std::shared_ptr<const AppHandle> current_handle() {
  std::lock_guard guard(handle_lock);
  return handle;
}

}  // namespace

void install_app_handle(AppHandle h) {
  auto next = std::make_shared<const AppHandle>(std::move(h));
  std::lock_guard guard(handle_lock);
  handle = std::move(next);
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

/*
 * Records the events the application emits, calls dispatcher commands synchronously, and reads,
 * writes and pins files for tests. EventRecorder installs a handle whose callbacks append to its
 * state under its lock, and wait_for sleeps on the condition variable those callbacks signal.
 */
#include "support/test_support.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>

#include "base/app_handle.hpp"
#include "app/dispatcher.hpp"

namespace velmor::testing {

EventRecorder::EventRecorder() {
  install_app_handle(AppHandle{
      .emit =
          [this](const std::string& name, const std::string& payload) {
            std::lock_guard guard(lock);
            events.emplace_back(name, Json::parse(payload));
            changed.notify_all();
          },
      .show_main =
          [this] {
            std::lock_guard guard(lock);
            ++show_main_calls;
          },
  });
}

// An empty handle replaces the lambdas, which capture this, so no emit reaches a destroyed
// recorder.
EventRecorder::~EventRecorder() { install_app_handle(AppHandle{}); }

std::vector<std::pair<std::string, Json>> EventRecorder::snapshot() {
  std::lock_guard guard(lock);
  return events;
}

bool EventRecorder::wait_for(const std::string& name, const std::function<bool(const Json&)>& match,
                             int timeout_ms) {
  std::unique_lock guard(lock);
  // The predicate rescans every recorded event, so one that arrived before the call also counts;
  // it returns false once the timeout passes.
  return changed.wait_for(guard, std::chrono::milliseconds(timeout_ms), [&] {
    for (const auto& [n, payload] : events)
      if (n == name && match(payload)) return true;
    return false;
  });
}

Reply invoke(const std::string& command, const Json& args) {
  // Shared so the callback still owns a valid promise if it answers after this call has timed out
  // and returned.
  auto promise = std::make_shared<std::promise<Reply>>();
  auto future = promise->get_future();
  bool handled = invoke_handler(command, args, [promise](bool ok, const std::string& payload) {
    promise->set_value(Reply{true, ok, payload});
  });
  // No handler for the command: handled stays false and no wait happens.
  if (!handled) return Reply{false, false, ""};
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
    throw std::runtime_error("command " + command + " did not answer");
  return future.get();
}

void write_text(const fs::path& path, const std::string& bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool pin_file(const fs::path& file, bool on) {
  if (::geteuid() != 0) {
    // Without root, a parent folder with no write right keeps its entries from being removed.
    fs::permissions(file.parent_path(), on ? fs::perms::owner_read | fs::perms::owner_exec : fs::perms::owner_all);
    return true;
  }
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

}  // namespace velmor::testing

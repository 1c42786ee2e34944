// Helpers shared by the suites: a private data folder per test, a recording application handle and a
// synchronous way to call the dispatcher. Ports: support/ports.hpp; processes: support/processes.hpp.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "support/temp_home.hpp"

namespace velmor::testing {

namespace fs = std::filesystem;

inline constexpr std::uint64_t MiB = 1ull << 20;
inline constexpr std::uint64_t GiB = 1ull << 30;

// Records every emitted event; installed as the application handle while it lives.
struct EventRecorder {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::pair<std::string, Json>> events;
  int show_main_calls = 0;
  EventRecorder();
  ~EventRecorder();
  std::vector<std::pair<std::string, Json>> snapshot();
  // Waits (bounded) until an event of that name satisfying `match` arrived. The default limit leaves room
  // for a sanitizer build on a machine busy with other suites.
  bool wait_for(const std::string& name, const std::function<bool(const Json&)>& match, int timeout_ms = 60000);
};

struct Reply {
  bool handled = false;
  bool ok = false;
  std::string payload;  // compact JSON of the result, or the error text
  Json json() const { return Json::parse(payload); }
};

// Calls `invoke_handler` and waits for the answer (task commands answer from another thread).
Reply invoke(const std::string& command, const Json& args = Json::object());

// Writes bytes to a file, creating its folder.
void write_text(const fs::path& path, const std::string& bytes);
std::string read_text(const fs::path& path);

// Makes `file` impossible to delete (immutable for root, a read-only folder otherwise), or deletable again;
// false when the file system refuses.
bool pin_file(const fs::path& file, bool on);

}  // namespace velmor::testing

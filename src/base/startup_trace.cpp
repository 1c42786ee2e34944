/*
 * Appends one JSON line per start step to the file named by the test override. Each line carries
 * milliseconds since the system clock's epoch, with detail's fields merged in.
 */
#include "base/startup_trace.hpp"

#ifdef VELMOR_TEST_HOOKS

#include <chrono>
#include <fstream>

#include "base/test_overrides.hpp"

namespace velmor {

bool startup_traced() { return test_overrides().startup_trace.has_value(); }

void trace_startup(std::string_view step, const Json& detail) {
  auto file = test_overrides().startup_trace;
  if (!file) return;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  Json record = {{"step", step}, {"at", std::chrono::duration<double, std::milli>(now).count()}};
  // A detail key named "step" or "at" overwrites that field.
  for (const auto& [key, value] : detail.items()) record[key] = value;
  std::ofstream(*file, std::ios::app) << to_compact(record) << "\n";
}

}  // namespace velmor

#endif

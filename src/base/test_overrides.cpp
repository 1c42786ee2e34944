/*
 * Reads the test-only environment variables into a `TestOverrides` and caches them in one
 * function-local `Guarded` cell. `test_overrides` fills the cell on its first call and then hands
 * out copies of that one reading. `reload_test_overrides` replaces the reading with a fresh read
 * of the environment. `automation_requested` is separate: it only scans the command line.
 */
#include "base/test_overrides.hpp"

#ifdef VELMOR_TEST_HOOKS

#include <cstdlib>
#include <string_view>

#include "base/guarded.hpp"

namespace velmor {
namespace {

// An unset variable and one set to an empty string both give nullopt, so an empty value never
// overrides anything.
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return value;
}

TestOverrides read_environment() {
  return TestOverrides{
      .hub_origin = variable("VELMOR_TEST_HUB_ORIGIN"),
      .maker_origin = variable("VELMOR_TEST_MAKER_ORIGIN"),
      .release_api = variable("VELMOR_TEST_RELEASE_API"),
      .release_base = variable("VELMOR_TEST_RELEASE_BASE"),
      .engine_archives = variable("VELMOR_TEST_ENGINE_ARCHIVES"),
      .hardware_root = variable("VELMOR_TEST_HARDWARE_ROOT"),
      .update_pubkey = variable("VELMOR_TEST_UPDATE_PUBKEY"),
      .pages = variable("VELMOR_TEST_PAGES"),
      .dialogs = variable("VELMOR_TEST_DIALOGS"),
      .dialog_log = variable("VELMOR_TEST_DIALOG_LOG"),
      .opener_log = variable("VELMOR_TEST_OPENER_LOG"),
      .page_ends_span = variable("VELMOR_TEST_PAGE_ENDS_SPAN"),
      .chat_read_gate = variable("VELMOR_TEST_CHAT_READ_GATE"),
      .startup_trace = variable("VELMOR_TEST_STARTUP_TRACE"),
  };
}

// A function-local static, so the language builds it once on the first call, even when several
// threads make that call together.
Guarded<std::optional<TestOverrides>>& overrides() {
  static Guarded<std::optional<TestOverrides>> cell;
  return cell;
}

}  // namespace

TestOverrides test_overrides() {
  return overrides().with([](std::optional<TestOverrides>& read) {
    // The environment is read on the first call only, so a variable set after that is seen only
    // after `reload_test_overrides`.
    if (!read) read = read_environment();
    return *read;
  });
}

void reload_test_overrides() {
  // This always re-reads the environment, even before any first read, and replaces whatever was
  // cached.
  overrides().with([](std::optional<TestOverrides>& read) { read = read_environment(); });
}

bool automation_requested(int argc, char** argv) {
  // Index 0 is the program name and is skipped. Only the exact argument matches, so
  // "--automation=1" does not count.
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--automation") return true;
  return false;
}

}  // namespace velmor

#endif

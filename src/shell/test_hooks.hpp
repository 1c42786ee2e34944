// Test builds only: file dialogs answered from a script and opener calls recorded instead of launched. The
// variables that turn them on are in base/test_overrides.hpp; in a release build both do nothing.
#pragma once

#include <optional>
#include <string>

#include "base/json.hpp"

namespace velmor {

// Appends `record` as one line to `file`; false when there is no file.
bool append_test_record(const std::optional<std::string>& file, const Json& record);

// The next scripted dialog answer; nothing when VELMOR_TEST_DIALOGS is unset.
std::optional<Json> next_scripted_dialog_answer();

}  // namespace velmor

// Test builds only: file dialogs answered from a script and opener calls recorded instead of launched.
//   VELMOR_TEST_DIALOGS=<file>     a JSON array; the n-th dialog answers its n-th element (null when the
//                                  array is exhausted, as if cancelled)
//   VELMOR_TEST_DIALOG_LOG=<file>  each dialog's request, one JSON line per dialog
//   VELMOR_TEST_OPENER_LOG=<file>  each opener call that passed its checks, one JSON line, nothing launched
//   VELMOR_TEST_PAGES=<folder>     serve the pages from this folder instead of the embedded interface
#pragma once

#ifdef VELMOR_TEST_HOOKS

#include <optional>

#include "base/json.hpp"

namespace velmor {

// Appends `record` as one line to the file the variable names; false when the variable is unset.
bool append_test_record(const char* variable, const Json& record);

// The next scripted dialog answer; nothing when VELMOR_TEST_DIALOGS is unset.
std::optional<Json> next_scripted_dialog_answer();

}  // namespace velmor

#endif

// Where the start's time goes (test builds): with VELMOR_TEST_STARTUP_TRACE=<file>, each step of the start is
// appended to the file as one JSON line {"step": ..., "at": <wall-clock ms>}, on the clock the page's
// `performance.timeOrigin` and a launcher's `Date.now()` use, so the three can be laid side by side.
#pragma once

#include <string_view>

#include "base/json.hpp"

namespace velmor {

#ifdef VELMOR_TEST_HOOKS
// Whether a trace was asked for.
bool startup_traced();
// Appends the step, with `detail`'s fields beside it; nothing when no trace was asked for.
void trace_startup(std::string_view step, const Json& detail = Json::object());
#else
inline bool startup_traced() { return false; }
inline void trace_startup(std::string_view, const Json& = Json::object()) {}
#endif

}  // namespace velmor

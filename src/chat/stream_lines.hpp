// Reading the engine's server-sent event lines: what one data line adds to an answer, and the checks its
// bytes pass.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace velmor {

// The failure text of an engine's error: "E_ENGINE|<type>|<status>: <message>" when it names a type of lower
// case letters and underscores, else "E_ENGINE|<status>: <message>".
std::string engine_error_text(long status, std::string_view type, std::string_view message);

// What one data line did to the gathered state.
struct StreamState {
  std::string content;    // pending
  std::string reasoning;  // pending
  Json stats = nullptr;   // {"timings", "usage"} once reported
  std::optional<std::string> finish;
  std::optional<std::string> error;
};
enum class LineOutcome { skipped, done, failed, gathered };
LineOutcome apply_stream_line(std::string_view line, StreamState& state);

// Whether the bytes are valid UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool valid_utf8(std::string_view bytes);

}  // namespace velmor

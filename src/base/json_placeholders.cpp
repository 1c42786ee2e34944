/*
 * Stands in for values in written JSON: `of(n)` gives a string to place in a document, and after
 * writing, `cut` finds each such string's written form and hands over the text before it with its
 * number `n`. The mark holds a fresh UUID per instance.
 */
#include "base/json_placeholders.hpp"

#include <algorithm>

#include "base/json.hpp"
#include "base/uuid.hpp"

namespace velmor {

// The mark's control character is written as an escape, which no text of the writer's own holds unescaped.
JsonPlaceholders::JsonPlaceholders() : mark_("\x01" + new_uuid_v4() + ":"), written_("\"\\u0001" + mark_.substr(1)) {}

std::string JsonPlaceholders::of(std::size_t n) const { return mark_ + std::to_string(n); }

std::string_view JsonPlaceholders::cut(std::string_view text,
                                       const std::function<void(std::string_view, std::size_t)>& piece) const {
  std::size_t at = 0;
  // Each match starts at the placeholder's opening quote and ends at its closing quote, so for `[`
  // then the placeholder for 3 then `]`, `piece` gets `[` and 3, and `]` is returned.
  for (std::size_t found; (found = text.find(written_, at)) != std::string_view::npos;) {
    const std::size_t digits = found + written_.size();
    const std::size_t end = text.find('"', digits);
    std::size_t n = 0;
    for (std::size_t i = digits; i < end; ++i) n = n * 10 + static_cast<std::size_t>(text[i] - '0');
    piece(text.substr(at, found - at), n);
    at = end + 1;
  }
  return text.substr(at);
}

// Printable ASCII other than a quote or backslash needs no escape in JSON, so it is quoted
// directly without the writer.
bool writes_as_is(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; });
}

void append_json_string(std::string& out, std::string_view text) {
  if (writes_as_is(text)) {
    out += '"';
    out += text;
    out += '"';
    return;
  }
  out += to_compact(Json(std::string(text)));
}

}  // namespace velmor

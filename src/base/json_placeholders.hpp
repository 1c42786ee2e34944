// Large strings (pictures) written into JSON text without passing through the JSON writer: the value is written
// with a placeholder string in each one's place, and the text is then cut at the placeholders, for the strings
// to be put between the pieces as they are held.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace velmor {

class JsonPlaceholders {
 public:
  JsonPlaceholders();  // a mark of a fresh uuid, in no text of the user's
  // The placeholder of string `n`.
  std::string of(std::size_t n) const;
  // Whether `text` is one of these placeholders.
  bool holds(std::string_view text) const { return text.starts_with(mark_); }
  // Calls `piece(before, n)` for each placeholder of `text` (as `to_compact` or `to_pretty` wrote it), in order:
  // `before` is the text since the previous one up to its opening quote, which is left out with the rest of the
  // placeholder. Returns the text after the last one.
  std::string_view cut(std::string_view text, const std::function<void(std::string_view before, std::size_t n)>& piece) const;

 private:
  std::string mark_;     // "\x01<uuid>:"
  std::string written_;  // the mark as the writer writes it: "\"\\u0001<uuid>:"
};

// Whether the JSON writer writes `text` as it stands, between quotes: printable ASCII but quotes and backslashes.
bool writes_as_is(std::string_view text);

// Appends `text` as a JSON string, as `to_compact(Json(text))` writes it; plain ASCII without passing through
// the JSON writer.
void append_json_string(std::string& out, std::string_view text);

}  // namespace velmor

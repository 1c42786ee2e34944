// Unicode text helpers of the chat list, search and export. Characters are Unicode scalar values; the
// texts come from parsed JSON and are valid UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmor {

// Full Unicode lower-casing in the root locale (never the user's: a Turkish locale would turn "I" into
// a dotless i), with the final-sigma rule.
std::string lower_full(std::string_view text);

// Number of characters.
std::size_t count_chars(std::string_view text);

// At most `count` characters starting at character `start`; empty when `start` is past the end.
std::string_view slice_chars(std::string_view text, std::size_t start, std::size_t count);

// True when nothing but Unicode White_Space is left.
bool is_blank(std::string_view text);

}  // namespace velmor

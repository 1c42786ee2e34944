// ASCII-only lower-casing, for header names, host names and file extensions: the same in every locale (a
// Turkish locale's dotless i never enters).
#pragma once

#include <string>
#include <string_view>

namespace velmor {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

inline std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

}  // namespace velmor

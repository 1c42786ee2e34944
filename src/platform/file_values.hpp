// Small helpers for the one-value files of /proc and /sys.
#pragma once

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/folders.hpp"

namespace velmor {

inline std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  auto begin = text.find_first_not_of(blanks);
  if (begin == std::string_view::npos) return {};
  auto end = text.find_last_not_of(blanks);
  return text.substr(begin, end - begin + 1);
}

// An unsigned decimal number filling the whole text.
inline std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// A 16-bit hexadecimal id as sysfs writes it ("0x10de") or as pci.ids writes it ("10de").
inline std::optional<std::uint16_t> parse_hex_id(std::string_view text) {
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  std::uint16_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// A file's content with surrounding blanks removed, or nothing when it cannot be read.
inline std::optional<std::string> read_value_file(const std::filesystem::path& path) {
  auto text = read_file(path, SYSTEM_FILE_CAP);
  if (!text) return std::nullopt;
  return std::string(trim_ascii(*text));
}

}  // namespace velmor

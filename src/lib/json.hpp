// JSON values, the strict parser and the two written forms (pretty for files, compact for answers).
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace velmor {

// Objects keep insertion order so records come out in declared order; generic maps are written sorted
// through `sorted_keys`.
using Json = nlohmann::ordered_json;

// Parses one JSON value. Stricter than nlohmann's own parser: a byte-order mark, a key given twice in one
// object and nesting deeper than `max_depth` are refused; only white space may follow the value.
std::expected<Json, std::string> parse_json(std::string_view text, int max_depth = 128);

// Two-space pretty form without a final line break (every file).
std::string to_pretty(const Json& value);
// Compact form (command answers and events).
std::string to_compact(const Json& value);

// A 32-bit float as a JSON number that writes as the float's shortest round-trip text ("0.7", "1.0");
// null when not finite.
Json json_f32(float value);

// Nested objects rebuilt with their keys in sorted order (generic maps).
Json sorted_keys(const Json& value);

// Text from bytes that may not be valid UTF-8 (paths): bad sequences become U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace velmor

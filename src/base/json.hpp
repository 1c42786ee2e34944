// JSON values, the strict parser and the two written forms (pretty for files, compact for answers).
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velmor {

// Objects keep insertion order so records come out in declared order; generic maps are written sorted
// through `sorted_keys`.
using Json = nlohmann::ordered_json;

// Where a value stands in a document: the keys and array indexes (as decimal text) from the top.
using JsonPath = std::vector<std::string>;

// Parses one JSON value. Stricter than nlohmann's own parser: a byte-order mark, a NUL byte anywhere, a key
// given twice in one object and nesting deeper than `max_depth` are refused; only white space may follow
// the value.
// With `repeated_keys`, a key given twice is not refused: the later value takes the earlier one's place and
// the key's path is added to the set, for a caller that refuses repeats only of some keys.
std::expected<Json, std::string> parse_json(std::string_view text, int max_depth = 128,
                                            std::set<JsonPath>* repeated_keys = nullptr);

// Why `text` can never be one JSON value as `parse_json` reads it, whatever its grammar: a byte-order mark, or a
// NUL byte (nlohmann's lexer takes a NUL for the end of the input and would accept whatever follows it).
// Nothing when neither; for readers of their own (SAX) that must refuse what `parse_json` refuses.
std::optional<std::string> json_text_flaw(std::string_view text);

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

// The stream thread's reading of one answer line written the plain way: the whole JSON value first
// (a key given twice keeps its last value), then the rules. Tests and the fuzz target compare the
// streaming reader of chat_stream.cpp against it.
#pragma once

#include <string_view>

#include "chat/stream_lines.hpp"
#include "base/folders.hpp"

namespace velmor::reference {

// Deepest nesting of a JSON text that parses (0 for a scalar).
inline std::size_t json_depth(std::string_view text) {
  // A SAX handler that keeps no values: it only counts open objects and arrays, and `max` keeps
  // the deepest count seen.
  struct Depth : nlohmann::json_sax<Json> {
    std::size_t depth = 0, max = 0;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { max = std::max(max, ++depth); return true; }
    bool end_object() override { --depth; return true; }
    bool start_array(std::size_t) override { max = std::max(max, ++depth); return true; }
    bool end_array() override { --depth; return true; }
    bool key(string_t&) override { return true; }
    // Returning false stops the parse; `max` keeps the depth reached before the error.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
  } d;
  try {
    // The final true asks for strict parsing, so text after the value is an error. Exceptions are
    // swallowed, so a failed parse still returns the depth reached so far.
    Json::sax_parse(text, &d, nlohmann::detail::input_format_t::json, true);
  } catch (...) {
  }
  return d.max;
}

// Null for anything that is not an object, or when the key is absent, so callers can chain lookups
// on values of any type.
inline const Json* member(const Json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// The order of the checks decides the outcome. A line needs the exact "data: " prefix
// ("data:{...}" is skipped). "[DONE]" is tested before any JSON. A line with an error message
// fails before its choices are read. Any other JSON that parses counts as gathered, even if
// nothing in it matched.
inline LineOutcome apply_line(std::string_view line, StreamState& state) {
  if (line.size() < 6 || !line.starts_with("data: ")) return LineOutcome::skipped;
  std::string_view rest = line.substr(6);
  if (trim_unicode(rest) == "[DONE]") return LineOutcome::done;
  // A leading BOM, a NUL byte, or nesting deeper than 128 skips the line before the full parse, so
  // a value 129 levels deep is never built.
  if (rest.starts_with("\xEF\xBB\xBF") || rest.find('\0') != std::string_view::npos || json_depth(rest) > 128)
    return LineOutcome::skipped;
  // With exceptions turned off, a bad text gives a discarded value instead of throwing.
  Json value = Json::parse(rest, nullptr, false);
  if (value.is_discarded()) return LineOutcome::skipped;
  // An `error` without a string `message` does not fail the line; the code goes on to read choices
  // and stats.
  if (const Json* error = member(value, "error")) {
    const Json* message = member(*error, "message");
    if (message && message->is_string()) {
      const Json* type = member(*error, "type");
      const Json* code = member(*error, "code");
      // The code must be an integer that fits in a signed 64-bit value: an unsigned 2^63 fails the
      // test and gives the untyped "E_ENGINE|" form.
      bool typed = type && type->is_string() && code && code->is_number_integer() &&
                   (code->is_number_unsigned() ? code->get<std::uint64_t>() <= INT64_MAX : true);
      state.error = typed ? engine_error_text(code->get<long>(), type->get<std::string>(), message->get<std::string>())
                          : "E_ENGINE|" + message->get<std::string>();
      return LineOutcome::failed;
    }
  }
  const Json* choices = member(value, "choices");
  if (choices && choices->is_array() && !choices->empty()) {
    // Only the first choice is read. A later line's finish_reason overwrites an earlier one, while
    // content and reasoning pieces are appended.
    const Json& choice = choices->front();
    const Json* finish = member(choice, "finish_reason");
    if (finish && finish->is_string()) state.finish = finish->get<std::string>();
    if (const Json* delta = member(choice, "delta")) {
      const Json* content = member(*delta, "content");
      if (content && content->is_string()) state.content += content->get<std::string>();
      const Json* reasoning = member(*delta, "reasoning_content");
      if (reasoning && reasoning->is_string()) state.reasoning += reasoning->get<std::string>();
    }
  }
  const Json* timings = member(value, "timings");
  const Json* usage = member(value, "usage");
  // `timings` present with any value, even null, or a non-null `usage` replaces the whole stats
  // value; the missing side is stored as null.
  if (timings || (usage && !usage->is_null())) {
    Json stats = Json::object();
    stats["timings"] = timings ? sorted_keys(*timings) : Json(nullptr);
    stats["usage"] = usage ? sorted_keys(*usage) : Json(nullptr);
    state.stats = std::move(stats);
  }
  return LineOutcome::gathered;
}

inline std::string describe(LineOutcome outcome, const StreamState& s) {
  return std::to_string(static_cast<int>(outcome)) + "|" + s.content + "|" + s.reasoning + "|" + s.finish.value_or("<none>") +
         "|" + s.error.value_or("<none>") + "|" + s.stats.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace velmor::reference

/*
 * Turns one server-sent event line from the engine into changes to a StreamState. A line starting
 * with "data: " is either the [DONE] marker or a JSON value. That value is parsed once with an
 * nlohmann SAX handler, which picks out the error fields, the first choice's finish reason and
 * delta text, and copies of timings and usage. An error ends the line as failed; otherwise text is
 * appended and finish and stats are replaced. valid_utf8 checks byte strings on its own.
 */
#include "chat/stream_lines.hpp"

#include <cstring>
#include <exception>
#include <optional>

#include "base/folders.hpp"
#include "base/json.hpp"

namespace velmor {

namespace {

bool is_done_marker(std::string_view rest) {
  // The substring search is a cheap first test, so trimming runs only on lines that could be the
  // marker.
  if (rest.find("[DONE]") == std::string_view::npos) return false;
  return trim_unicode(rest) == "[DONE]";
}

// Reads what a data line's JSON value says while it is parsed: only `timings` and `usage` are built as
// values, the rest is looked at and dropped, which keeps a fast answer cheap. A key given twice counts
// with its last value, as when the whole value is read first.
class EventScan {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  std::optional<std::string> error_message;
  std::optional<std::string> error_type;
  std::optional<long long> error_code;
  std::optional<std::string> finish;
  std::optional<std::string> content;
  std::optional<std::string> reasoning;
  std::optional<Json> timings;
  std::optional<Json> usage;

  // While a timings or usage value is captured, every event goes to the nested DOM parser.
  // Otherwise an event only updates the role stack and the fields read so far.
  bool null() { return capturing() ? dom_->null() : scalar(nullptr, [] { return Json(nullptr); }); }
  bool boolean(bool v) { return capturing() ? dom_->boolean(v) : scalar(nullptr, [v] { return Json(v); }); }
  bool number_integer(number_integer_t v) {
    if (capturing()) return dom_->number_integer(v);
    // Checked before scalar, because role_of clears error_code under a code key and the number is
    // set back only after that.
    bool in_error = error_key("code");
    bool ok = scalar(nullptr, [v] { return Json(v); });
    if (in_error) error_code = v;
    return ok;
  }
  bool number_unsigned(number_unsigned_t v) {
    if (capturing()) return dom_->number_unsigned(v);
    bool in_error = error_key("code");
    bool ok = scalar(nullptr, [v] { return Json(v); });
    // A code above the long long range stays unset, so the error text falls back to the form
    // without type and code.
    if (in_error && v <= static_cast<number_unsigned_t>(std::numeric_limits<long long>::max()))
      error_code = static_cast<long long>(v);
    return ok;
  }
  bool number_float(number_float_t v, const string_t& text) {
    return capturing() ? dom_->number_float(v, text) : scalar(nullptr, [v] { return Json(v); });
  }
  bool string(string_t& v) { return capturing() ? dom_->string(v) : scalar(&v, [&v] { return Json(v); }); }
  bool binary(binary_t&) { return false; }

  bool key(string_t& k) {
    if (capturing()) return dom_->key(k);
    key_.assign(k);
    return true;
  }
  bool start_object(std::size_t) { return open(false); }
  bool start_array(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  // A false from any handler stops sax_parse, which then reports failure, and the line is skipped.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  static constexpr std::size_t MAX_DEPTH = 128;
  enum class Role { top, error, choices, choice, delta, capture, other };
  enum class Target { none, timings, usage };
  struct Frame {
    Role role;
    bool array;
    std::size_t index = 0;  // next element of an array
  };

  bool capturing() const { return dom_.has_value(); }
  bool error_key(std::string_view key) const { return !stack_.empty() && stack_.back().role == Role::error && key_ == key; }

  void reset_choice() {
    finish.reset();
    content.reset();
    reasoning.reset();
  }

  // The role a value takes in its parent; `container` says whether it opens an object or array. Clears
  // what an earlier value under the same key said.
  Role role_of(bool container, bool array, const std::string* text, Target& target) {
    target = Target::none;
    // Only an object at the root is read; a root array or scalar yields nothing.
    if (stack_.empty()) return container && !array ? Role::top : Role::other;
    Frame& parent = stack_.back();
    switch (parent.role) {
      case Role::top:
        if (key_ == "error") {
          error_message.reset();
          error_type.reset();
          error_code.reset();
          return container && !array ? Role::error : Role::other;
        }
        if (key_ == "choices") {
          reset_choice();
          return container && array ? Role::choices : Role::other;
        }
        if (key_ == "timings") target = Target::timings;
        else if (key_ == "usage") target = Target::usage;
        return target != Target::none ? Role::capture : Role::other;
      case Role::error:
        if (key_ == "message") {
          if (text) error_message = *text;
          else error_message.reset();
        } else if (key_ == "type") {
          if (text) error_type = *text;
          else error_type.reset();
        } else if (key_ == "code") {
          error_code.reset();  // a number sets it again once this returns
        }
        return Role::other;
      case Role::choices:
        // Later choices are ignored, so a line with two choices gives only the first one's text.
        if (parent.index != 0) return Role::other;
        reset_choice();
        return container && !array ? Role::choice : Role::other;
      case Role::choice:
        if (key_ == "finish_reason") {
          if (text) finish = *text;
          else finish.reset();
        } else if (key_ == "delta") {
          content.reset();
          reasoning.reset();
          return container && !array ? Role::delta : Role::other;
        }
        return Role::other;
      case Role::delta:
        if (key_ == "content") {
          if (text) content = *text;
          else content.reset();
        } else if (key_ == "reasoning_content") {
          if (text) reasoning = *text;
          else reasoning.reset();
        }
        return Role::other;
      default: return Role::other;
    }
  }

  template <class Make> bool scalar(const std::string* text, Make make) {
    Target target;
    role_of(false, false, text, target);
    // A scalar under timings or usage is stored as it is. For example, "usage": null stores a null
    // Json, which apply_stream_line does not count as reported stats.
    if (target == Target::timings) timings = make();
    else if (target == Target::usage) usage = make();
    if (!stack_.empty()) ++stack_.back().index;
    return true;
  }

  bool open(bool array) {
    // Nesting past 128 levels aborts the parse, which bounds how far the frame stack can grow.
    if (stack_.size() >= MAX_DEPTH) return false;
    if (capturing()) {
      stack_.push_back(Frame{Role::capture, array});
      return array ? dom_->start_array(static_cast<std::size_t>(-1)) : dom_->start_object(static_cast<std::size_t>(-1));
    }
    Target target;
    Role role = role_of(true, array, nullptr, target);
    if (target != Target::none) {
      // captured_ is cleared so that a repeated timings or usage key starts afresh. The DOM parser
      // is built without exceptions and writes into captured_.
      captured_ = Json();
      dom_.emplace(captured_, false);
      capture_target_ = target;
      // This is the depth before the capture frame is pushed. close() ends the capture when the
      // stack shrinks back to it.
      capture_depth_ = stack_.size();
      stack_.push_back(Frame{Role::capture, array});
      return array ? dom_->start_array(static_cast<std::size_t>(-1)) : dom_->start_object(static_cast<std::size_t>(-1));
    }
    stack_.push_back(Frame{role, array});
    return true;
  }

  bool close() {
    bool was_array = stack_.back().array;
    stack_.pop_back();
    if (capturing()) {
      bool ok = was_array ? dom_->end_array() : dom_->end_object();
      if (stack_.size() == capture_depth_) {
        dom_.reset();
        (capture_target_ == Target::timings ? timings : usage) = std::move(captured_);
      }
      if (!ok) return false;
    }
    // The closed container counts as one element of its parent, which keeps the choices index
    // right after an object element.
    if (!stack_.empty()) ++stack_.back().index;
    return true;
  }

  std::vector<Frame> stack_;
  std::string key_;
  std::optional<nlohmann::detail::json_sax_dom_parser<Json>> dom_;
  Json captured_;
  Target capture_target_ = Target::none;
  std::size_t capture_depth_ = 0;
};

}  // namespace

LineOutcome apply_stream_line(std::string_view line, StreamState& state) {
  // The six-byte prefix "data: " must be present. Any other line, such as an event-stream comment
  // or event line, is skipped.
  if (line.size() < 6 || !line.starts_with("data: ")) return LineOutcome::skipped;
  std::string_view rest = line.substr(6);
  if (is_done_marker(rest)) return LineOutcome::done;
  if (json_text_flaw(rest)) return LineOutcome::skipped;
  EventScan scan;
  bool parsed = false;
  try {
    // Parsing is strict: text after the value makes sax_parse fail, as does a false from any
    // handler, such as on too deep nesting.
    parsed = Json::sax_parse(rest, &scan, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception&) {
    parsed = false;
  }
  if (!parsed) return LineOutcome::skipped;
  // An error ends the line before any text on that same line is gathered. With both type and code,
  // the text comes from engine_error_text, for example with status 429; with either one missing,
  // it is "E_ENGINE|" plus the message.
  if (scan.error_message) {
    state.error = scan.error_type && scan.error_code
                      ? engine_error_text(static_cast<long>(*scan.error_code), *scan.error_type, *scan.error_message)
                      : "E_ENGINE|" + *scan.error_message;
    return LineOutcome::failed;
  }
  if (scan.finish) state.finish = std::move(*scan.finish);
  // finish is replaced by each line that carries one, while content and reasoning pieces are
  // appended in the order they arrive.
  if (scan.content) state.content += *scan.content;
  if (scan.reasoning) state.reasoning += *scan.reasoning;
  // A line with only "usage": null leaves stats as they were. A line with timings only stores
  // {"timings": ..., "usage": null}.
  if (scan.timings || (scan.usage && !scan.usage->is_null())) {
    Json stats = Json::object();
    stats["timings"] = scan.timings ? sorted_keys(*scan.timings) : Json(nullptr);
    stats["usage"] = scan.usage ? sorted_keys(*scan.usage) : Json(nullptr);
    state.stats = std::move(stats);
  }
  return LineOutcome::gathered;
}

bool valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char* end = p + bytes.size();
  while (p < end) {
    // Eight ASCII bytes at a time.
    if (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      // The masked word is zero only when each byte's top bit is clear, so all eight bytes are
      // ASCII.
      if ((word & 0x8080808080808080ULL) == 0) {
        p += 8;
        continue;
      }
    }
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int extra;
    std::uint32_t cp;
    // Lead bytes C0, C1 and F5 to FF are rejected here, since they could only start overlong or
    // out-of-range forms. Continuation bytes 80 to BF in lead position also fail here.
    if (c >= 0xC2 && c <= 0xDF) extra = 1, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) extra = 2, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) extra = 3, cp = c & 0x07;
    else return false;
    // The lead byte needs `extra` bytes after it, so a two-byte lead as the last byte fails.
    if (end - p <= extra) return false;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Worked cases: E0 80 80 decodes to 0 and is overlong; ED A0 80 decodes to D800, a surrogate;
    // F4 90 80 80 decodes to 110000, which is past the range.
    if ((extra == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    p += extra + 1;
  }
  return true;
}

}  // namespace velmor

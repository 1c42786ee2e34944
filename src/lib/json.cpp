#include "lib/json.hpp"

#include <charconv>
#include <cmath>
#include <unordered_set>
#include <vector>

namespace velmor {
namespace {

// Builds the DOM itself so that duplicate keys and depth can be refused while parsing.
class StrictBuilder : public nlohmann::json_sax<Json> {
 public:
  explicit StrictBuilder(int max_depth) : max_depth_(max_depth) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    // A set per open object keeps large objects linear; the ordered map itself searches linearly.
    if (!stack_.back().keys.insert(k).second) return fail("duplicate field `" + k + "`");
    pending_key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    if (error_.empty()) error_ = std::string(ex.what()) + " at byte " + std::to_string(position);
    return false;
  }

  Json result;
  std::string error_;

 private:
  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }
  Json* place(Json value) {
    if (stack_.empty()) {
      result = std::move(value);
      return &result;
    }
    Json& parent = *stack_.back().container;
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    // The key is known to be new: append without the map's linear look-up.
    auto& members = static_cast<Json::object_t::Container&>(parent.get_ref<Json::object_t&>());
    members.emplace_back(std::move(pending_key_), std::move(value));
    return &members.back().second;
  }
  bool put(Json value) {
    place(std::move(value));
    return true;
  }
  bool open(Json container) {
    if (static_cast<int>(stack_.size()) >= max_depth_) return fail("nesting too deep");
    stack_.push_back(Frame{place(std::move(container)), {}});
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  struct Frame {
    Json* container;
    std::unordered_set<std::string> keys;
  };
  int max_depth_;
  std::vector<Frame> stack_;
  std::string pending_key_;
};

std::string dump(const Json& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::expected<Json, std::string> parse_json(std::string_view text, int max_depth) {
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected("byte-order mark is not allowed");
  StrictBuilder builder(max_depth);
  bool ok = false;
  try {
    ok = Json::sax_parse(text, &builder, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception& ex) {
    return std::unexpected(std::string(ex.what()));
  }
  if (!ok) return std::unexpected(builder.error_.empty() ? std::string("invalid JSON") : builder.error_);
  return std::move(builder.result);
}

std::string to_pretty(const Json& value) { return dump(value, 2); }
std::string to_compact(const Json& value) { return dump(value, -1); }

Json json_f32(float value) {
  if (!std::isfinite(value)) return Json(nullptr);
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)ec;
  // The shortest text of the float, read back as a double, prints as that same text. (nlohmann's number
  // reader is locale-independent, unlike strtod once GTK has set the user's locale.)
  return Json(Json::parse(std::string_view(buffer, static_cast<std::size_t>(end - buffer))).get<double>());
}

Json sorted_keys(const Json& value) {
  if (value.is_object()) {
    std::vector<std::string> keys;
    for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    Json out = Json::object();
    for (const auto& k : keys) out[k] = sorted_keys(value.at(k));
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(sorted_keys(item));
    return out;
  }
  return value;
}

std::string lossy_utf8(std::string_view bytes) {
  // The dumper's replace mode does the UTF-8 repair; strip the quotes and unescape by parsing back.
  std::string quoted = dump(Json(std::string(bytes)), -1);
  return Json::parse(quoted).get<std::string>();
}

}  // namespace velmor

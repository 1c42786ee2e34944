#include "base/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velmor {
namespace {

// Builds the DOM itself so that duplicate keys and depth can be handled while parsing.
class StrictBuilder : public nlohmann::json_sax<Json> {
 public:
  StrictBuilder(int max_depth, std::set<JsonPath>* repeated) : max_depth_(max_depth), repeated_(repeated) {}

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
    // A hash map per open object keeps large objects linear; the ordered map itself searches linearly.
    Frame& frame = stack_.back();
    auto [it, added] = frame.keys.try_emplace(k, frame.keys.size());
    if (!added) {
      if (!repeated_) return fail("duplicate field `" + k + "`");
      JsonPath path;
      for (std::size_t i = 1; i < stack_.size(); ++i) path.push_back(stack_[i].segment);
      path.push_back(k);
      repeated_->insert(std::move(path));
      replace_at_ = it->second;
    }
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
  static constexpr std::size_t NO_REPLACE = static_cast<std::size_t>(-1);

  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }
  Json* place(Json value, std::string* segment) {
    if (stack_.empty()) {
      result = std::move(value);
      return &result;
    }
    Json& parent = *stack_.back().container;
    if (parent.is_array()) {
      if (segment) *segment = std::to_string(parent.size());
      parent.push_back(std::move(value));
      return &parent.back();
    }
    if (segment) *segment = pending_key_;
    // The key's place is known: no look-up through the map's linear search (the ordered map is a vector of
    // pairs, and its own members that take a key all search).
    Json::object_t& members = parent.get_ref<Json::object_t&>();
    if (replace_at_ != NO_REPLACE) {
      Json& slot = members.begin()[static_cast<std::ptrdiff_t>(std::exchange(replace_at_, NO_REPLACE))].second;
      slot = std::move(value);
      return &slot;
    }
    members.emplace_back(std::move(pending_key_), std::move(value));
    return &members.back().second;
  }
  bool put(Json value) {
    place(std::move(value), nullptr);
    return true;
  }
  bool open(Json container) {
    if (static_cast<int>(stack_.size()) >= max_depth_) return fail("nesting too deep");
    std::string segment;
    Json* node = place(std::move(container), repeated_ ? &segment : nullptr);
    stack_.push_back(Frame{node, {}, std::move(segment)});
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  struct Frame {
    Json* container;
    std::unordered_map<std::string, std::size_t> keys;  // key -> its place among the object's members
    std::string segment;                                 // key or index in the parent (when paths are noted)
  };
  int max_depth_;
  std::set<JsonPath>* repeated_;
  std::vector<Frame> stack_;
  std::string pending_key_;
  std::size_t replace_at_ = NO_REPLACE;
};

std::string dump(const Json& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::optional<std::string> json_text_flaw(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return "byte-order mark is not allowed";
  if (text.find('\0') != std::string_view::npos) return "NUL byte is not allowed";
  return std::nullopt;
}

std::expected<Json, std::string> parse_json(std::string_view text, int max_depth,
                                            std::set<JsonPath>* repeated_keys) {
  if (auto flaw = json_text_flaw(text)) return std::unexpected(std::move(*flaw));
  StrictBuilder builder(max_depth, repeated_keys);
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
    // The members themselves are sorted and appended in turn: the ordered map's members that take a key
    // search linearly, so looking each key up would make a large object quadratic.
    using Member = Json::object_t::value_type;
    const Json::object_t& members = value.get_ref<const Json::object_t&>();
    std::vector<const Member*> order;
    order.reserve(members.size());
    for (const Member& member : members) order.push_back(&member);
    std::sort(order.begin(), order.end(), [](const Member* a, const Member* b) { return a->first < b->first; });
    Json out = Json::object();
    Json::object_t& sorted = out.get_ref<Json::object_t&>();
    sorted.reserve(order.size());
    for (const Member* member : order) sorted.emplace_back(member->first, sorted_keys(member->second));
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

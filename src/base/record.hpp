// One strict reader and one writer for every persisted record and payload.
//
// A record declares its fields once, in order, with a free function found by ADL:
//
//   struct Point { static constexpr const char* record_name = "Point"; std::uint32_t x = 0; std::string tag; };
//   template <class V> void describe(Point& r, V& v) { v("x", r.x, Req); v("tag", r.tag, Def); }
//
// Reading: an object with keys in any order (unknown keys skipped; the strict parser already refused a key
// given twice) or an array of the fields in declared order (missing trailing fields take their defaults
// when the field allows it, more elements than fields are refused). null only where the field's type is
// std::optional. Writing: an object in declared order, shaped by the field flags below.
#pragma once

#include <cfloat>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/json.hpp"

namespace velmor {

// Field flags.
inline constexpr unsigned Req = 0;           // must be present
inline constexpr unsigned Def = 1;           // absent takes the value the record was constructed with
inline constexpr unsigned OmitEmpty = 2;     // writer leaves out a nullopt or null / empty text or list / false
inline constexpr unsigned SortedKeys = 4;    // writer puts the value's object members in key order, nested too

namespace record_detail {

template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> struct is_vector : std::false_type {};
template <class T, class A> struct is_vector<std::vector<T, A>> : std::true_type {};

struct Probe {
  template <class T> void operator()(const char*, T&, unsigned) {}
};

}  // namespace record_detail

template <class R>
concept Record = requires(R& r, record_detail::Probe& p) {
  { R::record_name } -> std::convertible_to<const char*>;
  describe(r, p);
};

// The nearest 32-bit float of a double. A plain cast is undefined beyond the float range: there the answer is
// the largest float, or an infinity past the halfway point to the next power of two.
inline float nearest_f32(double d) {
  if (!std::isfinite(d) || std::fabs(d) <= static_cast<double>(FLT_MAX)) return static_cast<float>(d);
  const double halfway = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103);
  float magnitude = std::fabs(d) >= halfway ? INFINITY : FLT_MAX;
  return d < 0 ? -magnitude : magnitude;
}

// How the reader names a JSON value in its messages.
std::string describe_json_kind(const Json& value);

template <class T> std::string expected_name() {
  if constexpr (std::is_same_v<T, std::string>) return "a string";
  else if constexpr (std::is_same_v<T, bool>) return "a boolean";
  else if constexpr (std::is_same_v<T, float>) return "f32";
  else if constexpr (std::is_same_v<T, double>) return "f64";
  else if constexpr (std::is_integral_v<T>) {
    // Appended, as `"i" + std::string` draws a false -Wrestrict from GCC 12.
    std::string name = std::is_signed_v<T> ? "i" : "u";
    name += std::to_string(sizeof(T) * 8);
    return name;
  } else if constexpr (record_detail::is_optional<T>::value) return expected_name<typename T::value_type>();
  else if constexpr (record_detail::is_vector<T>::value) return "a sequence";
  else if constexpr (Record<T>) return std::string("struct ") + T::record_name;
  else return "any valid JSON value";
}

inline std::string invalid_type(const Json& got, const std::string& expected) {
  return "invalid type: " + describe_json_kind(got) + ", expected " + expected;
}

template <class T> std::expected<void, std::string> read_value(const Json& j, T& out);

template <Record R> std::expected<void, std::string> read_record_into(const Json& j, R& out) {
  std::string error;
  if (j.is_object()) {
    auto visit = [&](const char* key, auto& field, unsigned flags) {
      if (!error.empty()) return;
      using F = std::remove_reference_t<decltype(field)>;
      auto it = j.find(key);
      if (it == j.end()) {
        if constexpr (record_detail::is_optional<F>::value) field.reset();
        else if (!(flags & Def)) error = std::string("missing field `") + key + "`";
        return;
      }
      auto r = read_value(*it, field);
      if (!r) error = r.error();
    };
    describe(out, visit);
  } else if (j.is_array()) {
    std::size_t count = 0, index = 0;
    auto counter = [&](const char*, auto&, unsigned) { ++count; };
    describe(out, counter);
    auto length_error = [&] {
      return "invalid length " + std::to_string(j.size()) + ", expected struct " + R::record_name + " with " +
             std::to_string(count) + " elements";
    };
    if (j.size() > count) return std::unexpected(length_error());
    auto visit = [&](const char*, auto& field, unsigned flags) {
      using F = std::remove_reference_t<decltype(field)>;
      std::size_t i = index++;
      if (!error.empty()) return;
      if (i >= j.size()) {
        if constexpr (record_detail::is_optional<F>::value) field.reset();
        else if (!(flags & Def)) error = length_error();
        return;
      }
      auto r = read_value(j[i], field);
      if (!r) error = r.error();
    };
    describe(out, visit);
  } else {
    return std::unexpected(invalid_type(j, expected_name<R>()));
  }
  if (!error.empty()) return std::unexpected(error);
  return {};
}

template <class T> std::expected<void, std::string> read_value(const Json& j, T& out) {
  if constexpr (std::is_same_v<T, Json>) {
    out = j;
  } else if constexpr (record_detail::is_optional<T>::value) {
    if (j.is_null()) {
      out.reset();
    } else {
      typename T::value_type v{};
      auto r = read_value(j, v);
      if (!r) return r;
      out = std::move(v);
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return std::unexpected(invalid_type(j, expected_name<T>()));
    out = j.get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return std::unexpected(invalid_type(j, expected_name<T>()));
    out = j.get<bool>();
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.is_number()) return std::unexpected(invalid_type(j, expected_name<T>()));
    if constexpr (std::is_same_v<T, float>) out = nearest_f32(j.get<double>());
    else out = static_cast<T>(j.get<double>());
  } else if constexpr (std::is_integral_v<T>) {
    if (!j.is_number_integer()) return std::unexpected(invalid_type(j, expected_name<T>()));
    bool fits;
    if (j.is_number_unsigned()) {
      auto v = j.get<std::uint64_t>();
      fits = v <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
      if (fits) out = static_cast<T>(v);
    } else {
      auto v = j.get<std::int64_t>();
      fits = std::in_range<T>(v);
      if (fits) out = static_cast<T>(v);
    }
    if (!fits) return std::unexpected("invalid value: " + describe_json_kind(j) + ", expected " + expected_name<T>());
  } else if constexpr (record_detail::is_vector<T>::value) {
    if (!j.is_array()) return std::unexpected(invalid_type(j, expected_name<T>()));
    T items;
    items.reserve(j.size());
    for (const auto& element : j) {
      typename T::value_type v{};
      auto r = read_value(element, v);
      if (!r) return r;
      items.push_back(std::move(v));
    }
    out = std::move(items);
  } else if constexpr (Record<T>) {
    T fresh{};
    auto r = read_record_into(j, fresh);
    if (!r) return r;
    out = std::move(fresh);
  } else {
    static_assert(sizeof(T) == 0, "no JSON reader for this type");
  }
  return {};
}

// Reads a whole record; on any fault nothing of it is kept.
template <Record R> std::expected<R, std::string> read_record(const Json& j) {
  R out{};
  auto r = read_record_into(j, out);
  if (!r) return std::unexpected(r.error());
  return out;
}

// Parses text and reads a record from it (a file's whole content).
template <Record R> std::expected<R, std::string> read_record_text(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return std::unexpected(parsed.error());
  return read_record<R>(*parsed);
}

template <class T> Json to_json_value(const T& v);

template <Record R> Json record_to_json(const R& r) {
  Json out = Json::object();
  auto visit = [&](const char* key, auto& field, unsigned flags) {
    using F = std::remove_cvref_t<decltype(field)>;
    if (flags & OmitEmpty) {
      if constexpr (record_detail::is_optional<F>::value) {
        if (!field) return;
        if constexpr (std::is_same_v<typename F::value_type, Json>)
          if (field->is_null()) return;
      } else if constexpr (std::is_same_v<F, bool>) {
        if (!field) return;
      } else if constexpr (std::is_same_v<F, std::string> || record_detail::is_vector<F>::value) {
        if (field.empty()) return;
      }
    }
    out[key] = (flags & SortedKeys) ? sorted_keys(to_json_value(field)) : to_json_value(field);
  };
  describe(const_cast<R&>(r), visit);
  return out;
}

template <class T> Json to_json_value(const T& v) {
  if constexpr (std::is_same_v<T, Json>) return v;
  else if constexpr (record_detail::is_optional<T>::value) return v ? to_json_value(*v) : Json(nullptr);
  else if constexpr (std::is_same_v<T, float>) return json_f32(v);
  else if constexpr (record_detail::is_vector<T>::value) {
    Json out = Json::array();
    for (const auto& item : v) out.push_back(to_json_value(item));
    return out;
  } else if constexpr (Record<T>) return record_to_json(v);
  else return Json(v);
}

}  // namespace velmor

#include "chat/lowered_pattern.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstring>
#include <unordered_map>

namespace velmor {
namespace {

using Sources = std::unordered_map<UChar32, std::vector<UChar32>>;

// For each character, the other characters whose lower case it is: the simple mapping, which the full
// one only overrides for U+0130, plus capital sigma for the final sigma.
const Sources& lowering_sources() {
  static const Sources table = [] {
    Sources t;
    for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
      if (c >= 0xD800 && c <= 0xDFFF) continue;
      UChar32 lower = u_tolower(c);
      if (lower != c) t[lower].push_back(c);
    }
    t[0x03C2].push_back(0x03A3);
    return t;
  }();
  return table;
}

std::string utf8(UChar32 c) {
  char buffer[U8_MAX_LENGTH];
  int32_t length = 0;
  U8_APPEND_UNSAFE(buffer, length, c);
  return std::string(buffer, static_cast<std::size_t>(length));
}

}  // namespace

bool has_dotted_capital_i(std::string_view text) { return text.find("\xC4\xB0") != std::string_view::npos; }

LoweredPattern::LoweredPattern(std::string_view lowered_query) {
  const Sources& sources = lowering_sources();
  int32_t i = 0, size = static_cast<int32_t>(lowered_query.size());
  while (i < size) {
    UChar32 c;
    U8_NEXT(lowered_query.data(), i, size, c);
    if (c < 0) c = 0xFFFD;
    std::vector<std::string> forms{utf8(c)};
    if (auto it = sources.find(c); it != sources.end())
      for (UChar32 source : it->second) forms.push_back(utf8(source));
    classes_.push_back(std::move(forms));
  }
  // The anchor: the run of single-form classes with the most bytes; when there is none, the first class.
  std::size_t best_bytes = 0;
  for (std::size_t begin = 0; begin < classes_.size();) {
    if (classes_[begin].size() != 1) {
      ++begin;
      continue;
    }
    std::size_t end = begin, bytes = 0;
    while (end < classes_.size() && classes_[end].size() == 1) bytes += classes_[end++][0].size();
    if (bytes > best_bytes) {
      best_bytes = bytes;
      anchor_begin_ = begin;
      anchor_end_ = end;
    }
    begin = end;
  }
  for (std::size_t k = anchor_begin_; k < anchor_end_; ++k) anchor_ += classes_[k][0];
}

bool LoweredPattern::matches_after(std::string_view text, std::size_t at, std::size_t first_class) const {
  for (std::size_t k = first_class; k < classes_.size(); ++k) {
    const std::string* fit = nullptr;
    for (const auto& form : classes_[k])
      if (text.substr(at).starts_with(form)) fit = &form;
    if (!fit) return false;
    at += fit->size();
  }
  return true;
}

bool LoweredPattern::matches_before(std::string_view text, std::size_t end, std::size_t class_count) const {
  for (std::size_t k = class_count; k > 0; --k) {
    const std::string* fit = nullptr;
    for (const auto& form : classes_[k - 1])
      if (text.substr(0, end).ends_with(form)) fit = &form;
    if (!fit) return false;
    end -= fit->size();
  }
  return true;
}

bool LoweredPattern::may_occur_in(std::string_view text) const {
  if (classes_.empty()) return true;
  // Each place where the anchor (or a form of the first class) occurs is tried in both directions.
  auto try_each = [&](std::string_view literal, std::size_t before, std::size_t after) {
    const char* start = text.data();
    std::size_t from = 0;
    while (from + literal.size() <= text.size()) {
      // glibc's memmem walks byte by byte for needles of one or two bytes; memchr does not.
      std::size_t at = std::string_view::npos;
      if (literal.size() <= 2) {
        at = text.find(literal, from);
      } else if (const void* hit = ::memmem(start + from, text.size() - from, literal.data(), literal.size())) {
        at = static_cast<std::size_t>(static_cast<const char*>(hit) - start);
      }
      if (at == std::string_view::npos) return false;
      if (matches_before(text, at, before) && matches_after(text, at + literal.size(), after)) return true;
      from = at + 1;
    }
    return false;
  };
  if (!anchor_.empty()) return try_each(anchor_, anchor_begin_, anchor_end_);
  for (const auto& form : classes_[0])
    if (try_each(form, 0, 1)) return true;
  return false;
}

}  // namespace velmor

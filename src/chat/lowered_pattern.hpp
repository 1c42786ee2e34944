// A quick test that a text cannot hold a query once lower-cased, made on the text's own bytes.
//
// Full lower-casing in the root locale maps each character to one character, except U+0130 (to "i" and
// U+0307), and the only choice that depends on context is the one between the two lower-case sigmas.
// So where the lower-cased text holds the lower-cased query, the text itself holds, character by
// character, either each query character or a character whose lower case it is.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmor {

class LoweredPattern {
 public:
  // `lowered_query` is lower-cased, valid UTF-8 and not empty.
  explicit LoweredPattern(std::string_view lowered_query);

  // False only when lower_full(text) cannot contain the query. Holds for any text that does not contain
  // U+0130; callers must not rely on it for one that does.
  bool may_occur_in(std::string_view text) const;

 private:
  bool matches_after(std::string_view text, std::size_t at, std::size_t first_class) const;
  bool matches_before(std::string_view text, std::size_t end, std::size_t class_count) const;

  // Per query character: its UTF-8 first, then that of every character whose lower case it is. No
  // character's UTF-8 is a prefix or a suffix of another's, so at most one form fits at any place.
  std::vector<std::vector<std::string>> classes_;
  // The longest run of query characters that no other character lower-cases to, searched for first.
  std::size_t anchor_begin_ = 0;
  std::size_t anchor_end_ = 0;
  std::string anchor_;
};

// True when the text holds U+0130 (LATIN CAPITAL LETTER I WITH DOT ABOVE).
bool has_dotted_capital_i(std::string_view text);

}  // namespace velmor

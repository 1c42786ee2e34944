/*
 * UTF-8 text helpers: lowercasing through ICU's root case map with an ASCII shortcut, counting and
 * slicing by code point, and a whitespace test. Counting and slicing never decode; they treat
 * every byte that is not a continuation byte as the start of a character.
 */
#include "chat/chat_text.hpp"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>

#include "base/ascii.hpp"

namespace velmor {
namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Returns the byte offset after `n` characters, clamped to the text's size. For "aé" (3 bytes),
// n=1 gives 1 and n=5 gives 3.
std::size_t byte_offset_of_char(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  while (i < text.size() && n > 0) {
    ++i;
    while (i < text.size() && is_continuation(text[i])) ++i;
    --n;
  }
  return i;
}

}  // namespace

std::string lower_full(std::string_view text) {
  bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return lower_ascii(text);
  // One case map per thread ("" is the root locale); it is not safe to share between threads.
  struct CaseMapCloser {
    void operator()(UCaseMap* map) const { ucasemap_close(map); }
  };
  thread_local std::unique_ptr<UCaseMap, CaseMapCloser> root_map = [] {
    UErrorCode status = U_ZERO_ERROR;
    return std::unique_ptr<UCaseMap, CaseMapCloser>(ucasemap_open("", 0, &status));
  }();
  // Lowercased UTF-8 can be longer than the input, so the first buffer gets half again plus 16
  // bytes.
  std::string out(text.size() + text.size() / 2 + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = ucasemap_utf8ToLower(root_map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                                          static_cast<int32_t>(text.size()), &status);
    // On overflow ICU reports the needed length, so the second attempt gets an exact buffer.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(length), '\0');
      continue;
    }
    if (U_FAILURE(status)) break;
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  // Any other failure, or a second overflow, returns the text unchanged.
  return std::string(text);
}

std::size_t count_chars(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) { return !is_continuation(c); }));
}

std::string_view slice_chars(std::string_view text, std::size_t start, std::size_t count) {
  std::size_t begin = byte_offset_of_char(text, start);
  std::string_view rest = text.substr(begin);
  return rest.substr(0, byte_offset_of_char(rest, count));
}

bool is_blank(std::string_view text) {
  int32_t i = 0, size = static_cast<int32_t>(text.size());
  while (i < size) {
    UChar32 c;
    U8_NEXT(text.data(), i, size, c);
    // A negative `c` marks a malformed sequence, which makes the text not blank; empty text is
    // blank.
    if (c < 0 || !u_isUWhiteSpace(c)) return false;
  }
  return true;
}

}  // namespace velmor

// The chat search: files whose raw bytes cannot hold the query are skipped unparsed, the rest are read
// with the glance reader on several threads.
#include <algorithm>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "chat/chat_list.hpp"
#include "chat/chat_pictures.hpp"
#include "chat/chat_store.hpp"
#include "chat/running_requests.hpp"
#include "chat/chat_text.hpp"
#include "chat/lowered_pattern.hpp"
#include "base/folders.hpp"
#include "base/ascii.hpp"

namespace velmor {
namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

unsigned char ascii_upper(unsigned char c) { return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 'a' + 'A') : c; }

// `hay` starts with the lower-cased ASCII `needle`, ignoring ASCII case.
bool starts_ignoring_ascii_case(std::string_view hay, std::string_view needle) {
  if (hay.size() < needle.size()) return false;
  for (std::size_t i = 0; i < needle.size(); ++i)
    if (ascii_lower(hay[i]) != needle[i]) return false;
  return true;
}

// A lower-cased query, prepared once per search; for any query outside ASCII, the pattern of the texts
// that can hold it.
struct Needle {
  std::string text;
  bool ascii;
  bool raw_checkable;
  std::optional<LoweredPattern> pattern;

  explicit Needle(std::string_view lowered)
      : text(lowered), ascii(is_ascii(lowered)), raw_checkable(raw_prefilter_applies(lowered)) {
    if (!ascii) pattern.emplace(text);
  }

  // Byte offset of the first match in `hay` ignoring ASCII case, or npos. Places where the first and the
  // last byte of the query fit (in either case) are found 16 at a time and then compared in full.
  std::size_t find_ignoring_ascii_case(std::string_view hay) const {
    const std::size_t m = text.size();
    if (m == 0) return 0;
    if (hay.size() < m) return std::string_view::npos;
    std::size_t i = 0;
#ifdef __SSE2__
    auto first = static_cast<unsigned char>(text.front()), last = static_cast<unsigned char>(text.back());
    const __m128i first_lower = _mm_set1_epi8(static_cast<char>(first));
    const __m128i first_upper = _mm_set1_epi8(static_cast<char>(ascii_upper(first)));
    const __m128i last_lower = _mm_set1_epi8(static_cast<char>(last));
    const __m128i last_upper = _mm_set1_epi8(static_cast<char>(ascii_upper(last)));
    for (; i + m - 1 + 16 <= hay.size(); i += 16) {
      __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay.data() + i));
      __m128i tail = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay.data() + i + m - 1));
      __m128i fits = _mm_and_si128(_mm_or_si128(_mm_cmpeq_epi8(head, first_lower), _mm_cmpeq_epi8(head, first_upper)),
                                   _mm_or_si128(_mm_cmpeq_epi8(tail, last_lower), _mm_cmpeq_epi8(tail, last_upper)));
      for (unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(fits)); mask != 0; mask &= mask - 1) {
        std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
        if (starts_ignoring_ascii_case(hay.substr(at), text)) return at;
      }
    }
#endif
    for (; i + m <= hay.size(); ++i)
      if (starts_ignoring_ascii_case(hay.substr(i), text)) return i;
    return std::string_view::npos;
  }
};

// The two characters outside ASCII whose lower-case form holds ASCII (U+0130 -> "i" + U+0307, U+212A
// KELVIN SIGN -> "k"); U+0130 is also the only one whose lower-case form has more than one character.
bool has_ascii_lowering(std::string_view text) {
  return has_dotted_capital_i(text) || text.find("\xE2\x84\xAA") != std::string_view::npos;
}

// What a file's raw bytes tell about the texts inside it, worked out once per file: whether a text may
// hold U+0130, or a character outside ASCII that lower-cases to ASCII. Without a \u escape of text, a
// decoded text holds such a character only where the raw bytes do.
struct RawFacts {
  bool text_escapes = true;
  bool dotted_capital_i = true;
  bool ascii_lowering = true;
};

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// True when the raw text may spell a character other than a control character with a \u escape. (The
// writer escapes only control characters that way; a query never holds one.)
bool has_text_escape(std::string_view raw) {
  for (std::size_t at = raw.find("\\u"); at != std::string_view::npos; at = raw.find("\\u", at + 2)) {
    std::string_view digits = raw.substr(at + 2, 4);
    bool control = digits.size() == 4 && digits[0] == '0' && digits[1] == '0' && (digits[2] == '0' || digits[2] == '1') &&
                   is_hex(digits[3]);
    if (!control) return true;
  }
  return false;
}

RawFacts facts_of(std::string_view raw) {
  RawFacts facts;
  facts.text_escapes = has_text_escape(raw);
  if (facts.text_escapes) return facts;
  facts.dotted_capital_i = has_dotted_capital_i(raw);
  facts.ascii_lowering = has_ascii_lowering(raw);
  return facts;
}

// Characters before the first occurrence of the query in the lower-cased text, or nothing.
std::optional<std::size_t> chars_before_match(std::string_view text, const Needle& needle, const RawFacts& facts) {
  if (needle.ascii && !(facts.ascii_lowering && has_ascii_lowering(text))) {
    // Lower-casing then keeps every character count, maps ASCII only to ASCII and nothing else to ASCII:
    // an ASCII query matches exactly where it matches the text's bytes ignoring ASCII case.
    std::size_t at = needle.find_ignoring_ascii_case(text);
    if (at == std::string_view::npos) return std::nullopt;
    return count_chars(text.substr(0, at));
  }
  if (needle.pattern && !(facts.dotted_capital_i && has_dotted_capital_i(text)) && !needle.pattern->may_occur_in(text))
    return std::nullopt;
  std::string lowered = lower_full(text);
  auto at = lowered.find(needle.text);
  if (at == std::string::npos) return std::nullopt;
  return count_chars(std::string_view(lowered).substr(0, at));
}

std::optional<std::string> match_in(const ChatGlance& chat, const Needle& needle, const RawFacts& facts) {
  for (const auto& message : chat.messages) {
    if (auto before = chars_before_match(message.content, needle, facts))
      return search_preview(message.content, *before);
  }
  if (chars_before_match(chat.title, needle, facts)) return std::string();
  return std::nullopt;
}

bool raw_may_hold(std::string_view raw, const Needle& needle, const RawFacts& facts) {
  if (!needle.raw_checkable || facts.text_escapes) return true;
  // Otherwise every character of a decoded match stands as it is in the raw text: the query holds none of
  // the characters that JSON escapes by name.
  if (needle.ascii) return facts.ascii_lowering || needle.find_ignoring_ascii_case(raw) != std::string_view::npos;
  return facts.dotted_capital_i || needle.pattern->may_occur_in(raw);
}

}  // namespace

std::string search_preview(std::string_view stored, std::size_t chars_before) {
  std::size_t start = chars_before >= 30 ? chars_before - 30 : 0;
  std::string out(slice_chars(stored, start, 90));
  std::replace(out.begin(), out.end(), '\n', ' ');
  return out;
}

std::optional<std::string> search_match(const ChatGlance& chat, std::string_view lowered_query) {
  return match_in(chat, Needle(lowered_query), RawFacts{});
}

bool raw_prefilter_applies(std::string_view lowered_query) {
  return std::all_of(lowered_query.begin(), lowered_query.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && c != '"' && c != '\\' && c != '/';
  });
}

bool raw_may_match(std::string_view raw, std::string_view query) {
  return raw_may_hold(raw, Needle(query), facts_of(raw));
}

std::vector<ChatSummary> search_chats(std::string_view query) {
  std::string lowered = lower_full(trim_unicode(query));
  if (lowered.empty()) return list_chats();
  const Needle needle(lowered);
  fs::path dir = chats_dir();
  std::vector<std::string> kept;
  std::vector<ChatFile> files = chat_files(dir, false, &kept).value_or(std::vector<ChatFile>{});
  kept = chats_not_streaming(std::move(kept));  // as the list: an answer still growing is not folded
  if (!kept.empty()) {
    fold_side_files(kept);
    files = chat_files(dir, false).value_or(std::vector<ChatFile>{});
  }
  // Files are read and matched on several threads; each result keeps its place in folder order.
  std::vector<std::optional<ChatSummary>> found(files.size());
  on_reader_threads(files.size(), [&](GlanceReader& reader, std::size_t i) {
    auto raw = read_chat_text_for_glance(dir / files[i].name);
    if (!raw) return;
    const RawFacts facts = facts_of(*raw);
    if (!raw_may_hold(*raw, needle, facts)) return;
    const ChatGlance* chat = reader.read(*raw);
    if (!chat) return;
    if (auto preview = match_in(*chat, needle, facts)) found[i] = summary_of(*chat, std::move(*preview));
  });
  std::vector<ChatSummary> answer;
  for (auto& summary : found)
    if (summary) answer.push_back(std::move(*summary));
  std::stable_sort(answer.begin(), answer.end(),
                   [](const ChatSummary& a, const ChatSummary& b) { return a.updated > b.updated; });
  return answer;
}

}  // namespace velmor

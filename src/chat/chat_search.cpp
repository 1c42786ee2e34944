// The chat search: files whose raw bytes cannot hold the query are skipped unparsed, the rest are read
// with the glance reader on several threads.
#include <algorithm>
#include <array>
#include <atomic>
#include <system_error>
#include <thread>

#include "chat/chat_list.hpp"
#include "chat/chat_store.hpp"
#include "chat/chat_text.hpp"
#include "chat/lowered_pattern.hpp"
#include "lib/folders.hpp"

namespace velmor {
namespace {

// Threads of one search, the caller's included.
const std::size_t SEARCH_THREADS = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);

unsigned char ascii_lower(char c) {
  auto u = static_cast<unsigned char>(c);
  return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u - 'A' + 'a') : u;
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A lower-cased query, prepared once per search: for an ASCII query, a Boyer-Moore-Horspool table that
// ignores ASCII case; for any other, the pattern of the texts that can hold it.
struct Needle {
  std::string text;
  bool ascii;
  bool raw_checkable;
  std::array<std::size_t, 256> skip{};
  std::optional<LoweredPattern> pattern;

  explicit Needle(std::string_view lowered)
      : text(lowered), ascii(is_ascii(lowered)), raw_checkable(raw_prefilter_applies(lowered)) {
    if (!ascii) {
      pattern.emplace(text);
      return;
    }
    skip.fill(text.size());
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
      auto c = static_cast<unsigned char>(text[i]);
      skip[c] = text.size() - 1 - i;
      if (c >= 'a' && c <= 'z') skip[c - 'a' + 'A'] = text.size() - 1 - i;
    }
  }

  // Byte offset of the first match in `hay` ignoring ASCII case, or npos.
  std::size_t find_ignoring_ascii_case(std::string_view hay) const {
    std::size_t m = text.size();
    if (m == 0) return 0;
    for (std::size_t i = 0; i + m <= hay.size();) {
      std::size_t j = m;
      while (j > 0 && ascii_lower(hay[i + j - 1]) == static_cast<unsigned char>(text[j - 1])) --j;
      if (j == 0) return i;
      i += skip[static_cast<unsigned char>(hay[i + m - 1])];
    }
    return std::string_view::npos;
  }
};

// The two characters outside ASCII whose lower-case form holds ASCII (U+0130 -> "i" + U+0307, U+212A
// KELVIN SIGN -> "k"); U+0130 is also the only one whose lower-case form has more than one character.
bool has_ascii_lowering(std::string_view text) {
  return has_dotted_capital_i(text) || text.find("\xE2\x84\xAA") != std::string_view::npos;
}

// Characters before the first occurrence of the query in the lower-cased text, or nothing.
std::optional<std::size_t> chars_before_match(std::string_view text, const Needle& needle) {
  if (needle.ascii && !has_ascii_lowering(text)) {
    // Lower-casing then keeps every character count, maps ASCII only to ASCII and nothing else to ASCII:
    // an ASCII query matches exactly where it matches the text's bytes ignoring ASCII case.
    std::size_t at = needle.find_ignoring_ascii_case(text);
    if (at == std::string_view::npos) return std::nullopt;
    return count_chars(text.substr(0, at));
  }
  if (needle.pattern && !has_dotted_capital_i(text) && !needle.pattern->may_occur_in(text)) return std::nullopt;
  std::string lowered = lower_full(text);
  auto at = lowered.find(needle.text);
  if (at == std::string::npos) return std::nullopt;
  return count_chars(std::string_view(lowered).substr(0, at));
}

std::optional<std::string> match_in(const ChatGlance& chat, const Needle& needle) {
  for (const auto& message : chat.messages) {
    if (auto before = chars_before_match(message.content, needle)) return search_preview(message.content, *before);
  }
  if (chars_before_match(chat.title, needle)) return std::string();
  return std::nullopt;
}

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

bool raw_may_hold(std::string_view raw, const Needle& needle) {
  if (!needle.raw_checkable || has_text_escape(raw)) return true;
  // Otherwise every character of a decoded match stands as it is in the raw text: the query holds none of
  // the characters that JSON escapes by name.
  if (needle.ascii) return has_ascii_lowering(raw) || needle.find_ignoring_ascii_case(raw) != std::string_view::npos;
  return has_dotted_capital_i(raw) || needle.pattern->may_occur_in(raw);
}

}  // namespace

std::string search_preview(std::string_view stored, std::size_t chars_before) {
  std::size_t start = chars_before >= 30 ? chars_before - 30 : 0;
  std::string out(slice_chars(stored, start, 90));
  std::replace(out.begin(), out.end(), '\n', ' ');
  return out;
}

std::optional<std::string> search_match(const ChatGlance& chat, std::string_view lowered_query) {
  return match_in(chat, Needle(lowered_query));
}

bool raw_prefilter_applies(std::string_view lowered_query) {
  return std::all_of(lowered_query.begin(), lowered_query.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && c != '"' && c != '\\' && c != '/';
  });
}

bool raw_may_match(std::string_view raw, std::string_view query) { return raw_may_hold(raw, Needle(query)); }

std::vector<ChatSummary> search_chats(std::string_view query) {
  std::string lowered = lower_full(trim_unicode(query));
  if (lowered.empty()) return list_chats();
  const Needle needle(lowered);
  fs::path dir = chats_dir();
  std::vector<std::string> names = chat_file_names(dir);
  // Files are read and matched on several threads; each result keeps its place in folder order.
  std::vector<std::optional<ChatSummary>> found(names.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    GlanceReader reader;
    for (std::size_t i = next++; i < names.size(); i = next++) {
      auto raw = read_file(dir / names[i]);
      if (!raw || !raw_may_hold(*raw, needle)) continue;
      auto chat = reader.read(*raw);
      if (!chat) continue;
      if (auto preview = match_in(*chat, needle)) found[i] = summary_of(*chat, std::move(*preview));
    }
  };
  std::size_t helpers = std::min<std::size_t>(SEARCH_THREADS - 1, names.size() / 64);
  std::vector<std::jthread> threads;
  for (std::size_t t = 0; t < helpers; ++t) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer helpers: the calling thread does the rest
    }
  }
  work();
  threads.clear();
  std::vector<ChatSummary> answer;
  for (auto& summary : found)
    if (summary) answer.push_back(std::move(*summary));
  std::stable_sort(answer.begin(), answer.end(),
                   [](const ChatSummary& a, const ChatSummary& b) { return a.updated > b.updated; });
  return answer;
}

}  // namespace velmor

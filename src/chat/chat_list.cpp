#include "chat/chat_list.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "chat/chat_store.hpp"
#include "chat/chat_text.hpp"
#include "chat/posix_handles.hpp"
#include "lib/folders.hpp"

namespace velmor {

ChatSummaries CHAT_SUMMARIES;

namespace {

// Threads of one search, the caller's included.
const std::size_t SEARCH_THREADS = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);

// Calls `visit(name)` for each chat file name of the chats folder in the system's order. A folder that
// cannot be listed has no entries.
template <class F> void for_each_chat_name(DIR* handle, F&& visit) {
  if (!handle) return;
  while (dirent* entry = ::readdir(handle)) {
    std::string_view name = entry->d_name;
    if (name_extension(name) == "json") visit(name);
  }
}

ChatSummary summary_of(const Chat& chat, std::string preview) {
  return ChatSummary{chat.id, chat.title, chat.model, chat.updated, chat.pinned, std::move(preview), chat.folder};
}

unsigned char ascii_lower(char c) {
  auto u = static_cast<unsigned char>(c);
  return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u - 'A' + 'a') : u;
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A lower-cased query, prepared once per search: for an ASCII query, a Boyer-Moore-Horspool table that
// ignores ASCII case.
struct Needle {
  std::string text;
  bool ascii;
  std::array<std::size_t, 256> skip{};

  explicit Needle(std::string_view lowered) : text(lowered), ascii(is_ascii(lowered)) {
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

}  // namespace

std::string list_preview(const Chat& chat) {
  for (auto it = chat.messages.rbegin(); it != chat.messages.rend(); ++it)
    if (it->role == "assistant") return std::string(slice_chars(it->content, 0, 80));
  return {};
}

std::string search_preview(std::string_view stored, std::size_t chars_before) {
  std::size_t start = chars_before >= 30 ? chars_before - 30 : 0;
  std::string out(slice_chars(stored, start, 90));
  std::replace(out.begin(), out.end(), '\n', ' ');
  return out;
}

namespace {

// The two characters outside ASCII whose lower-case form holds ASCII (U+0130 -> "i" + U+0307, U+212A
// KELVIN SIGN -> "k"); U+0130 is also the only one whose lower-case form has more than one character.
bool has_ascii_lowering(std::string_view text) {
  return text.find("\xC4\xB0") != std::string_view::npos || text.find("\xE2\x84\xAA") != std::string_view::npos;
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
  std::string lowered = lower_full(text);
  auto at = lowered.find(needle.text);
  if (at == std::string::npos) return std::nullopt;
  return count_chars(std::string_view(lowered).substr(0, at));
}

std::optional<std::string> match_in(const Chat& chat, const Needle& needle) {
  for (const auto& message : chat.messages) {
    if (auto before = chars_before_match(message.content, needle)) return search_preview(message.content, *before);
  }
  if (chars_before_match(chat.title, needle)) return std::string();
  return std::nullopt;
}

bool raw_may_hold(std::string_view raw, const Needle& needle) {
  // A \u escape can spell any character, and two characters outside ASCII lower-case to ASCII letters.
  if (raw.find("\\u") != std::string_view::npos || has_ascii_lowering(raw)) return true;
  // Otherwise every character of a decoded match is the same ASCII byte in the raw text, in either case:
  // the query holds none of the characters that need an escape.
  return needle.find_ignoring_ascii_case(raw) != std::string_view::npos;
}

}  // namespace

std::optional<std::string> search_match(const Chat& chat, std::string_view lowered_query) {
  return match_in(chat, Needle(lowered_query));
}

bool raw_prefilter_applies(std::string_view lowered_query) {
  return std::all_of(lowered_query.begin(), lowered_query.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x80 && c != '"' && c != '\\' && c != '/';
  });
}

bool raw_may_match(std::string_view raw, std::string_view query) { return raw_may_hold(raw, Needle(query)); }

std::vector<ChatSummary> list_chats() {
  std::lock_guard guard(CHAT_SUMMARIES.lock);
  auto& cache = CHAT_SUMMARIES.entries;
  std::vector<ChatSummary> answer;
  std::unordered_set<std::string> seen;
  fs::path dir = chats_dir();
  DirHandle handle(::opendir(dir.c_str()));
  for_each_chat_name(handle.dir, [&](std::string_view name) {
    std::string path = (dir / std::string(name)).native();
    seen.insert(path);
    struct stat st {};
    if (::fstatat(::dirfd(handle.dir), std::string(name).c_str(), &st, 0) != 0) return;
    std::int64_t mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    auto size = static_cast<std::uint64_t>(st.st_size);
    auto inode = static_cast<std::uint64_t>(st.st_ino);
    auto hit = cache.find(path);
    if (hit != cache.end() && hit->second.mtime_ns == mtime_ns && hit->second.size == size && hit->second.inode == inode) {
      answer.push_back(hit->second.summary);
      return;
    }
    auto chat = read_chat_file(path);
    if (!chat) return;  // a cached entry of this path stays as it was
    ChatSummary summary = summary_of(*chat, list_preview(*chat));
    answer.push_back(summary);
    cache[path] = SummaryCacheEntry{mtime_ns, size, inode, std::move(summary)};
  });
  std::erase_if(cache, [&](const auto& entry) { return !seen.contains(entry.first); });
  std::stable_sort(answer.begin(), answer.end(), [](const ChatSummary& a, const ChatSummary& b) {
    if (a.pinned != b.pinned) return a.pinned;
    return a.updated > b.updated;
  });
  return answer;
}

std::vector<ChatSummary> search_chats(std::string_view query) {
  std::string lowered = lower_full(trim_unicode(query));
  if (lowered.empty()) return list_chats();
  bool prefilter = raw_prefilter_applies(lowered);
  const Needle needle(lowered);
  fs::path dir = chats_dir();
  std::vector<std::string> names;
  {
    DirHandle handle(::opendir(dir.c_str()));
    for_each_chat_name(handle.dir, [&](std::string_view name) { names.emplace_back(name); });
  }
  // Files are read and matched on several threads; each result keeps its place in folder order.
  std::vector<std::optional<ChatSummary>> found(names.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < names.size(); i = next++) {
      auto raw = read_file(dir / names[i], CHAT_FILE_CAP);
      if (!raw) continue;
      if (prefilter && !raw_may_hold(*raw, needle)) continue;
      auto chat = read_chat_text(*raw);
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

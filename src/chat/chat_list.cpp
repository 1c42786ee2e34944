#include "chat/chat_list.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <unordered_set>

#include "chat/chat_store.hpp"
#include "chat/chat_text.hpp"
#include "chat/posix_handles.hpp"
#include "lib/folders.hpp"

namespace velmor {

ChatSummaries CHAT_SUMMARIES;

namespace {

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

struct AsciiFoldHash {
  std::size_t operator()(char c) const {
    return static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
};
struct AsciiFoldEqual {
  bool operator()(char a, char b) const { return AsciiFoldHash{}(a) == AsciiFoldHash{}(b); }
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

std::optional<std::string> search_match(const Chat& chat, std::string_view lowered_query) {
  for (const auto& message : chat.messages) {
    std::string lowered = lower_full(message.content);
    auto at = lowered.find(lowered_query);
    if (at != std::string::npos) return search_preview(message.content, count_chars(std::string_view(lowered).substr(0, at)));
  }
  if (lower_full(chat.title).find(lowered_query) != std::string::npos) return std::string();
  return std::nullopt;
}

bool raw_prefilter_applies(std::string_view lowered_query) {
  return std::all_of(lowered_query.begin(), lowered_query.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x80 && c != '"' && c != '\\' && c != '/';
  });
}

bool raw_may_match(std::string_view raw, std::string_view query) {
  // A \u escape can spell any character, and these two are the only characters outside ASCII whose
  // lower-case form holds ASCII letters (U+0130 -> "i" + U+0307, U+212A KELVIN SIGN -> "k").
  if (raw.find("\\u") != std::string_view::npos) return true;
  if (raw.find("\xC4\xB0") != std::string_view::npos || raw.find("\xE2\x84\xAA") != std::string_view::npos) return true;
  // Otherwise every character of a decoded match is the same ASCII byte in the raw text, in either case:
  // the query holds none of the characters that need an escape.
  std::boyer_moore_horspool_searcher searcher(query.begin(), query.end(), AsciiFoldHash{}, AsciiFoldEqual{});
  return std::search(raw.begin(), raw.end(), searcher) != raw.end();
}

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
  std::vector<ChatSummary> answer;
  fs::path dir = chats_dir();
  DirHandle handle(::opendir(dir.c_str()));
  for_each_chat_name(handle.dir, [&](std::string_view name) {
    auto raw = read_file(dir / std::string(name));
    if (!raw) return;
    if (prefilter && !raw_may_match(*raw, lowered)) return;
    auto chat = read_chat_text(*raw);
    if (!chat) return;
    auto preview = search_match(*chat, lowered);
    if (preview) answer.push_back(summary_of(*chat, std::move(*preview)));
  });
  std::stable_sort(answer.begin(), answer.end(),
                   [](const ChatSummary& a, const ChatSummary& b) { return a.updated > b.updated; });
  return answer;
}

}  // namespace velmor

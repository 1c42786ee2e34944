#include "chat/chat_list.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <unordered_set>

#include "chat/chat_store.hpp"
#include "chat/chat_text.hpp"
#include "chat/posix_handles.hpp"
#include "base/folders.hpp"

namespace velmor {

Guarded<SummaryCache> CHAT_SUMMARIES;

std::vector<std::string> chat_file_names(const fs::path& dir) {
  std::vector<std::string> names;
  DirHandle handle = open_folder_nofollow(dir);
  if (!handle.dir) return names;
  while (dirent* entry = ::readdir(handle.dir)) {
    std::string_view name = entry->d_name;
    if (name_extension(name) != "json") continue;
    // Links are not chats, whatever they lead to: "delete all" leaves them, so listing one would show a
    // chat that cannot be deleted. The entry's type spares a stat, unless the file system leaves it unknown.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(handle.dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISREG(st.st_mode)) continue;
    } else if (entry->d_type != DT_REG) {
      continue;
    }
    names.emplace_back(name);
  }
  return names;
}

std::string list_preview(const ChatGlance& chat) {
  for (auto it = chat.messages.rbegin(); it != chat.messages.rend(); ++it)
    if (it->role == "assistant") return std::string(slice_chars(it->content, 0, 80));
  return {};
}

namespace {

// The listing itself, under the cache's lock.
std::vector<ChatSummary> list_chats_locked(SummaryCache& cache) {
  std::vector<ChatSummary> answer;
  std::unordered_set<std::string> seen;
  GlanceReader reader;
  fs::path dir = chats_dir();
  for (const auto& name : chat_file_names(dir)) {
    std::string path = (dir / name).native();
    seen.insert(path);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::int64_t mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    auto size = static_cast<std::uint64_t>(st.st_size);
    auto inode = static_cast<std::uint64_t>(st.st_ino);
    auto hit = cache.find(path);
    if (hit != cache.end() && hit->second.mtime_ns == mtime_ns && hit->second.size == size && hit->second.inode == inode) {
      answer.push_back(hit->second.summary);
      continue;
    }
    auto raw = read_file(path, CHAT_FILE_CAP);
    const ChatGlance* chat = raw ? reader.read(*raw) : nullptr;
    if (!chat) continue;  // a cached entry of this path stays as it was
    ChatSummary summary = summary_of(*chat, list_preview(*chat));
    answer.push_back(summary);
    cache[path] = SummaryCacheEntry{mtime_ns, size, inode, std::move(summary)};
  }
  std::erase_if(cache, [&](const auto& entry) { return !seen.contains(entry.first); });
  std::stable_sort(answer.begin(), answer.end(), [](const ChatSummary& a, const ChatSummary& b) {
    if (a.pinned != b.pinned) return a.pinned;
    return a.updated > b.updated;
  });
  return answer;
}

}  // namespace

std::vector<ChatSummary> list_chats() {
  return CHAT_SUMMARIES.with([](SummaryCache& cache) { return list_chats_locked(cache); });
}

}  // namespace velmor

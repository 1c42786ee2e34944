#include "chat/chat_list.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "chat/chat_pictures.hpp"
#include "chat/chat_store.hpp"
#include "chat/running_requests.hpp"
#include "chat/chat_text.hpp"
#include "base/folders.hpp"
#include "base/unique_fd.hpp"

namespace velmor {

Guarded<SummaryCache> CHAT_SUMMARIES;

std::expected<std::vector<ChatFile>, std::string> chat_files(const fs::path& dir, bool with_status,
                                                             std::vector<std::string>* kept) {
  std::vector<ChatFile> files;
  DirHandle handle(::opendir(dir.c_str()));
  if (!handle.dir) return std::unexpected(system_error_text(errno));
  while (dirent* entry = ::readdir(handle.dir)) {
    std::string_view name = entry->d_name;
    const std::string_view extension = name_extension(name);
    if (kept && extension == "keep") kept->emplace_back(name.substr(0, name.size() - 5));
    if (extension != "json") continue;
    // Links are not chats, whatever they lead to: "delete all" leaves them, so listing one would show a
    // chat that cannot be deleted. The entry's type spares a stat, unless the file system leaves it unknown.
    if (entry->d_type != DT_UNKNOWN && entry->d_type != DT_REG) continue;
    ChatFile file{std::string(name), {}};
    if (with_status || entry->d_type == DT_UNKNOWN) {
      if (::fstatat(::dirfd(handle.dir), entry->d_name, &file.status, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISREG(file.status.st_mode)) continue;
    }
    files.push_back(std::move(file));
  }
  return files;
}

void on_reader_threads(std::size_t count, const std::function<void(GlanceReader&, std::size_t)>& work) {
  // Threads of one call, the caller's included.
  static const std::size_t THREADS = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
  std::atomic<std::size_t> next{0};
  auto run = [&] {
    GlanceReader reader;
    for (std::size_t i = next++; i < count; i = next++) work(reader, i);
  };
  std::size_t helpers = std::min<std::size_t>(THREADS - 1, count / 64);
  std::vector<std::jthread> threads;
  for (std::size_t t = 0; t < helpers; ++t) {
    try {
      threads.emplace_back(run);
    } catch (const std::system_error&) {
      break;  // fewer helpers: the calling thread does the rest
    }
  }
  run();
}

std::string list_preview(const ChatGlance& chat) {
  for (auto it = chat.messages.rbegin(); it != chat.messages.rend(); ++it)
    if (it->role == "assistant") return std::string(slice_chars(it->content, 0, 80));
  return {};
}

namespace {

std::int64_t mtime_ns_of(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// The listing itself, under the cache's lock. Files without a current summary in the cache (all of them at
// the first listing) are read on several threads; the cache is swept for paths no longer listed only when
// it holds more entries than this listing found.
std::expected<std::vector<ListedChat>, std::string> listed_chats_locked(SummaryCache& cache,
                                                                       std::vector<std::string>* kept) {
  fs::path dir = chats_dir();
  auto files = chat_files(dir, true, kept);
  if (!files) return std::unexpected(files.error());
  struct Found {
    std::string path;
    const ChatSummary* current = nullptr;  // the cached summary, when it is this file's (kept by a rehash)
    std::optional<ChatSummary> read;
  };
  std::vector<Found> found(files->size());
  std::vector<std::size_t> to_read;
  std::size_t cached = 0;  // the listed paths that have an entry in the cache
  for (std::size_t i = 0; i < files->size(); ++i) {
    const struct stat& st = (*files)[i].status;
    Found& f = found[i];
    f.path = (dir / (*files)[i].name).native();
    auto hit = cache.find(f.path);
    if (hit != cache.end()) {
      ++cached;
      const SummaryCacheEntry& entry = hit->second;
      if (entry.mtime_ns == mtime_ns_of(st) && entry.size == static_cast<std::uint64_t>(st.st_size) &&
          entry.inode == static_cast<std::uint64_t>(st.st_ino))
        f.current = &entry.summary;
    }
    if (!f.current) to_read.push_back(i);
  }
  on_reader_threads(to_read.size(), [&](GlanceReader& reader, std::size_t k) {
    Found& f = found[to_read[k]];
    auto raw = read_chat_text_for_glance(f.path);
    if (const ChatGlance* chat = raw ? reader.read(*raw) : nullptr) f.read = summary_of(*chat, list_preview(*chat));
  });
  std::vector<ListedChat> listed;
  listed.reserve(files->size());
  for (std::size_t i = 0; i < files->size(); ++i) {
    Found& f = found[i];
    if (f.current) {
      listed.push_back({std::move((*files)[i].name), *f.current});
      continue;
    }
    if (!f.read) continue;  // a cached entry of this path stays as it was
    const struct stat& st = (*files)[i].status;
    SummaryCacheEntry entry{mtime_ns_of(st), static_cast<std::uint64_t>(st.st_size),
                            static_cast<std::uint64_t>(st.st_ino), *f.read};
    if (cache.insert_or_assign(f.path, std::move(entry)).second) ++cached;
    listed.push_back({std::move((*files)[i].name), std::move(*f.read)});
  }
  if (cached < cache.size()) {
    std::unordered_set<std::string_view> seen;
    for (const Found& f : found) seen.insert(f.path);
    std::erase_if(cache, [&](const auto& entry) { return !seen.contains(entry.first); });
  }
  return listed;
}

}  // namespace

std::expected<std::vector<ListedChat>, std::string> listed_chats(std::vector<std::string>* kept) {
  return CHAT_SUMMARIES.with([&](SummaryCache& cache) { return listed_chats_locked(cache, kept); });
}

std::vector<ChatSummary> list_chats() {
  std::vector<std::string> kept;
  auto listed = listed_chats(&kept);
  // Rare (an answer kept and its chat not saved since, its stream gone): folded, then listed again. A folded
  // chat file is a new file, so its cached summary is stale. An answer still growing is left to its stream's
  // end and the page's save: folding it would rewrite the whole chat while only the answer changes.
  kept = chats_not_streaming(std::move(kept));
  if (!kept.empty()) {
    fold_side_files(kept);
    listed = listed_chats();
  }
  std::vector<ChatSummary> answer;
  if (listed)
    for (auto& chat : *listed) answer.push_back(std::move(chat.summary));
  std::stable_sort(answer.begin(), answer.end(), [](const ChatSummary& a, const ChatSummary& b) {
    if (a.pinned != b.pinned) return a.pinned;
    return a.updated > b.updated;
  });
  return answer;
}

}  // namespace velmor

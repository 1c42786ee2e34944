// The chat list (with its summary cache) and the chat search.
//
// Lock rules: `CHAT_SUMMARIES` is held by `listed_chats` (one `with`) from before the enumeration until after
// the file reads; nothing else is taken under it. `delete_all_chats` calls it under the chat store's lock. The
// list and the search fold the side files they meet (the chat store's locks) with no lock of theirs held.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/guarded.hpp"
#include "chat/chat_glance.hpp"
#include "chat/chat_records.hpp"

namespace velmor {

// A summary is reused while the file's modification time (ns), size and inode are all unchanged. The
// inode matters because every save is a rename of a new file: two saves of equal size within one tick
// of the file system's clock still differ in inode.
struct SummaryCacheEntry {
  std::int64_t mtime_ns = 0;
  std::uint64_t size = 0;
  std::uint64_t inode = 0;
  ChatSummary summary;
};

using SummaryCache = std::unordered_map<std::string, SummaryCacheEntry>;  // full path of the chat file -> entry
extern Guarded<SummaryCache> CHAT_SUMMARIES;

// A chat file of the chats folder: its name and, when asked for, its own status (a link not followed).
struct ChatFile {
  std::string name;
  struct stat status {};
};

// The chat files of a folder ("*.json" regular files; links are not chats), in the system's order, or the
// system's text when it cannot be listed. With `with_status` every entry's status is taken, once, and kept
// beside its name. With `kept`, the chats that have a side file ("<id>.keep") are added to it.
std::expected<std::vector<ChatFile>, std::string> chat_files(const std::filesystem::path& dir, bool with_status,
                                                             std::vector<std::string>* kept = nullptr);

// Runs `work(reader, i)` for every `i` below `count` on up to 8 threads, the caller's included (one for a
// small count); each thread has its own reader. Returns when all are done.
void on_reader_threads(std::size_t count, const std::function<void(GlanceReader&, std::size_t)>& work);

// A chat file that reads as a chat, and its summary.
struct ListedChat {
  std::string file_name;
  ChatSummary summary;
};

// The chat files of the chats folder that read as chats, in folder order, through the summary cache; the
// system's text when the folder cannot be listed. These are what the list shows and what "delete all"
// removes: a file that does not read as a chat is never shown, so it is never deleted either. With `kept`,
// as `chat_files`.
std::expected<std::vector<ListedChat>, std::string> listed_chats(std::vector<std::string>* kept = nullptr);

// One summary per readable chat file: pinned first, then the newest `updated`; ties keep folder order. Side
// files met are folded into their chats first (chat_store.hpp), so a kept answer shows in `updated` and
// the preview.
std::vector<ChatSummary> list_chats();

// The chats whose message contents or title contain the query, newest first; a blank query lists. Side
// files are folded as for the list.
std::vector<ChatSummary> search_chats(std::string_view query);

// The first 80 characters of the last "assistant" message's content, else "".
std::string list_preview(const ChatGlance& chat);

// Where a lower-cased query first occurs in a chat: the preview around it in the first message whose
// lower-cased content holds it, "" when only the title holds it; nothing when neither does.
std::optional<std::string> search_match(const ChatGlance& chat, std::string_view lowered_query);

// Up to 90 characters of `stored` from 30 characters before the match, line feeds turned into spaces.
// `chars_before` counts characters of the lower-cased text, which can be longer than `stored`.
std::string search_preview(std::string_view stored, std::size_t chars_before);

// True when a file's raw bytes may hold the lower-cased query in a string once decoded and lower-cased;
// false only when no text of the file can. Used to skip parsing files that cannot match.
bool raw_may_match(std::string_view raw, std::string_view lowered_query);

// Whether `raw_may_match` may be used for a query: none of the characters that JSON escapes by name.
bool raw_prefilter_applies(std::string_view lowered_query);

}  // namespace velmor

/*
 * Two process-wide tables sit behind Guarded locks, allocated with new and never freed: the set of
 * identifiers asked to stop, and a multimap from streaming requests to their chats. StreamingEntry
 * objects fill and empty the multimap. Stream code reads or consumes the stop set, and queries
 * such as chats_not_streaming read the table under its lock.
 */
#include "chat/running_requests.hpp"

#include <algorithm>

namespace velmor {

Guarded<StoppedIds>& STOPPED_REQUESTS = *new Guarded<StoppedIds>;

void stop_request(const std::string& req) {
  STOPPED_REQUESTS.with([&](StoppedIds& ids) { ids.insert(req); });
}

Guarded<StreamingTable>& STREAMING_REQUESTS = *new Guarded<StreamingTable>;

StoppedRequests stop_all_requests() {
  // The table is copied and its lock released before stop_request takes the other lock, so neither
  // lock is ever held under the other.
  StreamingTable running = STREAMING_REQUESTS.copy();
  StoppedRequests stopped{.count = running.size()};
  for (const auto& [req, request] : running) {
    // Two entries with the same identifier each count, but the identifier lands in the stop set
    // once.
    stop_request(req);
    if (request.has_text) stopped.kept_chats.push_back(request.chat);
  }
  return stopped;
}

bool requests_streaming() {
  return STREAMING_REQUESTS.with([](const StreamingTable& ids) { return !ids.empty(); });
}

std::vector<std::string> chats_not_streaming(std::vector<std::string> chats) {
  STREAMING_REQUESTS.with([&](const StreamingTable& ids) {
    std::erase_if(chats, [&](const std::string& chat) {
      return std::any_of(ids.begin(), ids.end(), [&](const auto& entry) { return entry.second.chat == chat; });
    });
  });
  return chats;
}

bool take_stop(std::string_view req) {
  return STOPPED_REQUESTS.with([&](StoppedIds& ids) {
    auto it = ids.find(req);
    if (it == ids.end()) return false;
    ids.erase(it);
    return true;
  });
}

bool stop_asked(std::string_view req) {
  return STOPPED_REQUESTS.with([&](const StoppedIds& ids) { return ids.contains(req); });
}

StreamingEntry::StreamingEntry(std::string req, std::string chat) {
  place_ = STREAMING_REQUESTS.with([&](StreamingTable& ids) {
    // The table is a multimap, so a second request with the same identifier gets its own entry.
    // The returned iterator is what the destructor and note_text use.
    return ids.emplace(std::move(req), StreamingRequest{.chat = std::move(chat)});
  });
}

// Each entry erases its own place: another request's entry of the same identifier is never taken for it.
StreamingEntry::~StreamingEntry() {
  if (place_) STREAMING_REQUESTS.with([&](StreamingTable& ids) { ids.erase(*place_); });
}

void StreamingEntry::note_text() {
  if (noted_ || !place_) return;
  noted_ = true;
  STREAMING_REQUESTS.with([&](StreamingTable&) { (*place_)->second.has_text = true; });
}

}  // namespace velmor

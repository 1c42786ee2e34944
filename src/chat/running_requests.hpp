// The requests whose answers stream now, and the stops asked of them.
//
// Lock rules: `STOPPED_REQUESTS` and `STREAMING_REQUESTS` are each held for one insertion, removal or copy
// only; nothing else is taken under either, and no event is emitted under them.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/guarded.hpp"

namespace velmor {

using StoppedIds = std::set<std::string, std::less<>>;
// Never destroyed: detached stream threads may still look at it while the process ends.
extern Guarded<StoppedIds>& STOPPED_REQUESTS;

// `chat_stop`: adds the identifier (an identifier no request uses stays for the rest of the run).
void stop_request(const std::string& req);
// Takes the identifier out; true when it was there.
bool take_stop(std::string_view req);
// Whether the identifier is there, leaving it.
bool stop_asked(std::string_view req);

// The requests whose stream runs now, by identifier: a request enters when `chat_send` starts its stream and
// leaves when the stream ends (after its final keep and event). Never destroyed, as STOPPED_REQUESTS.
struct StreamingRequest {
  std::string chat;       // the chat whose answer the stream keeps; "" for a request that keeps none
  bool has_text = false;  // that answer has text, and its chat's side file holds it
};
using StreamingTable = std::multimap<std::string, StreamingRequest, std::less<>>;
extern Guarded<StreamingTable>& STREAMING_REQUESTS;

// A request's place in STREAMING_REQUESTS, from before its stream thread starts (a page that ends in between
// still stops it) until that thread ends. Moving it hands the place over.
class StreamingEntry {
 public:
  StreamingEntry(std::string req, std::string chat);
  ~StreamingEntry();
  StreamingEntry(StreamingEntry&& other) noexcept : place_(std::exchange(other.place_, std::nullopt)) {}
  StreamingEntry(const StreamingEntry&) = delete;
  StreamingEntry& operator=(const StreamingEntry&) = delete;
  StreamingEntry& operator=(StreamingEntry&&) = delete;
  // The answer it keeps has text in its side file (the first call records it; later ones take no lock).
  void note_text();

 private:
  std::optional<StreamingTable::iterator> place_;
  bool noted_ = false;
};

// Stops every request that streams now, as `chat_stop` each (when the page that started them is gone, no
// one else could): how many, and the chats whose answers had text, which their streams keep.
struct StoppedRequests {
  std::size_t count = 0;
  std::vector<std::string> kept_chats;
};
StoppedRequests stop_all_requests();

// Whether any request streams now.
bool requests_streaming();

// `chats` less those whose answer a stream keeps now: their side file grows until the stream's end.
std::vector<std::string> chats_not_streaming(std::vector<std::string> chats);

}  // namespace velmor

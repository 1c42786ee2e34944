// What the chat list and the search read of a chat file, without building a `Chat`.
//
// The list and the search only read chat files, and parsing every file with the strict reader is most of
// their cost. `GlanceReader` reads the common form of a chat file (objects without repeated keys, as the
// writer makes them) with simdjson; anything else it leaves to the strict reader, so a file is accepted
// and read exactly as `read_chat_text` accepts and reads it. Files that are written back always go
// through the strict reader.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/chat_records.hpp"

namespace velmor {

struct MessageGlance {
  std::string_view role;
  std::string_view content;
};

// The summary fields and the messages' roles and contents of one chat; the texts point into the reader
// (or the `Chat`) they came from.
struct ChatGlance {
  std::string_view id;
  std::string_view title;
  std::string_view model;
  std::uint64_t updated = 0;
  bool pinned = false;
  std::optional<std::string_view> folder;
  std::vector<MessageGlance> messages;
};

ChatGlance glance_of(const Chat& chat);

ChatSummary summary_of(const ChatGlance& chat, std::string preview);

// One per thread: it keeps the buffers of the last file it read.
class GlanceReader {
 public:
  GlanceReader();
  ~GlanceReader();
  GlanceReader(const GlanceReader&) = delete;
  GlanceReader& operator=(const GlanceReader&) = delete;

  // The chat in a file's text, or null when the strict reader refuses it. The answer stays valid until
  // the next call.
  const ChatGlance* read(const std::string& text);

  // Only the fast path: null when the text is not in the form it reads (the strict reader decides those),
  // else what the strict reader would read. For tests that compare the two.
  const ChatGlance* read_common_form(const std::string& text);

 private:
  struct Parser;
  std::unique_ptr<Parser> parser_;
  ChatGlance glance_;
  std::optional<Chat> fallback_;
};

}  // namespace velmor

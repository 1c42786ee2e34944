// Feeds chat file texts to the list's fast reader and to the strict chat reader: whatever the fast path
// reads, the strict reader accepts and reads the same; the reader as a whole answers exactly when the
// strict reader does. The input is several files split at 0xFF bytes (never part of a readable file), read
// in turn by one reader as the list reads a folder, so a field left over from the previous file shows.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "chat/chat_glance.hpp"
#include "chat/chat_records.hpp"

namespace {

using namespace velmor;

[[noreturn]] void fail(const char* what, const std::string& text) {
  std::fprintf(stderr, "chat_glance: %s\n--- file (%zu bytes) ---\n%.*s\n---\n", what, text.size(),
               static_cast<int>(text.size()), text.data());
  __builtin_trap();
}

bool same(const ChatGlance& a, const ChatGlance& b) {
  if (a.id != b.id || a.title != b.title || a.model != b.model || a.updated != b.updated || a.pinned != b.pinned ||
      a.folder != b.folder || a.messages.size() != b.messages.size())
    return false;
  for (std::size_t i = 0; i < a.messages.size(); ++i)
    if (a.messages[i].role != b.messages[i].role || a.messages[i].content != b.messages[i].content) return false;
  return true;
}

void check(GlanceReader& reader, const std::string& text) {
  auto strict = read_chat_text(text);
  std::optional<ChatGlance> expected;
  if (strict) expected = glance_of(*strict);
  if (const ChatGlance* fast = reader.read_common_form(text)) {
    if (!expected) fail("the fast path read a file the strict reader refuses", text);
    if (!same(*fast, *expected)) fail("the fast path read other fields than the strict reader", text);
  }
  const ChatGlance* either = reader.read(text);
  if ((either != nullptr) != expected.has_value())
    fail(either ? "read a file the strict reader refuses" : "refused a file the strict reader reads", text);
  if (either && !same(*either, *expected)) fail("read other fields than the strict reader", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  GlanceReader reader;
  for (;;) {
    std::size_t end = input.find('\xFF');
    check(reader, std::string(input.substr(0, end)));
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  return 0;
}

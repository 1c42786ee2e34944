// Feeds arbitrary bytes to the chat file reader and the per-request options reader: they must refuse or
// accept, never crash; an accepted chat must write in the file form and read back to the same text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "chat/chat_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmor;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto chat = read_chat_text(text)) {
    std::string once = to_pretty(to_json_value(*chat));
    auto again = read_chat_text(once);
    if (!again || to_pretty(to_json_value(*again)) != once) __builtin_trap();
  }
  if (auto value = parse_json(text)) (void)read_send_options(*value);
  return 0;
}

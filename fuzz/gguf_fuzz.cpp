// Feeds arbitrary bytes to the GGUF header reader: it must answer or refuse, never crash, hang or read
// past its bounds; the texts it answers are valid UTF-8 of bounded length.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.hpp"
#include "models/gguf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto info = velmor::read_gguf_header_bytes(bytes);
  if (!info) return 0;
  for (const std::string* text : {&info->arch, &info->name, &info->sizeLabel}) {
    if (text->size() > 3 * velmor::GGUF_MAX_STRING) __builtin_trap();
    if (velmor::lossy_utf8(*text) != *text) __builtin_trap();
  }
  return 0;
}

// Feeds arbitrary bytes to the reader of downloads.json; it must refuse or accept, never crash, and an
// accepted file must write and read back to the same text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "download/saved.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto jobs = velmor::read_saved_jobs(text);
  if (!jobs) return 0;
  std::string once = velmor::to_pretty(velmor::saved_jobs_json(*jobs));
  auto again = velmor::read_saved_jobs(once);
  if (!again || velmor::to_pretty(velmor::saved_jobs_json(*again)) != once) __builtin_trap();
  return 0;
}

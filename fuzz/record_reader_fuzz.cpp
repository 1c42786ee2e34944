// Feeds arbitrary bytes to the strict parser and the record reader; the reader must refuse or accept,
// never crash, and an accepted record must write and read back to the same text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.hpp"
#include "base/record.hpp"
#include "base/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = velmor::parse_json(text);
  if (!parsed) return 0;
  (void)velmor::to_pretty(*parsed);
  auto settings = velmor::deserialize_settings(*parsed);
  if (!settings) return 0;
  std::string once = velmor::to_compact(velmor::to_json_value(*settings));
  auto again = velmor::read_record_text<velmor::Settings>(once);
  if (!again || velmor::to_compact(velmor::to_json_value(*again)) != once) __builtin_trap();
  return 0;
}

#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmor {

// A random version-4 UUID, 36 lower-case characters with hyphens.
std::string new_uuid_v4();

// True for the 8-4-4-4-12 hexadecimal form (either letter case).
bool is_uuid(std::string_view text);

}  // namespace velmor

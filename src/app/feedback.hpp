// The feedback form: a short report posted to the maker's feedback endpoint. Nothing is stored or retried.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace velmor {

// Checks the offline switch and the message, builds the report and posts it. Succeeds as soon as an answer
// head below 400 arrives (the body is not read). Errors: "E_OFFLINE", "E_SHORT", "E_NET|<client text>".
std::expected<void, std::string> send_feedback(std::string_view category, std::string_view message,
                                               std::string_view contact, std::string_view locale);

}  // namespace velmor

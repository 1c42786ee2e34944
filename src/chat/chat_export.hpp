// Chat export as a Markdown text file.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "chat/chat_records.hpp"

namespace velmor {

// The Markdown text of a chat with the two speaker labels.
std::string render_chat_markdown(const Chat& chat, std::string_view user_label, std::string_view assistant_label);

// Writes the chat `id` to `path` by a plain create-or-truncate write (the user chose the file).
// "E_NOT_FOUND" (no readable chat; the target is not touched) or `write_failure` of the failed step.
std::expected<void, std::string> export_chat(std::string_view id, const std::string& path,
                                             std::string_view user_label, std::string_view assistant_label);

}  // namespace velmor

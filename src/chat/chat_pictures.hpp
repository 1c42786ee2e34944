// A stored chat's pictures stay in its file (data URLs in `images`): the page asks in a stored chat without
// carrying them, and the native side, which owns the file, puts them into the engine's request.
#pragma once

#include <string_view>
#include <vector>

#include "chat/chat_records.hpp"

namespace velmor {

// Gives each of `messages` the pictures of the message of the same id in stored chat `id` (its file with the
// side file folded in), in their stored order; a message the chat does not hold, or holds without pictures,
// keeps its own. A chat that cannot be read changes nothing.
void take_stored_pictures(std::vector<Message>& messages, std::string_view id);

}  // namespace velmor

// Messages and stream events as the keep tests build them.
#pragma once

#include <functional>
#include <string>

#include "base/command.hpp"
#include "chat/chat_records.hpp"
#include "chat/chat_store.hpp"

namespace velmor::testing {

inline Message message(std::string id, std::string role, std::string content) {
  Message m;
  m.id = std::move(id);
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

// A partial event of request "r".
inline ChatChunk partial(std::string content, std::string reasoning = "") {
  ChatChunk c;
  c.req = "r";
  c.content = std::move(content);
  c.reasoning = std::move(reasoning);
  return c;
}

// The final event of request "r", as `change` makes it.
inline ChatChunk final_chunk(const std::function<void(ChatChunk&)>& change = {}) {
  ChatChunk c;
  c.req = "r";
  c.done = true;
  if (change) change(c);
  return c;
}

// `chat` stored as it stands, in place of what that chat held: a save writes a chat whole only where there is
// none.
inline bool store_anew(const Chat& chat) {
  return delete_chat(chat.id, next_arrival()) && save_chat(chat, next_arrival());
}

}  // namespace velmor::testing

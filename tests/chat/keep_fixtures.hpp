// Messages and stream events as the keep tests build them.
#pragma once

#include <functional>
#include <string>

#include "chat/chat_records.hpp"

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

}  // namespace velmor::testing

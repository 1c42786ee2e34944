#include "chat/chat_pictures.hpp"

#include <string>
#include <unordered_map>

#include "chat/chat_store.hpp"

namespace velmor {

void take_stored_pictures(std::vector<Message>& messages, std::string_view id) {
  auto chat = read_chat(id);
  if (!chat) return;
  std::unordered_map<std::string_view, std::vector<std::string>*> stored;
  for (auto& m : chat->messages)
    if (!m.images.empty()) stored.emplace(m.id, &m.images);
  for (auto& m : messages) {
    auto found = stored.find(m.id);
    if (found != stored.end()) m.images = std::move(*found->second);
  }
}

}  // namespace velmor

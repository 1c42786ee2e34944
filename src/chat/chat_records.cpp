/*
 * Reads a chat from a file's text and per-request options from JSON. The file is read capped and
 * without following a link, then parsed with any repeated keys noted, then read as a Chat record.
 * After that a second walk refuses a repeat only when it lands on a key that Chat, or a record in
 * one of its record vectors, declares. Options in array form have their length checked before the
 * record reader runs.
 */
#include "chat/chat_records.hpp"

#include <fcntl.h>

#include <cmath>
#include <set>

#include "base/folders.hpp"

namespace velmor {

namespace {

// Marks vectors of records, such as messages, files and alts. These are the only fields the repeat
// check steps into.
template <class T> struct is_record_vector : std::false_type {};
template <Record R, class A> struct is_record_vector<std::vector<R, A>> : std::true_type {};

// True when an object read as record R (or one of its nested records) holds a declared key twice.
template <Record R> bool declared_key_repeated(const Json& j, JsonPath& path, const std::set<JsonPath>& duplicates) {
  // probe only lets describe list the declared keys and field types. Its values are never read.
  R probe{};
  bool found = false;
  std::size_t index = 0;
  auto visit = [&](const char* key, auto& field, unsigned) {
    using F = std::remove_reference_t<decltype(field)>;
    if (found) return;
    const Json* child = nullptr;
    std::string segment;
    if (j.is_object()) {
      segment = key;
      path.push_back(segment);
      // The key is pushed and popped again, so path is unchanged for the next field. A repeat
      // found here stops every later visit.
      found = duplicates.contains(path);
      path.pop_back();
      auto it = j.find(key);
      if (it != j.end()) child = &*it;
    } else if (j.is_array()) {
      // In array form, fields match by position. So index counts every declared field, and only
      // nested record vectors are checked.
      segment = std::to_string(index);
      if (index < j.size()) child = &j[index];
    }
    ++index;
    if constexpr (is_record_vector<F>::value) {
      if (found || !child || !child->is_array()) return;
      path.push_back(segment);
      for (std::size_t i = 0; i < child->size() && !found; ++i) {
        path.push_back(std::to_string(i));
        found = declared_key_repeated<typename F::value_type>((*child)[i], path, duplicates);
        path.pop_back();
      }
      path.pop_back();
    }
  };
  describe(probe, visit);
  return found;
}

}  // namespace

std::expected<Chat, std::string> read_chat_text(std::string_view text) {
  // Repeated keys are refused only where a record declares them; an unknown key may repeat.
  std::set<JsonPath> repeated;
  auto json = parse_json(text, 128, &repeated);
  if (!json) return std::unexpected(json.error());
  auto chat = read_record<Chat>(*json);
  if (!chat) return chat;
  // The second walk runs only when the parser saw some repeated key.
  if (!repeated.empty()) {
    JsonPath path;
    if (declared_key_repeated<Chat>(*json, path, repeated)) return std::unexpected("a declared key is given twice");
  }
  return chat;
}

std::optional<std::string> read_chat_bytes(const std::filesystem::path& path) {
  return read_file(path, CHAT_FILE_CAP, O_RDONLY | O_NOFOLLOW);
}

std::optional<Chat> read_chat_file(const std::filesystem::path& path) {
  auto text = read_chat_bytes(path);
  if (!text) return std::nullopt;
  auto chat = read_chat_text(*text);
  if (!chat) return std::nullopt;
  return std::move(*chat);
}

std::expected<SendOptions, std::string> read_send_options(const Json& value) {
  // Arrays shorter than 3 are refused here, before read_record sees them.
  if (value.is_array() && value.size() < 3)
    return std::unexpected("invalid length " + std::to_string(value.size()) +
                           ", expected struct SendOptions with 5 elements");
  return read_record<SendOptions>(value);
}

}  // namespace velmor

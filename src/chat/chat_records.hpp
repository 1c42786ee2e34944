// The records of conversations: chats and their messages, the per-request options, the stream event,
// the list summary and the translation history entry.
//
// Reading and writing go through the shared record reader and writer (base/record.hpp): the field flags
// below say what a chat file leaves out, and `stats` values go out with their object members sorted by key.
// `to_pretty(to_json_value(chat))` is the file form, `to_compact` the reply form.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/record.hpp"

namespace velmor {

struct Attachment {
  static constexpr const char* record_name = "Attachment";
  std::string name;
  std::string text;
};
template <class V> void describe(Attachment& r, V& v) {
  v("name", r.name, Req);
  v("text", r.text, Req);
}

struct Alt {
  static constexpr const char* record_name = "Alt";
  std::string model;
  std::string content;
  std::optional<Json> stats;  // null reads as nothing and is not written
};
template <class V> void describe(Alt& r, V& v) {
  v("model", r.model, Req);
  v("content", r.content, Req);
  v("stats", r.stats, OmitEmpty | SortedKeys);
}

struct Message {
  static constexpr const char* record_name = "Message";
  std::string id;
  std::string role;
  std::string content;
  std::string reasoning;
  std::vector<std::string> images;  // data URLs
  std::vector<Attachment> files;
  std::optional<Json> stats;
  std::optional<std::string> model;  // written when set, also when ""
  std::optional<std::string> error;
  bool cut = false;
  std::vector<Alt> alts;
  std::optional<std::string> contextFrom;  // an answer's: the oldest message its request sent
  bool contextEnd = false;                 // an answer's: it stopped at the end of the model's context
};
template <class V> void describe(Message& r, V& v) {
  v("id", r.id, Req);
  v("role", r.role, Req);
  v("content", r.content, Req);
  v("reasoning", r.reasoning, Def | OmitEmpty);
  v("images", r.images, Def | OmitEmpty);
  v("files", r.files, Def | OmitEmpty);
  v("stats", r.stats, OmitEmpty | SortedKeys);
  v("model", r.model, OmitEmpty);
  v("error", r.error, OmitEmpty);
  v("cut", r.cut, Def | OmitEmpty);
  v("alts", r.alts, Def | OmitEmpty);
  v("contextFrom", r.contextFrom, OmitEmpty);
  v("contextEnd", r.contextEnd, Def | OmitEmpty);
}

struct Chat {
  static constexpr const char* record_name = "Chat";
  std::string id;
  std::string title;
  std::string model;
  std::uint64_t created = 0;
  std::uint64_t updated = 0;
  bool pinned = false;
  std::optional<std::string> systemPrompt;  // always written, null when nothing
  std::optional<std::string> folder;        // written only when set
  std::vector<Message> messages;
};
template <class V> void describe(Chat& r, V& v) {
  v("id", r.id, Req);
  v("title", r.title, Req);
  v("model", r.model, Req);
  v("created", r.created, Req);
  v("updated", r.updated, Req);
  v("pinned", r.pinned, Def);
  v("systemPrompt", r.systemPrompt, Def);
  v("folder", r.folder, OmitEmpty);
  v("messages", r.messages, Req);
}

// The per-request options of `chat_send`. Read it only with `read_send_options`, which also enforces the
// array form's 3 to 5 elements.
struct SendOptions {
  static constexpr const char* record_name = "SendOptions";
  std::optional<std::string> systemPrompt;
  std::optional<bool> thinking;
  std::optional<float> temperature;
  bool noSystem = false;
  std::optional<std::uint32_t> maxTokens;
};
template <class V> void describe(SendOptions& r, V& v) {
  v("systemPrompt", r.systemPrompt, Def);
  v("thinking", r.thinking, Def);
  v("temperature", r.temperature, Def);
  v("noSystem", r.noSystem, Def);
  v("maxTokens", r.maxTokens, Def);
}

// Payload of the `chat-stream` event; written with the generic writer (`context` and `settled` are left out
// when empty).
struct ChatChunk {
  static constexpr const char* record_name = "ChatChunk";
  std::string req;
  std::string content;
  std::string reasoning;
  bool done = false;
  Json stats = nullptr;  // {"timings", "usage"} on the final event, else null
  std::optional<std::string> error;
  bool stopped = false;
  std::optional<std::string> finish;
  // The request's first event only, when something was left out: {"from": id | null, "files": [...]}.
  std::optional<Json> context;
  // On a final event with a keep: the answer is in its chat file already (written by the native side)...
  bool settled = false;
  // ...or nothing of the request is stored: its chat is as it was before it.
  bool takenBack = false;
  // ...or, neither, why it could not be kept at all (its side file unwritten either): the page alone holds it.
  std::optional<std::string> unkept;
  // On a final event with a keep that was not taken back: the answer's flags as the keep settled them, which
  // the page shows as they are.
  bool cut = false;
  bool contextEnd = false;
};
template <class V> void describe(ChatChunk& r, V& v) {
  v("req", r.req, Req);
  v("content", r.content, Req);
  v("reasoning", r.reasoning, Req);
  v("done", r.done, Req);
  v("stats", r.stats, Req);
  v("error", r.error, Req);
  v("stopped", r.stopped, Req);
  v("finish", r.finish, Req);
  v("context", r.context, OmitEmpty);
  v("settled", r.settled, Def | OmitEmpty);
  v("takenBack", r.takenBack, Def | OmitEmpty);
  v("unkept", r.unkept, OmitEmpty);
  v("cut", r.cut, Def | OmitEmpty);
  v("contextEnd", r.contextEnd, Def | OmitEmpty);
}

// One entry of `chat_list` / `chat_search`; `folder` is always written (null when none).
struct ChatSummary {
  static constexpr const char* record_name = "ChatSummary";
  std::string id;
  std::string title;
  std::string model;
  std::uint64_t updated = 0;
  bool pinned = false;
  std::string preview;
  std::optional<std::string> folder;
};
template <class V> void describe(ChatSummary& r, V& v) {
  v("id", r.id, Req);
  v("title", r.title, Req);
  v("model", r.model, Req);
  v("updated", r.updated, Req);
  v("pinned", r.pinned, Req);
  v("preview", r.preview, Req);
  v("folder", r.folder, Req);
}

// One entry of the translation history; every field is required.
struct Translation {
  static constexpr const char* record_name = "Translation";
  std::string id;
  std::string from;
  std::string to;
  std::string text;
  std::string out;
  std::string model;
  std::uint64_t created = 0;
};
template <class V> void describe(Translation& r, V& v) {
  v("id", r.id, Req);
  v("from", r.from, Req);
  v("to", r.to, Req);
  v("text", r.text, Req);
  v("out", r.out, Req);
  v("model", r.model, Req);
  v("created", r.created, Req);
}

// A chat from a file's whole text: exactly one JSON value with only space, tab, CR or LF around it.
// Unlike the general parser, a key given twice is refused only where the record declares it (an
// undeclared key is skipped however often it comes, and so are repeats inside `stats`).
std::expected<Chat, std::string> read_chat_text(std::string_view text);

// The bytes of a chat file: a regular file of at most `CHAT_FILE_CAP` bytes, never a link in its place (links
// are not chats); nothing otherwise.
std::optional<std::string> read_chat_bytes(const std::filesystem::path& path);

// The chat in a file, or nothing (missing, a link, unreadable, not one JSON value, a broken record rule).
std::optional<Chat> read_chat_file(const std::filesystem::path& path);

// `options` of `chat_send`: an object, or an array of 3 to 5 values.
std::expected<SendOptions, std::string> read_send_options(const Json& value);

}  // namespace velmor

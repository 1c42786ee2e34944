// What of a conversation is sent so that it fits the engine's context with room for the answer: the system
// prompt and the newest question always; the oldest whole turns are left out first; the newest question's
// documents are cut to the beginning that fits. The room wished for the answer shrinks, down to a floor, for a
// question that cannot leave it; a question that cannot leave the floor is not sent at all.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/chat_records.hpp"
#include "chat/request_body.hpp"

namespace velmor {

// One kept message inside an entry.
struct SentPart {
  std::string id;
  std::vector<Attachment> files;
  std::string content;
};

// One message of the request: consecutive kept messages of the same role, merged.
struct ConversationEntry {
  std::string role;
  std::vector<SentPart> parts;
  std::vector<SentPicture> images;
};

// The messages as sent: errors and blank answers skipped, other roles dropped, same roles merged. `pictures`:
// none, and each message is sent with its own `images`; else one list per message, sent in their place.
std::vector<ConversationEntry> conversation_entries(std::vector<Message> messages,
                                                    std::vector<std::vector<SentPicture>> pictures = {});

// The entry's text: each part's document blocks and content, parts joined by "\n\n" where not empty.
std::string entry_text(const ConversationEntry& entry);

// The engine's tokenizer as the rule uses it.
struct TokenCounter {
  // The tokens of a text counted before, without asking the engine; nothing when it was not.
  std::function<std::optional<std::size_t>(std::string_view text)> known;
  // The tokens of each text, all asked at once; nothing for a text the engine could not count.
  std::function<std::vector<std::optional<std::size_t>>(const std::vector<std::string_view>& texts)> count;
};

struct FitLimits {
  std::size_t ctx = 0;          // the engine's context size; 0: unknown, everything is sent
  std::size_t answer_room = 0;  // tokens wished free for the answer: older turns are left out for them
  std::size_t answer_floor = 0;  // tokens the answer has at least: a question that leaves fewer is not sent
  // What the chat template adds; learned from refusals beyond these.
  std::size_t per_request = 32;
  std::size_t per_message = 8;
  std::size_t per_image = 768;
};

// Room for the answer: the request's token limit when set, at most half the context; else a quarter of the
// context, at most 2,048 tokens.
std::size_t answer_room(std::size_t ctx, std::optional<std::uint32_t> max_tokens);

// The least room for the answer: a sixteenth of the context, at least 128 tokens (a few sentences) and at most
// 512 (a larger context leaves a useful answer room anyway); never more than the room wished.
std::size_t answer_floor(std::size_t ctx, std::optional<std::uint32_t> max_tokens);

struct CutFile {
  std::string message;
  std::string name;
  std::size_t kept = 0;   // characters (code points) of the beginning that is sent
  std::size_t total = 0;  // characters in all
};

struct FitResult {
  bool too_long = false;
  std::size_t needed = 0;  // too long: the tokens the newest question needs, the answer's floor included
  std::vector<ConversationEntry> entries;  // what is sent
  std::size_t estimate = 0;                // the prompt's tokens as counted here
  std::size_t question = 0;                // of those, the system prompt's and the newest question's
  std::size_t images = 0;                  // images sent
  std::optional<std::string> from;         // the oldest message sent, when an older one was left out
  std::vector<CutFile> files;
  bool left_out() const { return from.has_value() || !files.empty(); }
};

// Picks what is sent. With `continues`, the last user entry asks to continue the answer before it, which
// then goes with its question as part of the newest question. Asks the engine nothing when the texts counted before, and a token per byte for the
// others (a tokenizer's token covers at least a byte), already fit; else counts the system prompt and the
// newest texts, newest first in a few requests, until what they alone take passes the room (older texts are
// then never counted), and leaves out from the oldest. A count the engine could not give is estimated as a
// token per two bytes.
FitResult fit_conversation(std::vector<ConversationEntry> entries, const std::optional<std::string>& system,
                           const FitLimits& limits, const TokenCounter& count, bool continues = false);

// The `messages` of a request body: the system message when there is one, then the entries (a picture whose
// file cannot be read stands as an empty text).
Json encode_messages(const std::optional<std::string>& system, const std::vector<ConversationEntry>& entries);

// The request's body as `to_compact` writes `frame` with `messages` set to `encode_messages(system, entries)`,
// with the pictures between its pieces where they are held: a picture chat's request is tens of megabytes, most
// of it pictures that need no escaping.
RequestBody request_body(const Json& frame, const std::optional<std::string>& system,
                         const std::vector<ConversationEntry>& entries);

// The `context` field of the first event: {"from": id | null, "files": [{message, name, kept, total}]}.
Json context_value(const FitResult& fit);

}  // namespace velmor

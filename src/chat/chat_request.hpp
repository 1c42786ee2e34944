// `chat_send`: the engine check, the request body and the start of the stream thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "chat/chat_keep.hpp"
#include "chat/chat_records.hpp"
#include "base/settings.hpp"

namespace velmor {

// The body of POST /v1/chat/completions with every kept message (what is sent when the context is unknown):
// a generic map (keys ascending) with the system prompt, the kept and merged messages, streaming with usage,
// sampling values and the thinking switch.
Json build_chat_body(const std::vector<Message>& messages, const SendOptions& options, const Settings& settings);

// Checks that the engine is ready ("E_NOT_READY" otherwise) and starts the stream thread for `req` with the
// body's frame and the conversation, which that thread fits into the engine's context (chat_fit.hpp) before it
// posts. Everything after the start reaches the interface as `chat-stream` events. With `keep` (a valid chat
// identifier, else "E_ID") the stream keeps the answer in its chat's side file; `arrival` is the request's
// place in the dispatcher's order, which a later delete of the chat voids it by. A refusal leaves `keep` to
// the caller (`end_refused_keep`).
std::expected<void, std::string> start_chat_stream(const std::string& req, const std::vector<Message>& messages,
                                                   const SendOptions& options,
                                                   std::optional<KeepTarget> keep = std::nullopt,
                                                   std::uint64_t arrival = 0);

// Ends the keep of a request refused with `error` (its arguments, its chat's identifier, the engine not ready,
// no thread) as a stream that failed at once would (chat_keep.hpp): a kept question settles with the failed
// answer, a request that added none is taken back. Its file work runs on the task pool, as the store's other
// writes do, never on the window's thread.
void end_refused_keep(std::string req, KeepTarget keep, std::uint64_t arrival, std::string error);

}  // namespace velmor

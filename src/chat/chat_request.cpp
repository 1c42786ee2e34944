#include "chat/chat_request.hpp"

#include <system_error>
#include <thread>

#include "base/command.hpp"
#include "chat/chat_store.hpp"
#include "chat/chat_stream.hpp"
#include "chat/chat_text.hpp"
#include "engine/engine_state.hpp"
#include "base/folders.hpp"

namespace velmor {
namespace {

// 32-bit sampling values go out widened to 64 bits, so 0.7f is sent as 0.699999988079071.
Json widened(float value) {
  if (!std::isfinite(value)) return Json(nullptr);
  return Json(static_cast<double>(value));
}

struct Entry {
  std::string role;
  std::string text;
  std::vector<std::string> images;
};

std::string message_text(const Message& m) {
  std::string text;
  for (const auto& file : m.files) text += "[File: " + file.name + "]\n" + trim_unicode(file.text) + "\n[End of file]\n\n";
  text += m.content;
  return text;
}

std::vector<Entry> conversation(const std::vector<Message>& messages) {
  std::vector<Entry> entries;
  for (const auto& m : messages) {
    if (m.error) continue;
    bool keep = m.role == "user" || (m.role == "assistant" && !is_blank(m.content));
    if (!keep) continue;
    std::string text = message_text(m);
    if (!entries.empty() && entries.back().role == m.role) {
      Entry& last = entries.back();
      if (!text.empty()) {
        if (!last.text.empty()) last.text += "\n\n";
        last.text += text;
      }
      last.images.insert(last.images.end(), m.images.begin(), m.images.end());
    } else {
      entries.push_back(Entry{m.role, std::move(text), m.images});
    }
  }
  return entries;
}

Json encode(const Entry& e) {
  Json out = Json::object();
  if (e.role == "user" && !e.images.empty()) {
    Json parts = Json::array();
    for (const auto& url : e.images) parts.push_back({{"image_url", {{"url", url}}}, {"type", "image_url"}});
    parts.push_back({{"text", e.text}, {"type", "text"}});
    out["content"] = std::move(parts);
  } else {
    out["content"] = e.text;
  }
  out["role"] = e.role;
  return out;
}

}  // namespace

Json build_chat_body(const std::vector<Message>& messages, const SendOptions& options, const Settings& settings) {
  bool thinking = options.thinking.value_or(settings.thinking);
  Json list = Json::array();
  if (!options.noSystem) {
    const std::string* prompt = nullptr;
    if (options.systemPrompt && !is_blank(*options.systemPrompt)) prompt = &*options.systemPrompt;
    else if (!is_blank(settings.systemPrompt)) prompt = &settings.systemPrompt;
    if (prompt) list.push_back({{"content", *prompt}, {"role", "system"}});
  }
  for (const auto& entry : conversation(messages)) list.push_back(encode(entry));

  Json body = Json::object();
  body["chat_template_kwargs"] = {{"enable_thinking", thinking}};
  if (options.maxTokens) body["max_tokens"] = *options.maxTokens;
  else if (settings.maxTokens != 0) body["max_tokens"] = settings.maxTokens;
  body["messages"] = std::move(list);
  if (!thinking) body["reasoning_budget"] = 0;
  body["reasoning_format"] = "auto";
  body["stream"] = true;
  body["stream_options"] = {{"include_usage", true}};
  body["temperature"] = widened(options.temperature.value_or(settings.temperature));
  body["top_p"] = widened(settings.topP);
  return sorted_keys(body);
}

std::expected<void, std::string> start_chat_stream(const std::string& req, const std::vector<Message>& messages,
                                                   const SendOptions& options, std::optional<KeepTarget> keep,
                                                   std::uint64_t arrival) {
  if (keep && !is_valid_chat_id(keep->chat)) return std::unexpected("E_ID");
  // Taken before the status. A stop that comes between either shows in the status ("stopped") or leaves this
  // generation recorded as the one it stopped; one whose status is not yet written leaves an answer cut with
  // the connection's own error.
  const std::uint64_t generation = ENGINE_GENERATION.load();
  EngineStatus status = engine_status_snapshot();
  if (status.state != "ready") return std::unexpected("E_NOT_READY");
  Settings settings = AppState.copy();
  std::optional<std::string> key = engine_key();
  Json body = build_chat_body(messages, options, settings);
  // Entered before the thread starts: a page that ends meanwhile must find the request to stop it.
  StreamingEntry streaming(req, keep ? keep->chat : std::string());
  std::optional<AnswerKeep> kept;
  if (keep) kept.emplace(req, std::move(*keep), arrival ? arrival : next_arrival());
  try {
    std::thread(chat_stream, req, std::move(key), to_compact(body), status.port, generation, std::move(streaming),
                std::move(kept))
        .detach();
  } catch (const std::system_error& e) {
    return std::unexpected(system_error_text(e.code()));
  }
  return {};
}

}  // namespace velmor

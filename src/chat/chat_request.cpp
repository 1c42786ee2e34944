#include "chat/chat_request.hpp"

#include <system_error>
#include <thread>

#include "chat/chat_fit.hpp"
#include "chat/chat_pictures.hpp"
#include "base/command.hpp"
#include "base/tasks.hpp"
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

std::optional<std::string> system_prompt(const SendOptions& options, const Settings& settings) {
  if (options.noSystem) return std::nullopt;
  if (options.systemPrompt && !is_blank(*options.systemPrompt)) return *options.systemPrompt;
  if (!is_blank(settings.systemPrompt)) return settings.systemPrompt;
  return std::nullopt;
}

std::optional<std::uint32_t> token_limit(const SendOptions& options, const Settings& settings) {
  if (options.maxTokens) return *options.maxTokens;
  if (settings.maxTokens != 0) return settings.maxTokens;
  return std::nullopt;
}

// The body with an empty `messages`, keys ascending; the stream thread fills in what fits.
Json body_frame(const SendOptions& options, const Settings& settings) {
  bool thinking = options.thinking.value_or(settings.thinking);
  Json body = Json::object();
  body["chat_template_kwargs"] = {{"enable_thinking", thinking}};
  if (auto limit = token_limit(options, settings)) body["max_tokens"] = *limit;
  body["messages"] = Json::array();
  if (!thinking) body["reasoning_budget"] = 0;
  body["reasoning_format"] = "auto";
  body["stream"] = true;
  body["stream_options"] = {{"include_usage", true}};
  body["temperature"] = widened(options.temperature.value_or(settings.temperature));
  body["top_p"] = widened(settings.topP);
  return sorted_keys(body);
}

}  // namespace

Json build_chat_body(const std::vector<Message>& messages, const SendOptions& options, const Settings& settings) {
  Json body = body_frame(options, settings);
  body["messages"] = encode_messages(system_prompt(options, settings), conversation_entries(messages));
  return body;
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
  ChatJob job{
      .req = req,
      .key = engine_key(),
      .port = status.port,
      .generation = generation,
      .model = status.model,
      .frame = body_frame(options, settings),
      .system = system_prompt(options, settings),
      .max_tokens = token_limit(options, settings),
      .ctx = status.ctx,
      .continues = keep && keep->continues,
  };
  // Entered before the thread starts: a page that ends meanwhile must find the request to stop it.
  StreamingEntry streaming(req, keep ? keep->chat : std::string());
  std::optional<AnswerKeep> kept;
  if (keep) kept.emplace(req, std::move(*keep), arrival ? arrival : next_arrival());
  // A stored chat's pictures are read from its file on the stream's thread: the page does not carry them.
  std::string pictures_of = kept ? kept->chat() : std::string();
  auto run = [job = std::move(job), messages = std::vector<Message>(messages), pictures_of = std::move(pictures_of),
              streaming = std::move(streaming), kept = std::move(kept)]() mutable {
    std::vector<std::vector<SentPicture>> pictures;
    if (!pictures_of.empty()) {
      auto taken = sent_pictures(messages, pictures_of, kept->question() ? &*kept->question() : nullptr);
      if (!taken) {
        end_unposted(job.req, kept, taken.error());
        return;
      }
      pictures = std::move(*taken);
    }
    job.entries = conversation_entries(std::move(messages), std::move(pictures));
    chat_stream(std::move(job), std::move(streaming), std::move(kept));
  };
  try {
    std::thread(std::move(run)).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(system_error_text(e.code()));
  }
  return {};
}

void end_refused_keep(std::string req, KeepTarget keep, std::uint64_t arrival, std::string error) {
  if (!is_valid_chat_id(keep.chat)) return;  // no chat kept anything under it
  // With no thread to take it, the keep stays in its side file, which the next start folds in.
  (void)run_task([req = std::move(req), keep = std::move(keep), arrival, error = std::move(error)]() mutable {
    ChatChunk failed{.req = req, .done = true, .error = std::move(error)};
    AnswerKeep(std::move(req), std::move(keep), arrival).take(failed, AnswerKeep::Clock::now());
  });
}

}  // namespace velmor

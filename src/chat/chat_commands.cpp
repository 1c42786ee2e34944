// The commands of conversations: chat requests, the chat store, list, search and export, and the
// translation history.
#include <array>
#include <chrono>
#include <thread>

#include "base/test_overrides.hpp"
#include "chat/chat_export.hpp"
#include "chat/chat_keep.hpp"
#include "chat/chat_list.hpp"
#include "chat/chat_pictures.hpp"
#include "chat/chat_records.hpp"
#include "chat/chat_request.hpp"
#include "chat/chat_store.hpp"
#include "chat/running_requests.hpp"
#include "chat/translations.hpp"
#include "chat/commands.hpp"

namespace velmor {
namespace {

// An arrival of 0 means none was sent, and then a fresh one is drawn. Each such call draws anew,
// so a command takes its arrival once and reuses it.
std::uint64_t arrival_of(const Args& args) { return args.arrival ? args.arrival : next_arrival(); }

// `chat_get`'s `last` leaves older messages out of chat files of this size and more.
constexpr std::uintmax_t WHOLE_BELOW_BYTES = 512 * 1024;

Json summaries_to_json(const std::vector<ChatSummary>& list) {
  Json out = Json::array();
  for (const auto& s : list) out.push_back(to_json_value(s));
  return out;
}

// The pictures of what the page sends with a request: a stored chat's addresses are read on the stream's thread
// (messages) or here (what the keep writes); without a keep there is no chat they could come from.
std::expected<void, std::string> take_page_pictures(const std::vector<Message>& messages,
                                                    std::optional<KeepTarget>& keep) {
  // Without a keep, only inline "data:" pictures are accepted. Any other address is refused with
  // E_PICTURE, as there is no chat to resolve it in.
  if (!keep) {
    for (const auto& m : messages)
      for (const auto& image : m.images)
        if (!image.starts_with("data:")) return std::unexpected("E_PICTURE");
    return {};
  }
  // The question's pictures are taken before the answer's. A failure on the question returns at
  // once and leaves the answer's pictures untaken.
  if (keep->question)
    if (auto taken = take_addressed_pictures(keep->chat, *keep->question); !taken) return taken;
  return take_addressed_pictures(keep->chat, keep->answer);
}

// Every refusal has one exit, which ends what `chat_keep_question` kept for the request.
CommandResult chat_send(const Args& args) {
  const std::uint64_t arrival = arrival_of(args);
  auto keep = args.get<std::optional<KeepTarget>>("keep");
  auto req = args.get<std::string>("req");
  // An immediately invoked lambda, so every refusal falls through to the single exit below. The
  // order of the checks decides which error is reported when several arguments are wrong.
  auto started = [&]() -> std::expected<void, std::string> {
    if (!req) return std::unexpected(req.error());
    auto messages = args.get<std::vector<Message>>("messages");
    if (!messages) return std::unexpected(messages.error());
    auto options_json = args.get<Json>("options");
    if (!options_json) return std::unexpected(options_json.error());
    auto options = read_send_options(*options_json);
    if (!options) return std::unexpected(args.argument_error("options", options.error()));
    // `keep` is read before the lambda so the exit can use it, but its read error is reported only
    // after the other arguments pass.
    if (!keep) return std::unexpected(keep.error());
    if (auto taken = take_page_pictures(*messages, *keep); !taken) return taken;
    return start_chat_stream(*req, *messages, *options, *keep, arrival);
  }();
  if (started) return Json(nullptr);
  // Only a keep that was read and is present gets ended. If `req` failed to read, an empty request
  // id is passed. The keep is moved out here, so it must not be used after this.
  if (keep && *keep) end_refused_keep(req ? *req : std::string(), std::move(**keep), arrival, started.error());
  return std::unexpected(started.error());
}

CommandResult chat_stop(const Args& args) {
  auto req = args.get<std::string>("req");
  if (!req) return std::unexpected(req.error());
  // Once `req` reads, the reply is null whatever `stop_request` finds.
  stop_request(*req);
  return Json(nullptr);
}

CommandResult chat_save(const Args& args) {
  auto chat = args.get<Chat>("chat");
  if (!chat) return std::unexpected(chat.error());
  // Pictures are taken before the save. If taking them fails, the chat is not written.
  if (auto taken = take_addressed_pictures(chat->id, chat->messages); !taken) return std::unexpected(taken.error());
  auto saved = save_chat(*chat, arrival_of(args));
  if (!saved) return std::unexpected(saved.error());
  return Json(nullptr);
}

// Every key must be one of the four known ones, or the whole set fails. For `folder` and
// `systemPrompt`, null gives an engaged outer optional holding nullopt, while an absent key leaves
// the outer optional empty. For example, {"folder": null} sets `folder` to optional(nullopt), and
// {} leaves it nullopt.
std::expected<ChatFields, std::string> read_chat_fields(const Json& fields) {
  if (!fields.is_object()) return std::unexpected("an object of the fields to set");
  ChatFields out;
  auto text_or_null = [](const Json& v, std::optional<std::optional<std::string>>& into) {
    if (v.is_null()) into.emplace();
    else if (v.is_string()) into.emplace(v.get<std::string>());
    else return false;
    return true;
  };
  for (const auto& [key, v] : fields.items()) {
    bool ok = false;
    if (key == "title") {
      // The assignment inside the condition is deliberate: `ok` records whether the type matched.
      if ((ok = v.is_string())) out.title = v.get<std::string>();
    } else if (key == "pinned") {
      if ((ok = v.is_boolean())) out.pinned = v.get<bool>();
    } else if (key == "folder") {
      ok = text_or_null(v, out.folder);
    } else if (key == "systemPrompt") {
      ok = text_or_null(v, out.systemPrompt);
    } else {
      return std::unexpected("unknown field " + key);
    }
    // This catches a known key whose value had the wrong type, such as {"pinned": "yes"}.
    if (!ok) return std::unexpected("field " + key + " of the wrong type");
  }
  return out;
}

// Fields of a stored chat, changed alone: the page never sends a stored chat whole.
CommandResult chat_set(const Args& args) {
  auto id = args.get<std::string>("id");
  if (!id) return std::unexpected(id.error());
  auto json = args.get<Json>("fields");
  if (!json) return std::unexpected(json.error());
  auto fields = read_chat_fields(*json);
  if (!fields) return std::unexpected(args.argument_error("fields", fields.error()));
  auto written = set_chat_fields(*id, *fields, arrival_of(args));
  if (!written) return std::unexpected(written.error());
  return Json(nullptr);
}

// A question asked in a stored chat, kept beside it until its answer settles (chat_keep.hpp): the page need
// not send the whole chat to save it first.
CommandResult chat_keep_question(const Args& args) {
  auto id = args.get<std::string>("chat");
  if (!id) return std::unexpected(id.error());
  auto after = args.get<std::string>("after");
  if (!after) return std::unexpected(after.error());
  auto question = args.get<Message>("question");
  if (!question) return std::unexpected(question.error());
  // As in `chat_save`, the pictures are taken first, so a failure there keeps nothing.
  if (auto taken = take_addressed_pictures(*id, *question); !taken) return std::unexpected(taken.error());
  auto written = keep_question(*id, arrival_of(args), std::move(*after), std::move(*question));
  if (!written) return std::unexpected(written.error());
  return Json(nullptr);
}

CommandResult chat_get(const Args& args) {
  auto id = args.get<std::string>("id");
  if (!id) return std::unexpected(id.error());
  auto last = args.get<std::optional<std::uint64_t>>("last");
  if (!last) return std::unexpected(last.error());
#ifdef VELMOR_TEST_HOOKS
  // Polls every 10 ms until the gate file exists. An error makes `exists` answer false, so the
  // loop keeps waiting.
  if (auto gate = test_overrides().chat_read_gate) {
    std::error_code ec;
    while (!std::filesystem::exists(*gate, ec)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
#endif
  auto chat = read_chat(*id, read_chat_file_without_pictures);
  // A missing or unreadable chat answers null, not an error.
  if (!chat) return Json(nullptr);
  // With `last`, only the newest messages of a large chat are made into the reply (it opens with them) and
  // `earlier` counts the older ones left out. A smaller chat is handed over whole at little cost, and the page
  // then has nothing more to take in while the user reads it.
  std::error_code ec;
  // On error, `file_size` gives uintmax_t(-1), which would pass the size test. The `!ec` check
  // makes such a chat count as small, so it is sent whole.
  const bool large = std::filesystem::file_size(chats_dir() / (*id + ".json"), ec) >= WHOLE_BELOW_BYTES && !ec;
  std::size_t earlier = 0;
  // For example, 500 messages with `last` = 100 in a large file gives `earlier` = 400; the first
  // 400 are erased. A `last` of 0 erases every message. A `last` at or above the count keeps all
  // of them.
  if (*last && large && **last < chat->messages.size()) {
    earlier = chat->messages.size() - static_cast<std::size_t>(**last);
    chat->messages.erase(chat->messages.begin(), chat->messages.begin() + static_cast<std::ptrdiff_t>(earlier));
  }
  // Runs on the trimmed list, so only the messages sent back are addressed.
  address_pictures(*chat);
  Json reply = to_json_value(*chat);
  // `earlier` appears only when something was left out, so its absence means the chat is whole.
  if (earlier > 0) reply["earlier"] = earlier;
  return reply;
}

CommandResult chat_delete(const Args& args) {
  auto id = args.get<std::string>("id");
  if (!id) return std::unexpected(id.error());
  auto deleted = delete_chat(*id, arrival_of(args));
  if (!deleted) return std::unexpected(deleted.error());
  return Json(nullptr);
}

CommandResult chat_delete_all(const Args& args) {
  auto deleted = delete_all_chats(arrival_of(args));
  if (!deleted) return std::unexpected(deleted.error());
  return Json(nullptr);
}

CommandResult chat_list(const Args&) { return summaries_to_json(list_chats()); }

CommandResult chat_search(const Args& args) {
  auto query = args.get<std::string>("query");
  if (!query) return std::unexpected(query.error());
  return summaries_to_json(search_chats(*query));
}

CommandResult chat_export(const Args& args) {
  auto id = args.get<std::string>("id");
  if (!id) return std::unexpected(id.error());
  auto path = args.get<std::string>("path");
  if (!path) return std::unexpected(path.error());
  auto user = args.get<std::string>("user");
  if (!user) return std::unexpected(user.error());
  auto assistant = args.get<std::string>("assistant");
  if (!assistant) return std::unexpected(assistant.error());
  // The chat is looked up by id here, so the page never sends the chat's contents for export.
  auto written = export_chat(*id, *path, *user, *assistant);
  if (!written) return std::unexpected(written.error());
  return Json(nullptr);
}

CommandResult translations(const Args&) { return translations_to_json(load_translations()); }

CommandResult translation_add(const Args& args) {
  auto item = args.get<Translation>("item");
  if (!item) return std::unexpected(item.error());
  // Answers the whole list after the change, not just the added item; `translation_delete` does
  // the same.
  auto list = add_translation(*item);
  if (!list) return std::unexpected(list.error());
  return translations_to_json(*list);
}

CommandResult translation_delete(const Args& args) {
  auto id = args.get<std::string>("id");
  if (!id) return std::unexpected(id.error());
  auto list = delete_translation(*id);
  if (!list) return std::unexpected(list.error());
  return translations_to_json(*list);
}

CommandResult translations_clear(const Args&) {
  auto cleared = clear_translations();
  if (!cleared) return std::unexpected(cleared.error());
  return Json(nullptr);
}

// Three commands are marked `Runs::main`: `chat_send`, `chat_stop` and `translations_clear`. The
// other twelve are marked `Runs::task`.
constexpr std::array CHAT_COMMANDS{
    Command{"chat_send", Runs::main, chat_send},
    Command{"chat_stop", Runs::main, chat_stop},
    Command{"chat_list", Runs::task, chat_list},
    Command{"chat_get", Runs::task, chat_get},
    Command{"chat_save", Runs::task, chat_save},
    Command{"chat_set", Runs::task, chat_set},
    Command{"chat_keep_question", Runs::task, chat_keep_question},
    Command{"chat_delete", Runs::task, chat_delete},
    Command{"chat_delete_all", Runs::task, chat_delete_all},
    Command{"chat_search", Runs::task, chat_search},
    Command{"chat_export", Runs::task, chat_export},
    Command{"translations", Runs::task, translations},
    Command{"translation_add", Runs::task, translation_add},
    Command{"translation_delete", Runs::task, translation_delete},
    Command{"translations_clear", Runs::main, translations_clear},
};

}  // namespace

// The span views a namespace-scope constexpr array, so it stays valid for the whole run.
std::span<const Command> chat_commands() { return CHAT_COMMANDS; }

}  // namespace velmor

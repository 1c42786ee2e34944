/*
 * Runs random sequences of chat actions against the store and checks them against a model of what
 * the user sees. `act` picks an action, and each store call goes through `call`. `call` snapshots
 * the model into `before_`, runs the call, applies its visible change to `model_`, and compares
 * live reads with the model until a kill comes. `answer` streams parts through an `AnswerKeep` and
 * checks the flags of its final event. `check` runs a simulated restart and requires each chat to
 * equal the model, or after a kill either the model before or after the killed call.
 */
#include "chat/crash_run.hpp"

#include <ostream>
#include <set>
#include <stdexcept>
#include <system_error>

#include "base/command.hpp"
#include "chat/chat_store.hpp"
#include "chat/keep_fixtures.hpp"

namespace velmor::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Writes one line per chat, e.g. `c1 "new": [u2:hello]`. An empty world gives "(no chats)" so a
// failure report never shows a blank.
std::string describe_world(const World& world) {
  std::string out;
  for (const auto& [id, chat] : world) {
    out += id + " \"" + chat.title + "\":";
    for (const auto& m : chat.messages) out += " [" + m + "]";
    out += "\n";
  }
  return out.empty() ? "(no chats)\n" : out;
}

void PrintTo(const Shown& shown, std::ostream* out) {
  *out << '"' << shown.title << "\":";
  for (const auto& m : shown.messages) *out << " [" << m << "]";
}

// A chat that `read_chat` cannot find is left out, so a deleted chat is simply absent. Each
// message becomes "id:content", e.g. "u3:more".
World shown_now(const std::vector<std::string>& ids) {
  World world;
  for (const auto& id : ids) {
    auto chat = read_chat(id);
    if (!chat) continue;
    Shown shown{.title = chat->title, .messages = {}};
    for (const auto& m : chat->messages) shown.messages.push_back(m.id + ":" + m.content);
    world[id] = shown;
  }
  return world;
}

World after_restart(const std::vector<std::string>& ids, std::string& problems) {
  // `run` passed `kill_after_` here; passing nullopt lets the start-up fold below run without that
  // kill.
  set_chat_kill_after_for_tests(std::nullopt);
  CHAT_WRITES.restart_for_tests();
  fold_side_files_at_start();
  for (const auto& id : ids) {
    if (fs::exists(side_file_of(chats_dir(), id))) problems += "the side file of " + id + " stays\n";
    auto file = read_chat_file(chats_dir() / (id + ".json"));
    auto read = read_chat(id);
    // The chat file parsed directly must equal what `read_chat` returns, compared as JSON values.
    // A file that only one of the two finds also counts as a problem.
    if (file.has_value() != read.has_value() || (file && to_json_value(*file) != to_json_value(*read)))
      problems += "the chat file of " + id + " is not what reading it shows\n";
  }
  return shown_now(ids);
}

// The error_code overload keeps a missing folder from throwing.
void empty_store() {
  std::error_code ec;
  fs::remove_all(chats_dir(), ec);
  CHAT_WRITES.restart_for_tests();
}

Chat new_chat(const std::string& id, const Message& first) {
  Chat chat;
  chat.id = id;
  chat.title = "new";
  chat.model = "m";
  chat.created = 1;
  chat.updated = 1;
  chat.messages = {first};
  return chat;
}

// Seeded choices draw uniformly. Byte choices use one byte each, e.g. byte 23 with n = 10 gives 3.
// Once the bytes run out every pick is 0. Callers pass n of at least 1.
std::size_t Choices::pick(std::size_t n) {
  if (!from_bytes_) return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_);
  if (bytes_.empty()) return 0;
  const std::size_t byte = bytes_.front();
  bytes_ = bytes_.subspan(1);
  return byte % n;
}

namespace {

// Keeps the text before the first ':', so "a7:w3 " gives "a7". A string without ':' comes back
// whole.
std::string id_of(const std::string& shown) { return shown.substr(0, shown.find(':')); }
std::string last_id(const Shown& chat) { return chat.messages.empty() ? "" : id_of(chat.messages.back()); }

// Each chat of `seen` as `model` has it, or (with `or_else`) as that one has it.
std::optional<std::string> compare(const World& seen, const World& model, const World* or_else) {
  // The ids of all the worlds are joined, so a chat that exists on only one side is compared
  // against its absence.
  std::set<std::string> ids;
  for (const auto& [id, _] : seen) ids.insert(id);
  for (const auto& [id, _] : model) ids.insert(id);
  if (or_else)
    for (const auto& [id, _] : *or_else) ids.insert(id);
  auto of = [](const World& map, const std::string& id) -> std::optional<Shown> {
    auto it = map.find(id);
    return it == map.end() ? std::nullopt : std::optional<Shown>(it->second);
  };
  for (const auto& id : ids) {
    // Two absent chats compare equal as nullopt, so a chat missing from both worlds passes.
    if (of(seen, id) == of(model, id) || (or_else && of(seen, id) == of(*or_else, id))) continue;
    // Only the first differing chat, in id order, is reported.
    return "chat " + id + " reads\n" + describe_world(of(seen, id) ? World{{id, *of(seen, id)}} : World{}) +
           "and was shown\n" + describe_world(of(model, id) ? World{{id, *of(model, id)}} : World{});
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> CrashRun::run(std::size_t actions) {
  empty_store();
  set_chat_kill_after_for_tests(kill_after_);
  // No further action runs after the kill. `call` also returns early once `killed_` is set.
  for (std::size_t i = 0; i < actions && !killed_ && choices_.more(); ++i) act();
  auto failure = check();
  empty_store();  // a run leaves nothing behind for the next one
  return failure;
}

// One call of the store that changes chat `id` ("": any): `change` says what the user sees after it.
template <class Call, class Change> void CrashRun::call(const std::string& id, Call&& store_call, Change&& change) {
  if (killed_) return;
  // `before_` is the snapshot `check` accepts if the kill falls inside this call.
  before_ = model_;
  store_call();
  // On a kill the change is still applied, so `model_` holds the state after the call. No live
  // comparison is made, since the killed store is not read until the restart.
  if (chat_killed_for_tests()) {
    killed_ = true;
    killed_in_ = last_;
    change(model_);
    return;
  }
  change(model_);
  trace_ += "\n  " + last_;
  // While it runs, the application shows what the model says.
  if (failure_) return;
  // An empty id (list, delete all) reads every chat created in the run; otherwise only the one
  // chat is read.
  const World shown = shown_now(id.empty() ? ids_ : std::vector<std::string>{id});
  Model wanted = model_;
  // The model is narrowed to the same one chat, so chats that were not read don't count as
  // missing.
  if (!id.empty()) std::erase_if(wanted, [&](const auto& entry) { return entry.first != id; });
  if (auto differs = compare(shown, wanted, nullptr)) failure_ = "live: " + *differs;
}

void CrashRun::act() {
  std::vector<std::string> chats;
  for (const auto& [id, _] : model_) chats.push_back(id);
  // With no chats the action is always a new chat. Otherwise, of 10: 0–1 new chat, 2–4 ask, 5–6
  // ask again, 7 rename, 8 list, 9 delete, and a quarter of deletes delete all.
  const std::size_t what = chats.empty() ? 0 : pick(10);
  if (what <= 1) return ask_new_chat();
  const std::string id = chats[pick(chats.size())];
  switch (what) {
    case 2: case 3: case 4: return ask(id);
    case 5: case 6: return ask_again(id);
    case 7: {
      const std::string title = fresh("t");
      last_ = "set " + id + " " + title;
      return call(id, [&] { (void)set_chat_fields(id, ChatFields{.title = title}, next_arrival()); },
                  [&](Model& m) { m[id].title = title; });
    }
    case 8:
      last_ = "list";
      // Listing only folds side files, so the model does not change.
      return call("", [&] { fold_side_files(ids_); }, [](Model&) {});
    default:
      if (pick(4) == 0) {
        last_ = "delete all";
        return call("", [&] { (void)delete_all_chats(next_arrival()); }, [](Model& m) { m.clear(); });
      }
      last_ = "delete " + id;
      return call(id, [&] { (void)delete_chat(id, next_arrival()); }, [&](Model& m) { m.erase(id); });
  }
}

// The answer's outcome: finished, stopped after some text, or (before any text) refused or failed.
CrashRun::Outcome CrashRun::outcome() {
  // 0–2 finished (half the time), 3 stopped, 4 refused, 5 failed.
  const std::size_t n = pick(6);
  return n < 3 ? Outcome::finished : n == 3 ? Outcome::stopped : n == 4 ? Outcome::refused : Outcome::failed;
}

// Streams an answer into `id` after the message `after`, keeping each part; `shown` lays the answer so far on
// the model, `taken_back` is what a refusal or failure leaves.
void CrashRun::answer(const std::string& id, KeepTarget target,
                      const std::function<void(Model&, const std::string&)>& shown,
                      const std::function<void(Model&)>& taken_back, bool question) {
  const Outcome how = outcome();
  AnswerKeep keep("r", std::move(target), next_arrival());
  // The clock starts at a fixed time and moves by `KEEP_EVERY` after each part, so each take comes
  // one interval after the one before.
  auto now = AnswerKeep::Clock::time_point{} + 1h;
  std::string text;
  const bool texts = how == Outcome::finished || how == Outcome::stopped;
  // Refused and failed answers stream no parts; the others stream 1 to 3.
  for (std::size_t part = 0, parts = texts ? 1 + pick(3) : 0; part < parts; ++part) {
    const std::string piece = fresh("w") + " ";
    last_ = "part of " + id;
    // `text` accumulates, and `shown` redraws the whole answer so far, e.g. "w5 w6 " after two
    // parts.
    call(id, [&] { keep.take(partial(piece), now); }, [&](Model& m) { text += piece; shown(m, text); });
    now += KEEP_EVERY;
  }
  last_ = "end of " + id;
  ChatChunk last = final_chunk();
  if (how == Outcome::stopped) last.stopped = true;
  if (how == Outcome::refused) last.error = "E_TOO_LONG|9|4|8";
  if (how == Outcome::failed) last.error = "E_ENGINE|500: boom";
  // A refusal is always taken back. A failure is taken back only when answering a new question; a
  // repeat keeps its shown text, which is empty.
  const bool takes_back = how == Outcome::refused || (how == Outcome::failed && !question);
  call(id, [&] { keep.take(last, now); },
       [&](Model& m) {
         if (takes_back) taken_back(m);
         else shown(m, text);
       });
  // The final event says what the page then shows: taken back, or settled.
  if (!killed_ && !failure_ && (keep.taken_back() != takes_back || keep.settled() == takes_back))
    failure_ = "the final event of " + id + " says " +
               (keep.settled() ? "settled" : keep.taken_back() ? "taken back" : "neither");
}

void CrashRun::ask_new_chat() {
  const std::string id = fresh("c");
  const Message q = message(fresh("u"), "user", "hello");
  ids_.push_back(id);
  last_ = "new chat " + id;
  call(id, [&] { (void)save_chat(new_chat(id, q), next_arrival()); },
       [&](Model& m) { m[id] = Shown{.title = "new", .messages = {q.id + ":hello"}}; });
  const std::string a = fresh("a");
  answer(id, KeepTarget{.chat = id, .after = q.id, .answer = message(a, "assistant", ""), .newChat = true},
         [&, base = model_[id]](Model& m, const std::string& text) {
           m[id].messages = base.messages;
           m[id].messages.push_back(a + ":" + text);
         },
         [&](Model& m) { m.erase(id); }, true);
}

// Asks a question after the chat's last message. Sometimes a peer that saves whole records saves the chat as it
// read it before the question, renamed, between the question's keep and its request, or that save arrived
// before the question and runs once its answer has ended: either way it renames the chat and changes nothing
// else.
void CrashRun::ask(const std::string& id) {
  const Message q = message(fresh("u"), "user", "more");
  // A copy made before the question, so a take-back restores exactly this.
  const Shown stored = model_[id];
  const std::string after = last_id(stored);
  // One ask in four reads the peer's copy before the question; half of those save it late.
  std::optional<Chat> peer = pick(4) == 0 ? read_chat(id) : std::nullopt;
  const bool late = peer && pick(2) == 0;
  // The late save reuses this arrival, taken before the question's, so it arrives older than the
  // question it runs after.
  const std::uint64_t early = next_arrival();
  last_ = "question in " + id;
  call(id, [&] { (void)keep_question(id, next_arrival(), after, q); },
       [&](Model& m) { m[id].messages.push_back(q.id + ":more"); });
  if (peer && !late) {
    peer->title = fresh("t");
    last_ = "whole save of " + id;
    call(id, [&] { (void)save_chat(*peer, next_arrival()); }, [&](Model& m) { m[id].title = peer->title; });
  }
  const std::string a = fresh("a");
  Shown asked = stored;
  asked.messages.push_back(q.id + ":more");
  answer(id, KeepTarget{.chat = id, .after = after, .question = q, .answer = message(a, "assistant", "")},
         [&](Model& m, const std::string& text) {
           m[id].messages = asked.messages;
           m[id].messages.push_back(a + ":" + text);
         },
         [&](Model& m) { m[id].messages = stored.messages; }, true);
  if (late) {
    peer->title = fresh("t");
    last_ = "late whole save of " + id;
    call(id, [&] { (void)save_chat(*peer, early); }, [&](Model& m) { m[id].title = peer->title; });
  }
}

// Asks the last question again when the chat ends with its answer.
void CrashRun::ask_again(const std::string& id) {
  const Shown stored = model_[id];
  // Without an answer at the end, this falls back to a plain question. Answer ids come from
  // `fresh("a")`, hence the "a" prefix test.
  if (stored.messages.size() < 2 || !stored.messages.back().starts_with("a")) return ask(id);
  // The question is the message just before the answer.
  const std::string question = id_of(stored.messages[stored.messages.size() - 2]);
  const std::string a = fresh("a");
  answer(id, KeepTarget{.chat = id, .after = question, .answer = message(a, "assistant", "")},
         [&](Model& m, const std::string& text) {
           m[id].messages = stored.messages;
           // The new answer takes the old answer's place instead of being appended.
           m[id].messages.back() = a + ":" + text;
         },
         [&](Model& m) { m[id] = stored; }, false);
}

std::optional<std::string> CrashRun::check() {
  // A live failure is reported as recorded, skipping the restart.
  if (failure_) return *failure_ + trace_;
  std::string problems;
  const World restarted = after_restart(ids_, problems);
  if (!problems.empty()) return "after the next start: " + problems + trace_;
  // After a kill, each chat may match either the model before the killed call or the model after
  // it.
  auto differs = killed_ ? compare(restarted, before_, &model_) : compare(restarted, model_, nullptr);
  if (differs) return "after the " + std::string(killed_ ? "kill in: " + killed_in_ : "end") + ": " + *differs + trace_;
  return std::nullopt;
}

}  // namespace velmor::testing

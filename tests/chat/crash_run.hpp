// Sequences of what a user does with chats, run against the chat store with a kill between two file steps,
// then checked after the next start against a plain model of what the user did and was shown. Shared by the
// chat writer tests (seeded sequences) and the crash fuzzer (sequences chosen by its input); no test
// framework, so that both build it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "chat/chat_keep.hpp"

namespace velmor::testing {

// What a user sees of a chat: its title and its messages' identifiers and texts.
struct Shown {
  std::string title;
  std::vector<std::string> messages;
  bool operator==(const Shown&) const = default;
};
using World = std::map<std::string, Shown>;
// How a test framework's messages print it.
void PrintTo(const Shown& shown, std::ostream* out);

std::string describe_world(const World& world);
// The chats `ids` as `read_chat` shows them now.
World shown_now(const std::vector<std::string>& ids);
// The chats as the application shows them after a start: the start-up's fold, then every chat read. Every
// side file was folded or dropped, and the chat file alone holds what is shown: what does not hold is added
// to `problems`.
World after_restart(const std::vector<std::string>& ids, std::string& problems);

// The store as a new process finds it, with no chat.
void empty_store();

// A stored chat titled "new" holding `first` alone.
Chat new_chat(const std::string& id, const Message& first);

// Where a sequence's choices come from: a seeded generator, or a fuzzer's bytes (a byte a choice; the
// sequence ends with them).
class Choices {
 public:
  explicit Choices(std::uint32_t seed) : random_(seed) {}
  explicit Choices(std::span<const std::uint8_t> bytes) : bytes_(bytes), from_bytes_(true) {}
  // One of 0 .. n-1.
  std::size_t pick(std::size_t n);
  bool more() const { return !from_bytes_ || !bytes_.empty(); }

 private:
  std::mt19937 random_;
  std::span<const std::uint8_t> bytes_;
  bool from_bytes_ = false;
};

// What a user does, run against the store with a kill after `kill_after` file steps. After every call the
// model says what the user was shown; once the kill has come, the application starts again and every chat
// must be as the model had it before the call the kill came in, or after it: nothing shown and written is
// lost, nothing older comes back. Each run starts from an empty chats folder.
class CrashRun {
 public:
  CrashRun(Choices choices, std::size_t kill_after) : choices_(std::move(choices)), kill_after_(kill_after) {}

  // Runs at most `actions` actions (fewer when the choices end); a description of the first difference, or
  // nothing.
  std::optional<std::string> run(std::size_t actions);

 private:
  using Model = World;
  enum class Outcome { finished, stopped, refused, failed };

  std::size_t pick(std::size_t n) { return choices_.pick(n); }
  std::string fresh(const char* prefix) { return prefix + std::to_string(++serial_); }
  template <class Call, class Change> void call(const std::string& id, Call&& store_call, Change&& change);
  void act();
  Outcome outcome();
  void answer(const std::string& id, KeepTarget target, const std::function<void(Model&, const std::string&)>& shown,
              const std::function<void(Model&)>& taken_back, bool question);
  void ask_new_chat();
  void ask(const std::string& id);
  void ask_again(const std::string& id);
  std::optional<std::string> check();

  Choices choices_;
  std::size_t kill_after_;
  std::size_t serial_ = 0;
  bool killed_ = false;
  Model model_, before_;
  std::vector<std::string> ids_;
  std::string last_, killed_in_, trace_;
  std::optional<std::string> failure_;
};

}  // namespace velmor::testing

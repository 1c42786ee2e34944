// The chat store: one file per chat in the chats folder, named after the chat's identifier. It is the one
// writer of chats: every change of a stored chat (a whole save of a new chat, a field, a question's keep, an
// answer as it grows and as it settles, a take-back, a delete) is applied here under that chat's lock and
// leaves its files whole at every step.
//
// Commands run on the task pool and may start in any order, so every change carries its arrival number (the
// dispatcher's order of calls) and lands in arrival order: a save that arrived before a delete does not bring
// the chat back, a delete does not remove a save that arrived after it, a save does not undo a field set or
// remove a question kept after it.
//
// A chat's side file (what a request keeps until it settles, chat_keep.hpp) belongs to the chat: a save that
// arrived after it or a delete removes it in the same step, and `read_chat` reads the two under the chat's
// lock. The list and the search read chat files alone, so a side file they meet is folded into its chat file
// first: the chat as `read_chat` shows it, made lasting. Start-up folds every one, once this process holds
// the single-instance claim.
//
// Lock rules (`CHAT_WRITES`, all private to the cell): the whole-store lock is taken shared by every save,
// single delete, amend, fold and `read_chat`, exclusively by `delete_all_chats` and, for good, by `finish`; under it
// the slot table's lock is held only to find a chat's slot; a slot's own lock is held across that chat's file
// work (a stream thread's keep included). Under the exclusive lock the delete of
// all takes `CHAT_SUMMARIES` to list the chats (nothing takes `CHAT_WRITES` under that one). Nothing else is
// taken under them, and no event is emitted.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/waiter_count.hpp"
#include "chat/chat_records.hpp"

namespace velmor {

// The fields of a chat that `chat_set` changes; a field left empty is not changed. `folder` and `systemPrompt`
// set to nothing take the folder or the instructions away.
struct ChatFields {
  std::optional<std::string> title;
  std::optional<bool> pinned;
  std::optional<std::optional<std::string>> folder;
  std::optional<std::optional<std::string>> systemPrompt;
  static constexpr std::size_t COUNT = 4;
};

// What the store knows of one chat's files in this process; file work reads and changes it under the chat's
// lock only.
struct ChatWriteState {
  std::uint64_t applied = 0;  // arrival of the last whole save or delete written
  std::uint64_t deleted = 0;  // arrival of the last delete applied, a new chat's take-back included...
  std::string dropped;        // ...whose question this is (that take-back deletes a chat holding it alone)
  std::uint64_t kept = 0;     // arrival of the last request that kept or settled messages
  // Side files carry a stamp (`updated`, milliseconds) above the chat file's `updated` when they are written,
  // and a chat file that takes a side file in gets an `updated` at least its stamp: a side file whose stamp is
  // not above its chat's `updated` is spent (a kill came between the two writes). The last stamp given or
  // written here; read from the chat file once (`stamp_known`).
  std::uint64_t stamp = 0;
  bool stamp_known = false;
  ChatFields fields;                                   // the latest value `chat_set` gave each field...
  std::array<std::uint64_t, ChatFields::COUNT> field_at{};  // ...and the arrival of that set
};

class ChatWritesCell {
 public:
  using FileWork = std::function<std::expected<void, std::string>(ChatWriteState&)>;
  enum class Change { save, remove };
  // Runs `file_work` for a whole save or delete of chat `id` that arrived as `arrival`, with the store lock
  // shared and the chat's own lock held. Skips it (a success) when a save or delete that arrived later has been
  // applied to the chat, or, for a save, after a later `delete_all`. A successful `file_work` marks `arrival`
  // applied.
  std::expected<void, std::string> change(std::string_view id, std::uint64_t arrival, Change kind,
                                          const FileWork& file_work);
  // Whether a change of the chat that arrived after the delete of all being applied is written already.
  using ChangedLater = std::function<bool(std::string_view id)>;
  using DeleteAllWork = std::function<std::expected<void, std::string>(const ChangedLater&)>;
  // Runs `file_work` for a delete of all that arrived as `arrival`, with the store lock exclusive, and records
  // it so that saves that arrived before it are skipped. Skips it (a success) when a later delete of all has
  // been applied. `file_work` leaves the files of the chats that `ChangedLater` names.
  std::expected<void, std::string> delete_all(std::uint64_t arrival, const DeleteAllWork& file_work);
  // Runs `file_work` for a change of chat `id` by a command or request that arrived as `arrival` and that
  // changes part of the chat (a keep, a settle, a field), under the chat's lock. Skips it (a success) when the
  // chat was deleted, alone or with all, after that arrival.
  std::expected<void, std::string> amend(std::string_view id, std::uint64_t arrival, const FileWork& file_work);
  // Runs `work` under the chat's lock, so that it sees no change of that chat half done. A change it makes
  // must leave the chat as it reads already (a fold of its side file), so it orders nothing.
  void locked(std::string_view id, const std::function<void(ChatWriteState&)>& work);
  // At exit: waits for the changes being written and lets none start after them (they wait for the process
  // to end). Returns once nothing is being written; a later call returns at once.
  void finish();
#ifdef VELMOR_TEST_HOOKS
  // As a new process finds it: no chat known, writes open again.
  void restart_for_tests();
  // How many threads wait for the whole-store lock now.
  int waiting_for_tests() const { return all_waiters_.waiting(); }
#endif

 private:
  struct Slot {
    std::mutex lock;
    ChatWriteState state;
  };
  std::shared_ptr<Slot> slot_of(std::string_view id);

  std::shared_mutex all_;  // the whole store's: shared by a chat's change, exclusive for a delete of all
  WaiterCount all_waiters_;
  std::uint64_t all_deleted_ = 0;  // changed under `all_` exclusively
  std::mutex slots_lock_;
  std::map<std::string, std::shared_ptr<Slot>, std::less<>> slots_;
  std::mutex finish_lock_;
  bool finished_ = false;  // `all_` is held for good
};
extern ChatWritesCell CHAT_WRITES;

// 1 to 64 bytes of ASCII letters, digits and hyphens.
bool is_valid_chat_id(std::string_view id);

// The data folder's "chats", created when missing (failure ignored). Every chat command reaches the chats
// through this path, so a link in its place is followed: users move their data to another disk that way.
// Links among its entries are never chats: they are not read, listed, found or deleted.
std::filesystem::path chats_dir();

// The chat of a valid identifier, or nothing (an invalid identifier touches no folder). `read_file` reads the
// chat file (a reader that leaves out parts of it, such as the pictures' bytes).
using ChatFileReader = std::optional<Chat> (*)(const std::filesystem::path& path);
std::optional<Chat> read_chat(std::string_view id, ChatFileReader read_file = read_chat_file);

// "E_ID", else a failed save answers `write_failure` of its step and a failed delete the system's text.
// `arrival` orders the changes of one chat. A missing chat, or a link in its file's place, is deleted already.
// A save leaves the fields that a `set_chat_fields` which arrived after it gave. Where a request that arrived
// after it has kept messages, the save gives the chat its fields alone, as a set would; else it is written
// whole and takes the side file in (the record holds it).
std::expected<void, std::string> save_chat(const Chat& chat, std::uint64_t arrival);
std::expected<void, std::string> delete_chat(std::string_view id, std::uint64_t arrival);
// Deletes the chat files that the list shows (those that read as chats), the side files and the temporary
// files of the store's writes; everything else in the chats folder stays. Stops at the first failure.
std::expected<void, std::string> delete_all_chats(std::uint64_t arrival);
// `chat_set`: the given fields of a stored chat, its messages and `updated` untouched. "E_ID", "E_NOT_FOUND"
// (no chat file that reads), else `write_failure` of the failed step.
std::expected<void, std::string> set_chat_fields(std::string_view id, const ChatFields& fields, std::uint64_t arrival);

// Writes a chat's side file for a request that arrived as `arrival` (skipped once the chat is deleted;
// "E_NOT_FOUND" when it has no chat file). `kept.updated` is the store's stamp.
struct KeptTurn;
std::expected<void, std::string> keep_answer(std::string_view id, std::uint64_t arrival, KeptTurn kept);

// Settles a stream's final answer (with its kept question) into the chat file and removes the side file, for
// a request that arrived as `arrival`: true once written; false, with nothing written, when the chat is
// deleted or does not read.
std::expected<bool, std::string> settle_kept_answer(std::string_view id, std::uint64_t arrival, KeptTurn kept);
// Removes the side file of a request that is taken back.
std::expected<void, std::string> drop_kept_answer(std::string_view id, std::uint64_t arrival);
// Takes back a new chat's first request: deletes the chat when it holds no message but `question`, as a delete
// that arrived as `arrival` would (a save that arrived before it and runs after brings back no chat that holds
// `question` alone).
std::expected<void, std::string> drop_new_chat(std::string_view id, std::uint64_t arrival, std::string_view question);

// Writes the side file of a question before its request streams, for a request that arrived as `arrival`:
// "E_NOT_FOUND" when the chat has no chat file; nothing (a success) once a save or delete that arrived after it
// is written. A side file already there was left by a request that ended without settling: it is folded in first.
std::expected<void, std::string> keep_question_file(std::string_view id, std::uint64_t arrival, KeptTurn kept);

// Folds the side files of chats `ids` into their chat files (a side file that is not the store's, or whose
// chat does not read, stays; a spent one goes); the chat file then holds the answer, marked cut while it
// grew. A question kept alone stays unless `lone_questions`: its request may not stream yet, and owns it
// until it settles.
void fold_side_files(const std::vector<std::string>& ids, bool lone_questions = false);
// At start-up, in the process that holds the single-instance claim, before the page can list chats: folds
// every side file of the chats folder and removes those whose chat file is gone.
void fold_side_files_at_start();

// At exit: waits for a chat save, delete or keep being written; none starts after it. Once per process; a
// later call returns at once.
void finish_chat_writes();

#ifdef VELMOR_TEST_HOOKS
// A kill between two file steps: after `steps` more file steps of the store (a chat or side file written, a
// file removed), every later one is skipped and fails, as if the process had ended there.
// Nothing: no kill.
void set_chat_kill_after_for_tests(std::optional<std::size_t> steps);
// Whether a file step was skipped since the last call of `set_chat_kill_after_for_tests`.
bool chat_killed_for_tests();
#endif

// The extension as the store and the list see it: after the last ".", unless that dot starts the name.
std::string_view name_extension(std::string_view name);

}  // namespace velmor

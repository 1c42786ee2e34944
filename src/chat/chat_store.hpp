// The chat store: one file per chat in the chats folder, named after the chat's identifier.
//
// Saves and deletes run on the task pool and may start in any order, so every file change of a chat carries
// its arrival number (the dispatcher's order of calls). A change older than the last one applied to that chat
// is dropped, which makes changes land in arrival order: a save that arrived before a delete does not bring
// the chat back, and a delete does not remove a save that arrived after it.
//
// A chat's side file (the answer a stream keeps, chat_keep.hpp) belongs to the chat: a save or delete of the
// chat removes it in the same step, and `read_chat` reads the two under the chat's lock. The list and the
// search read chat files alone, so a side file they meet (and every one at start-up, left by an application
// that was killed) is folded into its chat file first: the chat as `read_chat` shows it, made lasting.
//
// Lock rules (`CHAT_WRITES`, all private to the cell): the whole-store lock is taken shared by every save,
// single delete, keep, fold and `read_chat`, exclusively by `delete_all_chats` and, for good, by `finish`; under it
// the slot table's lock is held only to find a chat's slot; a slot's own lock is held across that chat's file
// work (a stream thread's keep included). Under the exclusive lock the delete of
// all takes `CHAT_SUMMARIES` to list the chats (nothing takes `CHAT_WRITES` under that one). Nothing else is
// taken under them, and no event is emitted.
#pragma once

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

#include "chat/chat_records.hpp"

namespace velmor {

class ChatWritesCell {
 public:
  using FileWork = std::function<std::expected<void, std::string>()>;
  enum class Change { save, remove };
  // Runs `file_work` for a change of chat `id` that arrived as `arrival`, with the store lock shared and the
  // chat's own lock held. Skips it (a success) when a change that arrived later has been applied to the chat,
  // or, for a save, after a later `delete_all`. A successful `file_work` marks `arrival` applied.
  std::expected<void, std::string> change(std::string_view id, std::uint64_t arrival, Change kind,
                                          const FileWork& file_work);
  // Whether a change of the chat that arrived after the delete of all being applied is written already.
  using ChangedLater = std::function<bool(std::string_view id)>;
  using DeleteAllWork = std::function<std::expected<void, std::string>(const ChangedLater&)>;
  // Runs `file_work` for a delete of all that arrived as `arrival`, with the store lock exclusive, and records
  // it so that saves that arrived before it are skipped. Skips it (a success) when a later delete of all has
  // been applied. `file_work` leaves the files of the chats that `ChangedLater` names.
  std::expected<void, std::string> delete_all(std::uint64_t arrival, const DeleteAllWork& file_work);
  // Runs `file_work` for a keep of chat `id` by a request that arrived as `arrival`, under the chat's lock.
  // Skips it (a success) when the chat was deleted, alone or with all, after that request arrived.
  std::expected<void, std::string> keep(std::string_view id, std::uint64_t arrival, const FileWork& file_work);
  // Runs `work` under the chat's lock, so that it sees no change of that chat half done. A change it makes
  // must leave the chat as it reads already (a fold of its side file), so it orders nothing.
  void locked(std::string_view id, const std::function<void()>& work);
  // At exit: waits for the changes being written and lets none start after them (they wait for the process
  // to end). Returns once nothing is being written.
  void finish();

 private:
  struct Slot {
    std::mutex lock;
    std::uint64_t applied = 0;  // arrival of the last change written to this chat's file
    std::uint64_t deleted = 0;  // arrival of the last delete applied
  };
  std::shared_ptr<Slot> slot_of(std::string_view id);

  std::shared_mutex all_;
  std::uint64_t all_deleted_ = 0;  // changed under `all_` exclusively
  std::mutex slots_lock_;
  std::map<std::string, std::shared_ptr<Slot>, std::less<>> slots_;
};
extern ChatWritesCell CHAT_WRITES;

// 1 to 64 bytes of ASCII letters, digits and hyphens.
bool is_valid_chat_id(std::string_view id);

// The data folder's "chats", created when missing (failure ignored). Every chat command reaches the chats
// through this path, so a link in its place is followed: users move their data to another disk that way.
// Links among its entries are never chats: they are not read, listed, found or deleted.
std::filesystem::path chats_dir();

// The chat of a valid identifier, or nothing (an invalid identifier touches no folder).
std::optional<Chat> read_chat(std::string_view id);

// "E_ID", else a failed save answers `write_failure` of its step and a failed delete the system's text.
// `arrival` orders the changes of one chat. A missing chat, or a link in its file's place, is deleted already.
std::expected<void, std::string> save_chat(const Chat& chat, std::uint64_t arrival);
std::expected<void, std::string> delete_chat(std::string_view id, std::uint64_t arrival);
// Deletes the chat files that the list shows (those that read as chats), the side files and the temporary
// files of the store's writes; everything else in the chats folder stays. Stops at the first failure.
std::expected<void, std::string> delete_all_chats(std::uint64_t arrival);

// Writes a chat's side file for a request that arrived as `arrival` (skipped once the chat is deleted).
struct KeptAnswer;
std::expected<void, std::string> keep_answer(std::string_view id, std::uint64_t arrival, const KeptAnswer& kept);

// Settles a stream's final answer (with its kept question) into the chat file and removes the side file, for
// a request that arrived as `arrival`: true once written; false, with nothing written, when the chat is
// deleted, does not read or has no place for it.
std::expected<bool, std::string> settle_kept_answer(std::string_view id, std::uint64_t arrival, const KeptAnswer& kept);
// Removes the side file of a request that answered nothing.
std::expected<void, std::string> drop_kept_answer(std::string_view id, std::uint64_t arrival);

// Writes the side file of a question before its request streams, for a request that arrived as `arrival`. A
// side file already there was left by a request that ended without settling: it is folded in first.
std::expected<void, std::string> keep_question_file(std::string_view id, std::uint64_t arrival, const KeptAnswer& kept);

// Folds the side files of chats `ids` into their chat files (a side file that is not a kept answer, or whose
// chat does not read, stays); the chat file then holds the answer, marked cut while it grew. A question kept
// alone stays unless `lone_questions`: its request may not stream yet, and owns it until it settles.
void fold_kept_answers(const std::vector<std::string>& ids, bool lone_questions = false);
// At start-up, before the page can list chats: folds every side file of the chats folder.
void fold_all_kept_answers();

// At exit: waits for a chat save, delete or keep being written; none starts after it.
void finish_chat_writes();

// The extension as the store and the list see it: after the last ".", unless that dot starts the name.
std::string_view name_extension(std::string_view name);

}  // namespace velmor

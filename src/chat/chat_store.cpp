#include "chat/chat_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/folders.hpp"
#include "base/unique_fd.hpp"
#include "chat/chat_keep.hpp"
#include "chat/chat_list.hpp"

namespace velmor {

ChatWritesCell CHAT_WRITES;

std::shared_ptr<ChatWritesCell::Slot> ChatWritesCell::slot_of(std::string_view id) {
  std::lock_guard guard(slots_lock_);
  auto it = slots_.find(id);
  if (it == slots_.end()) it = slots_.emplace(std::string(id), std::make_shared<Slot>()).first;
  return it->second;
}

std::expected<void, std::string> ChatWritesCell::change(std::string_view id, std::uint64_t arrival, Change kind,
                                                        const FileWork& file_work) {
  std::shared_lock all(all_);
  auto slot = slot_of(id);
  std::lock_guard guard(slot->lock);
  // A newer change of this chat (for a save, also a newer delete of all) has already been applied.
  if (arrival < slot->applied || (kind == Change::save && arrival < all_deleted_)) return {};
  auto done = file_work();
  if (done) {
    slot->applied = arrival;
    if (kind == Change::remove) slot->deleted = arrival;
  }
  return done;
}

std::expected<void, std::string> ChatWritesCell::keep(std::string_view id, std::uint64_t arrival,
                                                      const FileWork& file_work) {
  std::shared_lock all(all_);
  auto slot = slot_of(id);
  std::lock_guard guard(slot->lock);
  if (arrival < slot->deleted || arrival < all_deleted_) return {};
  return file_work();
}

void ChatWritesCell::locked(std::string_view id, const std::function<void()>& work) {
  std::shared_lock all(all_);
  auto slot = slot_of(id);
  std::lock_guard guard(slot->lock);
  work();
}

// Never released: whatever would write after it waits for the process's end instead.
void ChatWritesCell::finish() { all_.lock(); }

std::expected<void, std::string> ChatWritesCell::delete_all(std::uint64_t arrival, const DeleteAllWork& file_work) {
  std::unique_lock all(all_);
  // A newer delete of all has removed everything this one would; a failed one ordered nothing.
  if (arrival < all_deleted_) return {};
  // No change runs under the exclusive lock, so the slots' arrivals hold still while they are read.
  auto changed_later = [&](std::string_view id) {
    std::lock_guard guard(slots_lock_);
    auto it = slots_.find(id);
    return it != slots_.end() && it->second->applied > arrival;
  };
  auto done = file_work(changed_later);
  if (done) {
    all_deleted_ = arrival;
    // A slot older than a complete delete of all orders nothing any more: `all_deleted_` drops its saves.
    std::lock_guard guard(slots_lock_);
    std::erase_if(slots_, [&](const auto& entry) { return entry.second->applied < arrival; });
  }
  return done;
}

namespace {

fs::path chat_file(std::string_view id) { return chats_dir() / (std::string(id) + ".json"); }

// A chat's side file: "<id>.keep".
bool is_side_file_name(std::string_view name) {
  return name.ends_with(".keep") && is_valid_chat_id(name.substr(0, name.size() - 5));
}

// The atomic writer's temporary "<id>.<n>.tmp" beside a chat file.
bool is_chat_temporary_name(std::string_view name) {
  if (!name.ends_with(".tmp")) return false;
  name.remove_suffix(4);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return false;
  for (char c : name.substr(dot + 1))
    if (c < '0' || c > '9') return false;
  return is_valid_chat_id(name.substr(0, dot));
}

// Deletes an entry of the chats folder when it is one of the store's files: a regular file goes; a folder
// named like one is reported, as a failed deletion; links and special files are not the store's and stay. An
// entry that is gone is deleted already.
std::expected<void, std::string> remove_store_entry(int folder_fd, const char* name) {
  struct stat st {};
  if (::fstatat(folder_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(system_error_text(errno));
  }
  if (S_ISDIR(st.st_mode)) return std::unexpected(system_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return {};
  // unlinkat without AT_REMOVEDIR: a folder that took the file's place meanwhile fails, it does not vanish.
  if (::unlinkat(folder_fd, name, 0) != 0 && errno != ENOENT) return std::unexpected(system_error_text(errno));
  return {};
}

// The chats that the list shows, but those a later change has reached, then the store's temporary files.
std::expected<void, std::string> remove_chat_files(const ChatWritesCell::ChangedLater& changed_later) {
  auto listed = listed_chats();
  if (!listed) return std::unexpected(listed.error());
  DirHandle handle(::opendir(chats_dir().c_str()));
  if (!handle.dir) return std::unexpected(system_error_text(errno));
  const int fd = ::dirfd(handle.dir);
  for (const auto& chat : *listed) {
    std::string_view name = chat.file_name;
    if (changed_later(name.substr(0, name.size() - 5))) continue;
    if (auto removed = remove_store_entry(fd, chat.file_name.c_str()); !removed) return removed;
  }
  while (dirent* entry = ::readdir(handle.dir)) {
    if (!is_chat_temporary_name(entry->d_name) && !is_side_file_name(entry->d_name)) continue;
    if (auto removed = remove_store_entry(fd, entry->d_name); !removed) return removed;
  }
  return {};
}

}  // namespace

bool is_valid_chat_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

fs::path chats_dir() {
  fs::path dir = data_dir() / "chats";
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) fs::create_directories(dir, ec);
  return dir;
}

std::optional<Chat> read_chat(std::string_view id) {
  if (!is_valid_chat_id(id)) return std::nullopt;
  std::optional<Chat> chat;
  std::optional<std::string> side;
  CHAT_WRITES.locked(id, [&] {
    chat = read_chat_file(chat_file(id));
    if (chat) side = read_chat_bytes(kept_answer_file(chats_dir(), id));
  });
  if (!side) return chat;
  // A side file that does not read as a kept answer is not the store's: it is left out.
  if (auto kept = read_record_text<KeptAnswer>(*side)) fold_kept_answer(*chat, *kept);
  return chat;
}

std::string_view name_extension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

std::expected<void, std::string> save_chat(const Chat& chat, std::uint64_t arrival) {
  if (!is_valid_chat_id(chat.id)) return std::unexpected("E_ID");
  return CHAT_WRITES.change(chat.id, arrival, ChatWritesCell::Change::save,
                            [&]() -> std::expected<void, std::string> {
                              auto written = write_atomic(chat_file(chat.id), to_json_value(chat));
                              if (!written) return written;
                              // The record holds the answer now; a side file left would lay an older one over it.
                              return remove_store_entry(AT_FDCWD, kept_answer_file(chats_dir(), chat.id).c_str());
                            });
}

std::expected<void, std::string> delete_chat(std::string_view id, std::uint64_t arrival) {
  if (!is_valid_chat_id(id)) return std::unexpected("E_ID");
  return CHAT_WRITES.change(id, arrival, ChatWritesCell::Change::remove, [&]() -> std::expected<void, std::string> {
    if (auto removed = remove_store_entry(AT_FDCWD, kept_answer_file(chats_dir(), id).c_str()); !removed)
      return removed;
    return remove_store_entry(AT_FDCWD, chat_file(id).c_str());
  });
}

std::expected<void, std::string> delete_all_chats(std::uint64_t arrival) {
  return CHAT_WRITES.delete_all(arrival, remove_chat_files);
}

std::expected<void, std::string> keep_answer(std::string_view id, std::uint64_t arrival, const KeptAnswer& kept) {
  if (!is_valid_chat_id(id)) return std::unexpected("E_ID");
  return CHAT_WRITES.keep(id, arrival, [&] { return write_atomic(kept_answer_file(chats_dir(), id), to_json_value(kept)); });
}

std::expected<bool, std::string> settle_kept_answer(std::string_view id, std::uint64_t arrival, const KeptAnswer& kept) {
  if (!is_valid_chat_id(id)) return std::unexpected("E_ID");
  bool settled = false;
  auto written = CHAT_WRITES.keep(id, arrival, [&]() -> std::expected<void, std::string> {
    auto chat = read_chat_file(chat_file(id));
    if (!chat || !fold_kept_answer(*chat, kept)) return {};
    if (auto saved = write_atomic(chat_file(id), to_json_value(*chat)); !saved) return saved;
    if (auto removed = remove_store_entry(AT_FDCWD, kept_answer_file(chats_dir(), id).c_str()); !removed)
      return removed;
    settled = true;
    return {};
  });
  if (!written) return std::unexpected(written.error());
  return settled;
}

std::expected<void, std::string> drop_kept_answer(std::string_view id, std::uint64_t arrival) {
  if (!is_valid_chat_id(id)) return std::unexpected("E_ID");
  return CHAT_WRITES.keep(id, arrival, [&] { return remove_store_entry(AT_FDCWD, kept_answer_file(chats_dir(), id).c_str()); });
}

namespace {

// Folds chat `id`'s side file into its chat file; call under the chat's lock.
void fold_side_file(std::string_view id, bool lone_questions) {
  const fs::path side = kept_answer_file(chats_dir(), id);
  auto raw = read_chat_bytes(side);
  if (!raw) return;
  auto kept = read_record_text<KeptAnswer>(*raw);
  if (kept && !kept->answer && !lone_questions) return;
  auto chat = kept ? read_chat_file(chat_file(id)) : std::nullopt;
  if (!chat) return;
  // A record with no place left in its chat is spent.
  if (!fold_kept_answer(*chat, *kept) || write_atomic(chat_file(id), to_json_value(*chat)))
    (void)remove_store_entry(AT_FDCWD, side.c_str());
}

}  // namespace

std::expected<void, std::string> keep_question_file(std::string_view id, std::uint64_t arrival, const KeptAnswer& kept) {
  if (!is_valid_chat_id(id)) return std::unexpected("E_ID");
  return CHAT_WRITES.keep(id, arrival, [&] {
    fold_side_file(id, true);
    return write_atomic(kept_answer_file(chats_dir(), id), to_json_value(kept));
  });
}

void fold_kept_answers(const std::vector<std::string>& ids, bool lone_questions) {
  for (const auto& id : ids) {
    if (!is_valid_chat_id(id)) continue;
    // Under the chat's lock: a save or delete has either removed the side file already or waits for this.
    CHAT_WRITES.locked(id, [&] { fold_side_file(id, lone_questions); });
  }
}

void fold_all_kept_answers() {
  std::vector<std::string> ids;
  (void)chat_files(chats_dir(), false, &ids);
  fold_kept_answers(ids, true);
}

void finish_chat_writes() { CHAT_WRITES.finish(); }

}  // namespace velmor

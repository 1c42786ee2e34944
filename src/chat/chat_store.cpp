#include "chat/chat_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "base/folders.hpp"
#include "base/unique_fd.hpp"
#include "chat/chat_glance.hpp"
#include "chat/chat_keep.hpp"
#include "chat/chat_list.hpp"
#include "chat/chat_pictures.hpp"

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
  auto all = all_waiters_.take<std::shared_lock<std::shared_mutex>>(all_);
  auto slot = slot_of(id);
  std::lock_guard guard(slot->lock);
  ChatWriteState& state = slot->state;
  // A newer save or delete of this chat (for a save, also a newer delete of all) has already been applied.
  if (arrival < state.applied || (kind == Change::save && arrival < all_deleted_)) return {};
  auto done = file_work(state);
  if (done) {
    state.applied = arrival;
    // A new chat's take-back that arrived later has been applied already.
    if (kind == Change::remove && arrival > state.deleted) {
      state.deleted = arrival;
      state.dropped.clear();
    }
  }
  return done;
}

std::expected<void, std::string> ChatWritesCell::amend(std::string_view id, std::uint64_t arrival,
                                                       const FileWork& file_work) {
  auto all = all_waiters_.take<std::shared_lock<std::shared_mutex>>(all_);
  auto slot = slot_of(id);
  std::lock_guard guard(slot->lock);
  if (arrival < slot->state.deleted || arrival < all_deleted_) return {};
  return file_work(slot->state);
}

void ChatWritesCell::locked(std::string_view id, const std::function<void(ChatWriteState&)>& work) {
  auto all = all_waiters_.take<std::shared_lock<std::shared_mutex>>(all_);
  auto slot = slot_of(id);
  std::lock_guard guard(slot->lock);
  work(slot->state);
}

// Held for good: whatever would write after it waits for the process's end instead.
void ChatWritesCell::finish() {
  std::lock_guard guard(finish_lock_);
  if (finished_) return;
  (void)all_waiters_.take<std::unique_lock<std::shared_mutex>>(all_).release();  // never unlocked
  finished_ = true;
}

#ifdef VELMOR_TEST_HOOKS
void ChatWritesCell::restart_for_tests() {
  std::lock_guard guard(finish_lock_);
  if (std::exchange(finished_, false)) all_.unlock();
  std::unique_lock all(all_);
  all_deleted_ = 0;
  std::lock_guard slots(slots_lock_);
  slots_.clear();
}
#endif

std::expected<void, std::string> ChatWritesCell::delete_all(std::uint64_t arrival, const DeleteAllWork& file_work) {
  auto all = all_waiters_.take<std::unique_lock<std::shared_mutex>>(all_);
  // A newer delete of all has removed everything this one would; a failed one ordered nothing.
  if (arrival < all_deleted_) return {};
  // No change runs under the exclusive lock, so the slots' arrivals hold still while they are read.
  auto changed_later = [&](std::string_view id) {
    std::lock_guard guard(slots_lock_);
    auto it = slots_.find(id);
    return it != slots_.end() && it->second->state.applied > arrival;
  };
  auto done = file_work(changed_later);
  if (done) {
    all_deleted_ = arrival;
    // A slot older than a complete delete of all orders nothing any more: `all_deleted_` drops its saves.
    std::lock_guard guard(slots_lock_);
    std::erase_if(slots_, [&](const auto& entry) { return entry.second->state.applied < arrival; });
  }
  return done;
}

namespace {

fs::path chat_file(std::string_view id) { return chats_dir() / (std::string(id) + ".json"); }
fs::path side_file(std::string_view id) { return side_file_of(chats_dir(), id); }

#ifdef VELMOR_TEST_HOOKS
std::mutex KILL_LOCK;
std::optional<std::size_t> steps_before_kill;
std::size_t steps_taken = 0;
bool killed = false;
#endif

// Every file change of the store is one step; a test build can end the process's writing between two.
std::expected<void, std::string> file_step(const std::function<std::expected<void, std::string>()>& step) {
#ifdef VELMOR_TEST_HOOKS
  {
    std::lock_guard guard(KILL_LOCK);
    if (steps_before_kill && steps_taken == *steps_before_kill) {
      killed = true;
      return std::unexpected("killed between two file steps");  // a test build only: never reaches the page
    }
    ++steps_taken;
  }
#endif
  return step();
}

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
  return file_step([&]() -> std::expected<void, std::string> {
    // unlinkat without AT_REMOVEDIR: a folder that took the file's place meanwhile fails, it does not vanish.
    if (::unlinkat(folder_fd, name, 0) != 0 && errno != ENOENT) return std::unexpected(system_error_text(errno));
    return {};
  });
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

std::string_view name_extension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}


namespace {

std::uint64_t epoch_ms() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// A stored chat is rewritten with its pictures copied from its old file: a picture chat is mostly them.
std::expected<void, std::string> write_chat_file(ChatWriteState& state, const ChatWithPictures& held) {
  auto written = file_step([&] { return held.write(chat_file(held.chat.id)); });
  if (written) {
    state.stamp = std::max(state.stamp, held.chat.updated);
    state.stamp_known = true;
  }
  return written;
}

std::expected<void, std::string> remove_side_file(std::string_view id) {
  return remove_store_entry(AT_FDCWD, side_file(id).c_str());
}

// A stamp for a side file of chat `id`: above the chat file's `updated` and every stamp given before.
std::uint64_t next_stamp(ChatWriteState& state, std::string_view id) {
  if (!state.stamp_known) {
    if (auto raw = read_chat_text_for_glance(chat_file(id))) {
      GlanceReader reader;
      if (const ChatGlance* chat = reader.read(*raw)) state.stamp = std::max(state.stamp, chat->updated);
    }
    state.stamp_known = true;
  }
  state.stamp = std::max(epoch_ms(), state.stamp + 1);
  return state.stamp;
}

std::expected<void, std::string> write_side_file(ChatWriteState& state, std::string_view id, KeptTurn& kept) {
  kept.updated = next_stamp(state, id);
  return file_step([&] { return write_atomic_text(side_file(id), kept_turn_text(kept)); });
}

// Whether a side file still holds something its chat file lacks: a chat file written with it taken in has an
// `updated` at least its stamp.
bool is_live(const KeptTurn& kept, const Chat& chat) { return kept.updated > chat.updated; }

// Folds chat `id`'s side file into its chat file; call under the chat's lock.
void fold_side_file(ChatWriteState& state, std::string_view id, bool lone_questions) {
  auto raw = read_chat_bytes(side_file(id));
  if (!raw) return;
  auto kept = read_record_text<KeptTurn>(*raw);
  if (!kept || (!kept->answer && !lone_questions)) return;
  auto held = ChatWithPictures::read(chat_file(id));
  if (!held) return;
  if (is_live(*kept, held->chat)) {
    fold_kept_turn(held->chat, *kept);
    if (!write_chat_file(state, *held)) return;
  }
  (void)remove_side_file(id);
}

template <class T> void set_field(std::optional<T>& into, const std::optional<T>& value) {
  if (value) into = value;
}

// Lays the fields of `set` over `chat`; with `newer_than`, only those set by a command that arrived after it.
void apply_fields(Chat& chat, const ChatFields& set, const ChatWriteState* state = nullptr, std::uint64_t newer_than = 0) {
  auto wanted = [&](std::size_t field) { return !state || state->field_at[field] > newer_than; };
  if (set.title && wanted(0)) chat.title = *set.title;
  if (set.pinned && wanted(1)) chat.pinned = *set.pinned;
  if (set.folder && wanted(2)) chat.folder = *set.folder;
  if (set.systemPrompt && wanted(3)) chat.systemPrompt = *set.systemPrompt;
}

}  // namespace

std::optional<Chat> read_chat(std::string_view id, ChatFileReader read_file) {
  if (!is_valid_chat_id(id)) return std::nullopt;
  std::optional<Chat> chat;
  std::optional<std::string> side;
  CHAT_WRITES.locked(id, [&](ChatWriteState&) {
    chat = read_file(chat_file(id));
    if (chat) side = read_chat_bytes(side_file(id));
  });
  if (!side) return chat;
  // A side file that does not read as the store's is left out, and so is a spent one.
  if (auto kept = read_record_text<KeptTurn>(*side); kept && is_live(*kept, *chat)) fold_kept_turn(*chat, *kept);
  return chat;
}

std::expected<void, std::string> save_chat(const Chat& chat, std::uint64_t arrival) {
  if (!is_valid_chat_id(chat.id)) return std::unexpected("E_ID");
  return CHAT_WRITES.change(chat.id, arrival, ChatWritesCell::Change::save,
                            [&](ChatWriteState& state) -> std::expected<void, std::string> {
                              // A new chat's take-back that arrived after this save, run before it, deletes
                              // the chat this record would be: one holding the question alone.
                              if (arrival < state.deleted && chat.messages.size() == 1 &&
                                  chat.messages.front().id == state.dropped)
                                return {};
                              // A stored chat's messages change only by its requests: the save gives it its
                              // fields, as a set would, and its messages, `updated` and side file stay.
                              if (auto stored = ChatWithPictures::read(chat_file(chat.id))) {
                                stored->chat.title = chat.title;
                                stored->chat.pinned = chat.pinned;
                                stored->chat.folder = chat.folder;
                                stored->chat.systemPrompt = chat.systemPrompt;
                                apply_fields(stored->chat, state.fields, &state, arrival);
                                return write_chat_file(state, *stored);
                              }
                              // A new chat. A side file without its chat is none of this one's: it goes
                              // first, so that no kill between the two steps leaves it beside the new chat.
                              std::error_code ec;
                              if (fs::symlink_status(side_file(chat.id), ec).type() == fs::file_type::regular)
                                if (auto removed = remove_side_file(chat.id); !removed) return removed;
                              ChatWithPictures record(chat);
                              apply_fields(record.chat, state.fields, &state, arrival);
                              return write_chat_file(state, record);
                            });
}

std::expected<void, std::string> delete_chat(std::string_view id, std::uint64_t arrival) {
  if (!is_valid_chat_id(id)) return std::unexpected("E_ID");
  return CHAT_WRITES.change(id, arrival, ChatWritesCell::Change::remove,
                            [&](ChatWriteState&) -> std::expected<void, std::string> {
                              // The chat first: a side file left without its chat goes at the next start.
                              if (auto removed = remove_store_entry(AT_FDCWD, chat_file(id).c_str()); !removed)
                                return removed;
                              return remove_side_file(id);
                            });
}

std::expected<void, std::string> delete_all_chats(std::uint64_t arrival) {
  return CHAT_WRITES.delete_all(arrival, remove_chat_files);
}

std::expected<void, std::string> set_chat_fields(std::string_view id, const ChatFields& fields,
                                                 std::uint64_t arrival) {
  if (!is_valid_chat_id(id)) return std::unexpected("E_ID");
  return CHAT_WRITES.amend(id, arrival, [&](ChatWriteState& state) -> std::expected<void, std::string> {
    auto held = ChatWithPictures::read(chat_file(id));
    if (!held) return std::unexpected("E_NOT_FOUND");
    // Each field takes the value of the latest command that set it: a set or save that arrived later wins.
    ChatFields newer;
    auto take = [&](std::size_t field, auto& into, const auto& value) {
      if (!value || arrival < state.applied || arrival < state.field_at[field]) return;
      into = value;
    };
    take(0, newer.title, fields.title);
    take(1, newer.pinned, fields.pinned);
    take(2, newer.folder, fields.folder);
    take(3, newer.systemPrompt, fields.systemPrompt);
    if (!newer.title && !newer.pinned && !newer.folder && !newer.systemPrompt) return {};
    apply_fields(held->chat, newer);
    if (auto written = write_chat_file(state, *held); !written) return written;
    set_field(state.fields.title, newer.title);
    set_field(state.fields.pinned, newer.pinned);
    set_field(state.fields.folder, newer.folder);
    set_field(state.fields.systemPrompt, newer.systemPrompt);
    if (newer.title) state.field_at[0] = arrival;
    if (newer.pinned) state.field_at[1] = arrival;
    if (newer.folder) state.field_at[2] = arrival;
    if (newer.systemPrompt) state.field_at[3] = arrival;
    return {};
  });
}

std::expected<void, std::string> keep_answer(std::string_view id, std::uint64_t arrival, KeptTurn kept) {
  if (!is_valid_chat_id(id)) return std::unexpected("E_ID");
  return CHAT_WRITES.amend(id, arrival, [&](ChatWriteState& state) -> std::expected<void, std::string> {
    // A side file never stands without its chat. One removed outside the application keeps nothing, and says
    // so: the answer is then the page's alone (a delete through the application forgot it, above).
    std::error_code ec;
    if (!fs::exists(chat_file(id), ec)) return std::unexpected("E_NOT_FOUND");
    return write_side_file(state, id, kept);
  });
}

std::expected<bool, std::string> settle_kept_answer(std::string_view id, std::uint64_t arrival, KeptTurn kept) {
  if (!is_valid_chat_id(id)) return std::unexpected("E_ID");
  bool settled = false;
  auto written = CHAT_WRITES.amend(id, arrival, [&](ChatWriteState& state) -> std::expected<void, std::string> {
    // The stored pictures go from the old file to the new one as they are: a picture chat is mostly them.
    auto held = ChatWithPictures::read(chat_file(id));
    if (!held) return {};
    kept.updated = next_stamp(state, id);
    fold_kept_turn(held->chat, kept);
    if (auto saved = write_chat_file(state, *held); !saved) return saved;
    settled = true;
    return remove_side_file(id);
  });
  if (!written) return std::unexpected(written.error());
  return settled;
}

std::expected<void, std::string> drop_kept_answer(std::string_view id, std::uint64_t arrival) {
  if (!is_valid_chat_id(id)) return std::unexpected("E_ID");
  return CHAT_WRITES.amend(id, arrival, [&](ChatWriteState&) { return remove_side_file(id); });
}

std::expected<void, std::string> drop_new_chat(std::string_view id, std::uint64_t arrival, std::string_view question) {
  if (!is_valid_chat_id(id)) return std::unexpected("E_ID");
  return CHAT_WRITES.amend(id, arrival, [&](ChatWriteState& state) -> std::expected<void, std::string> {
    auto chat = read_chat_file(chat_file(id));
    if (!chat || chat->messages.size() != 1 || chat->messages.front().id != question) return {};
    if (auto removed = remove_store_entry(AT_FDCWD, chat_file(id).c_str()); !removed) return removed;
    if (arrival > state.deleted) {
      state.deleted = arrival;
      state.dropped = question;
    }
    return remove_side_file(id);
  });
}

std::expected<void, std::string> keep_question_file(std::string_view id, std::uint64_t arrival, KeptTurn kept) {
  if (!is_valid_chat_id(id)) return std::unexpected("E_ID");
  return CHAT_WRITES.amend(id, arrival, [&](ChatWriteState& state) -> std::expected<void, std::string> {
    std::error_code ec;
    if (!fs::is_regular_file(chat_file(id), ec)) return std::unexpected("E_NOT_FOUND");
    fold_side_file(state, id, true);
    return write_side_file(state, id, kept);
  });
}

void fold_side_files(const std::vector<std::string>& ids, bool lone_questions) {
  for (const auto& id : ids) {
    if (!is_valid_chat_id(id)) continue;
    // Under the chat's lock: a save or delete has either removed the side file already or waits for this.
    CHAT_WRITES.locked(id, [&](ChatWriteState& state) { fold_side_file(state, id, lone_questions); });
  }
}

void fold_side_files_at_start() {
  std::vector<std::string> ids;
  (void)chat_files(chats_dir(), false, &ids);
  for (const auto& id : ids) {
    if (!is_valid_chat_id(id)) continue;
    CHAT_WRITES.locked(id, [&](ChatWriteState& state) {
      std::error_code ec;
      if (fs::symlink_status(chat_file(id), ec).type() == fs::file_type::not_found) (void)remove_side_file(id);
      else fold_side_file(state, id, true);
    });
  }
}

void finish_chat_writes() { CHAT_WRITES.finish(); }

#ifdef VELMOR_TEST_HOOKS
void set_chat_kill_after_for_tests(std::optional<std::size_t> steps) {
  std::lock_guard guard(KILL_LOCK);
  steps_before_kill = steps;
  steps_taken = 0;
  killed = false;
}

bool chat_killed_for_tests() {
  std::lock_guard guard(KILL_LOCK);
  return killed;
}
#endif

}  // namespace velmor

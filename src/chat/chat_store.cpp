#include "chat/chat_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "chat/posix_handles.hpp"
#include "base/folders.hpp"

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
  if (done) slot->applied = arrival;
  return done;
}

std::expected<void, std::string> ChatWritesCell::delete_all(std::uint64_t arrival, const FileWork& file_work) {
  std::unique_lock all(all_);
  all_deleted_ = std::max(all_deleted_, arrival);
  {
    std::lock_guard guard(slots_lock_);
    slots_.clear();
  }
  return file_work();
}

namespace {

fs::path chat_file(std::string_view id) { return chats_dir() / (std::string(id) + ".json"); }

// A chat's file "<id>.json" or the atomic writer's temporary "<id>.<n>.tmp" beside it.
bool is_chat_store_file_name(std::string_view name) {
  if (name.ends_with(".json")) return is_valid_chat_id(name.substr(0, name.size() - 5));
  if (!name.ends_with(".tmp")) return false;
  name.remove_suffix(4);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return false;
  for (char c : name.substr(dot + 1))
    if (c < '0' || c > '9') return false;
  return is_valid_chat_id(name.substr(0, dot));
}

// The chat files of the chats folder and the temporary files of their writes.
std::expected<void, std::string> remove_chat_files() {
  DirHandle handle = open_folder_nofollow(chats_dir());
  if (!handle.dir) return std::unexpected(system_error_text(errno));
  const int fd = ::dirfd(handle.dir);
  while (dirent* entry = ::readdir(handle.dir)) {
    std::string_view name = entry->d_name;
    if (!is_chat_store_file_name(name)) continue;
    struct stat st {};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // A folder named like a chat is reported, as a failed deletion; links and special files are not ours.
    if (S_ISDIR(st.st_mode)) return std::unexpected(system_error_text(EISDIR));
    if (!S_ISREG(st.st_mode)) continue;
    if (::unlinkat(fd, entry->d_name, 0) != 0) return std::unexpected(system_error_text(errno));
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
  return read_chat_file(chat_file(id));
}

std::string_view name_extension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

std::expected<void, std::string> save_chat(const Chat& chat, std::uint64_t arrival) {
  if (!is_valid_chat_id(chat.id)) return std::unexpected("E_ID");
  return CHAT_WRITES.change(chat.id, arrival, ChatWritesCell::Change::save,
                            [&] { return write_atomic(chat_file(chat.id), to_json_value(chat)); });
}

std::expected<void, std::string> delete_chat(std::string_view id, std::uint64_t arrival) {
  if (!is_valid_chat_id(id)) return std::unexpected("E_ID");
  return CHAT_WRITES.change(id, arrival, ChatWritesCell::Change::remove, [&]() -> std::expected<void, std::string> {
    fs::path path = chat_file(id);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      // Only a missing file is deleted already; any other failure is reported.
      if (errno == ENOENT) return {};
      return std::unexpected(system_error_text(errno));
    }
    // unlink, not fs::remove: a folder named like a chat file must fail, not vanish.
    if (::unlink(path.c_str()) != 0) return std::unexpected(system_error_text(errno));
    return {};
  });
}

std::expected<void, std::string> delete_all_chats(std::uint64_t arrival) {
  return CHAT_WRITES.delete_all(arrival, remove_chat_files);
}

}  // namespace velmor

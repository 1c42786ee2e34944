#include "chat/chat_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "chat/posix_handles.hpp"
#include "base/folders.hpp"

namespace velmor {

ChatWrites CHAT_WRITES;

namespace {

fs::path chat_file(std::string_view id) { return chats_dir() / (std::string(id) + ".json"); }

std::shared_ptr<ChatWriteSlot> slot_of(std::string_view id) {
  std::lock_guard guard(CHAT_WRITES.slots_lock);
  auto it = CHAT_WRITES.slots.find(id);
  if (it == CHAT_WRITES.slots.end()) it = CHAT_WRITES.slots.emplace(std::string(id), std::make_shared<ChatWriteSlot>()).first;
  return it->second;
}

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
  std::shared_lock all(CHAT_WRITES.all);
  auto slot = slot_of(chat.id);
  std::lock_guard guard(slot->lock);
  // A newer save or a delete of this chat has already been applied: this content is out of date.
  if (arrival < slot->applied || arrival < CHAT_WRITES.all_deleted) return {};
  auto written = write_atomic(chat_file(chat.id), to_json_value(chat));
  if (!written) return written;
  slot->applied = arrival;
  return {};
}

std::expected<void, std::string> delete_chat(std::string_view id, std::uint64_t arrival) {
  if (!is_valid_chat_id(id)) return std::unexpected("E_ID");
  std::shared_lock all(CHAT_WRITES.all);
  auto slot = slot_of(id);
  std::lock_guard guard(slot->lock);
  if (arrival < slot->applied) return {};
  fs::path path = chat_file(id);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    slot->applied = arrival;
    return {};
  }
  // unlink, not fs::remove: a folder named like a chat file must fail, not vanish.
  if (::unlink(path.c_str()) != 0) return std::unexpected(system_error_text(errno));
  slot->applied = arrival;
  return {};
}

std::expected<void, std::string> delete_all_chats(std::uint64_t arrival) {
  std::unique_lock all(CHAT_WRITES.all);
  CHAT_WRITES.all_deleted = std::max(CHAT_WRITES.all_deleted, arrival);
  {
    std::lock_guard guard(CHAT_WRITES.slots_lock);
    CHAT_WRITES.slots.clear();
  }
  // The folder is opened without following a link: a `chats` link leads to files this store never wrote.
  fs::path dir = chats_dir();
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_error_text(errno));
  DirHandle handle(::fdopendir(fd));
  if (!handle.dir) {
    int error_number = errno;
    ::close(fd);
    return std::unexpected(system_error_text(error_number));
  }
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

}  // namespace velmor

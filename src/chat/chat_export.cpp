#include "chat/chat_export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "chat/chat_pictures.hpp"
#include "chat/chat_store.hpp"
#include "chat/chat_text.hpp"
#include "base/folders.hpp"
#include "base/unique_fd.hpp"

namespace velmor {
namespace {

bool exported(const Message& m) {
  if (m.error) return false;
  return !is_blank(m.content) || !m.files.empty() || !m.images.empty();
}

}  // namespace

std::string render_chat_markdown(const Chat& chat, std::string_view user_label, std::string_view assistant_label) {
  std::string out = "# " + chat.title + "\n";
  for (const auto& m : chat.messages) {
    if (!exported(m)) continue;
    out += "\n## ";
    if (m.role == "user") {
      out += user_label;
      out += "\n\n";
      for (const auto& file : m.files) out += "[" + file.name + "]\n\n";
    } else {
      out += assistant_label;
      if (m.model && !m.model->empty()) out += " (" + *m.model + ")";
      out += "\n\n";
    }
    out += trim_unicode(m.content);
    out += "\n";
  }
  return out;
}

std::expected<void, std::string> export_chat(std::string_view id, const std::string& path,
                                             std::string_view user_label, std::string_view assistant_label) {
  // The words alone are written: a picture chat is read without its pictures.
  auto chat = read_chat(id, read_chat_file_without_pictures);
  if (!chat) return std::unexpected("E_NOT_FOUND");
  std::string text = render_chat_markdown(*chat, user_label, assistant_label);
  // A NUL would cut the path short and write some other file than the one named.
  if (path.find('\0') != std::string::npos) return std::unexpected(write_failure(EINVAL));
  // The user picks the target in a save dialog: a pipe there must not hold a task thread until a reader
  // comes (non-blocking open), and nothing but a regular file is written.
  struct stat st {};
  UniqueFd file(open_regular_file(path, st, O_WRONLY | O_CREAT | O_TRUNC));
  if (file.fd < 0) return std::unexpected(write_failure(errno));
  if (int error = write_fully(file.fd, text)) return std::unexpected(write_failure(error));
  if (file.close() != 0) return std::unexpected(write_failure(errno));
  return {};
}

}  // namespace velmor

// A stored chat's pictures stay in its file (data URLs in `images`). The page never carries them: `chat_get`
// answers each with its address, `velmor://app/pictures/<chat>/<message>/<n>` (n: its place in that message's
// `images`, from 0; the ids percent-encoded but for [A-Za-z0-9._~-]), which the shell serves from the file, and
// the native side puts them into the engine's request itself.
//
// A picture is read from its span in the chat file, found by one pass over the file that is kept per chat
// while the file (its device, inode, size and time) stays the same, so drawing a chat's pictures costs one
// read of the chat and one small read each. The side file of a request that has not settled is looked at first.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/chat_records.hpp"
#include "chat/request_body.hpp"

namespace velmor {

inline constexpr std::string_view PICTURE_URI_PREFIX = "velmor://app/pictures/";
inline constexpr std::string_view PICTURE_PATH_PREFIX = "/pictures/";

struct PictureAddress {
  std::string chat;
  std::string message;
  std::size_t index = 0;
};

std::string picture_address(std::string_view chat, std::string_view message, std::size_t index);

// A request path "/pictures/<chat>/<message>/<n>" (percent escapes decoded): nothing unless the chat id is one
// the store accepts, the message id is not empty and n is a plain decimal number.
std::optional<PictureAddress> parse_picture_path(std::string_view path);
// The same from a whole address (PICTURE_URI_PREFIX...).
std::optional<PictureAddress> parse_picture_address(std::string_view uri);

// The picture's data URL as stored: "E_NOT_FOUND" when the chat, the message or the picture is not there.
std::expected<std::string, std::string> stored_picture(const PictureAddress& address);

struct ServedPicture {
  std::string mime;
  std::string bytes;
};
// What the shell answers for a request path under PICTURE_PATH_PREFIX: the picture's bytes with its data URL's
// type. "E_NOT_FOUND" for an address that names no stored picture, "E_PICTURE" for one that is not a raster
// picture (the page draws pictures, never documents).
std::expected<ServedPicture, std::string> serve_picture(std::string_view path);

// A chat file read with its pictures left empty (each still counted), at the cost of its other bytes; for
// `read_chat`, whose answer `address_pictures` then completes. Nothing where the whole file would not read.
std::optional<Chat> read_chat_file_without_pictures(const std::filesystem::path& path);

// A chat file's text for readers that never look at its pictures (the list and search): with the pictures'
// strings left empty when their places in the file are known (read at the cost of its other bytes), else whole
// when small; a larger file has its pictures found first, once.
std::optional<std::string> read_chat_text_for_glance(const std::filesystem::path& path);

// A chat file read to be written again: its pictures stay in the file and stand in `chat` as placeholders (a
// chat made here holds its pictures itself). `write` replaces the file with `chat` as
// `write_atomic(path, to_json_value(chat))` would write it: the stored pictures copied from the file read by the
// kernel, any others (a question's own) written as they are held, none through the JSON library. The places of
// the pictures it wrote are kept for the file's next readers, which then need not read it whole. `read`: nothing
// where the file does not read as a chat.
class ChatWithPictures {
 public:
  static std::optional<ChatWithPictures> read(const std::filesystem::path& path);
  ChatWithPictures() = default;
  explicit ChatWithPictures(Chat made) : chat(std::move(made)) {}
  Chat chat;
  std::expected<void, std::string> write(const std::filesystem::path& path) const;

 private:
  struct Held;
  std::shared_ptr<const Held> held_;
};

// `chat_get`: every picture of the chat's messages becomes its address.
void address_pictures(Chat& chat);

// Messages that the page sends to be written into chat `chat`: an `images` entry that is not a data URL must
// be the address of a picture of that chat, and is replaced by the picture itself. "E_PICTURE" otherwise,
// with nothing changed that matters (the caller refuses the write).
std::expected<void, std::string> take_addressed_pictures(std::string_view chat, std::vector<Message>& messages);
std::expected<void, std::string> take_addressed_pictures(std::string_view chat, Message& message);

// What each of `messages` is sent with in a request in stored chat `id`: the pictures of the message of the
// same id in that chat (its file with the side file folded in), in their stored order, held from one read of
// the file; a message the chat does not hold, or holds without pictures, is sent with its own, where an address
// of a picture of the chat becomes that picture. The messages' own `images` are taken. A chat that cannot be
// read leaves each message its own; a stored picture that cannot be read, or an address that names none, is
// "E_PICTURE". `question`: the request's own question, kept beside the chat: its pictures are taken from it,
// and the side file, which holds nothing else of use here, is not read.
std::expected<std::vector<std::vector<SentPicture>>, std::string> sent_pictures(std::vector<Message>& messages,
                                                                                std::string_view id,
                                                                                const Message* question = nullptr);

#ifdef VELMOR_TEST_HOOKS
// How many times a chat file was read whole to find its pictures.
std::size_t picture_index_builds_for_tests();
#endif

}  // namespace velmor

// A chat request's body as it goes to the engine: its text in pieces, with the pictures' data URLs between them
// where they are held (a message's own, or the chat file's text read for the request), never copied into one
// string: the body of a picture chat is mostly pictures, and every question sends them all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor {

// A picture's data URL, kept alive by `owner`: held as `url`, or, when `fd` is open, the `length` bytes at
// `offset` of that file (a stored picture is read as the body goes out, never held whole). `verbatim`: it
// stands in JSON text as it is (valid UTF-8 without a quote, backslash or control character), so the body
// carries it without escaping; a picture in a file always does.
struct SentPicture {
  std::shared_ptr<const void> owner;
  std::string_view url;
  bool verbatim = false;
  int fd = -1;
  std::uint64_t offset = 0;
  std::size_t length = 0;

  std::size_t size() const { return fd >= 0 ? length : url.size(); }
  // The data URL; nothing when its file could not be read.
  std::optional<std::string> text() const;
};

// A picture held by itself.
SentPicture own_picture(std::string url);

struct RequestBody {
  RequestBody() = default;
  RequestBody(std::string text);  // NOLINT(google-explicit-constructor): a body without pictures
  // pictures[i] stands between texts[i] and texts[i + 1]; each picture is verbatim.
  std::vector<std::string> texts{std::string()};
  std::vector<SentPicture> pictures;
  std::size_t size() const;
  // Nothing when a picture's file could not be read.
  std::optional<std::string> whole() const;
};

// Reads a body from its start, piece after piece.
class BodyReader {
 public:
  explicit BodyReader(const RequestBody& body) : body_(body) {}
  // Copies the next bytes into `into`, at most `room`; 0 at the end, nothing when a picture's file could not
  // be read.
  std::optional<std::size_t> read(char* into, std::size_t room);

 private:
  std::size_t piece_size(std::size_t n) const;
  const RequestBody& body_;
  std::size_t piece_ = 0;
  std::size_t offset_ = 0;
};

}  // namespace velmor

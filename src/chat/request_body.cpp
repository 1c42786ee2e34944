/*
 * Holds a request body as alternating pieces (texts[0], pictures[0], texts[1] and so on) and
 * streams them out through BodyReader. The reader copies text and held URLs from memory and reads
 * file-backed pictures with read_at at their offset. whole() runs that reader once into a buffer
 * sized by size().
 */
#include "chat/request_body.hpp"

#include <algorithm>
#include <cstring>

#include "base/folders.hpp"
#include "base/json_placeholders.hpp"

namespace velmor {

SentPicture own_picture(std::string url) {
  // The string is moved into shared ownership first, so the view in url points into memory that
  // lives as long as the picture's owner does.
  auto held = std::make_shared<const std::string>(std::move(url));
  return SentPicture{held, *held, writes_as_is(*held)};
}

std::optional<std::string> SentPicture::text() const {
  if (fd < 0) return std::string(url);
  std::string out(length, '\0');
  if (!read_at(fd, out.data(), length, offset)) return std::nullopt;
  return out;
}

RequestBody::RequestBody(std::string text) : texts{std::move(text)} {}

std::size_t RequestBody::size() const {
  std::size_t total = 0;
  for (const auto& t : texts) total += t.size();
  for (const auto& p : pictures) total += p.size();
  return total;
}

std::optional<std::string> RequestBody::whole() const {
  std::string out(size(), '\0');
  BodyReader reader(*this);
  auto read = reader.read(out.data(), out.size());
  if (!read) return std::nullopt;
  out.resize(*read);
  return out;
}

std::size_t BodyReader::piece_size(std::size_t n) const {
  // Pieces interleave: with two texts and one picture, piece 0 is texts[0], piece 1 is pictures[0]
  // and piece 2 is texts[1].
  return n % 2 == 0 ? body_.texts[n / 2].size() : body_.pictures[n / 2].size();
}

std::optional<std::size_t> BodyReader::read(char* into, std::size_t room) {
  const std::size_t pieces = body_.texts.size() + body_.pictures.size();
  std::size_t done = 0;
  while (done < room && piece_ < pieces) {
    const std::size_t n = std::min(piece_size(piece_) - offset_, room - done);
    if (piece_ % 2 == 0) {
      std::memcpy(into + done, body_.texts[piece_ / 2].data() + offset_, n);
    } else if (const SentPicture& p = body_.pictures[piece_ / 2]; p.fd < 0) {
      std::memcpy(into + done, p.url.data() + offset_, n);
    } else if (!read_at(p.fd, into + done, n, p.offset + offset_)) {
      return std::nullopt;
    }
    done += n;
    offset_ += n;
    // An empty piece gives n of 0 and is stepped past here at once. The saved piece_ and offset_
    // let a later call resume in the middle of a piece.
    if (offset_ == piece_size(piece_)) {
      ++piece_;
      offset_ = 0;
    }
  }
  return done;
}

}  // namespace velmor

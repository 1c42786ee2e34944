#include "chat/picture_cuts.hpp"

#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "base/folders.hpp"

namespace velmor {
namespace {

constexpr std::size_t PIECE = std::size_t{1} << 20;
// Enough of a key to tell "images" and "messages" from longer ones.
constexpr std::size_t KEY_KEPT = 16;

bool blank(unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Eight bytes at a time, for the strings that make up most of a chat: a lane's high bit set where a byte is
// zero or below `n` (exact about whether there is any).
constexpr std::uint64_t ONES = 0x0101010101010101ULL;
constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;
std::uint64_t below(std::uint64_t word, unsigned char n) { return (word - ONES * n) & ~word & HIGHS; }
std::uint64_t holds(std::uint64_t word, unsigned char c) { return below(word ^ (ONES * c), 1); }

std::uint64_t word_at(std::string_view piece, std::size_t i) {
  std::uint64_t word;
  std::memcpy(&word, piece.data() + i, sizeof word);
  return word;
}

// Past the bytes from `i` on that neither end nor escape a string.
std::size_t skip_text(std::string_view piece, std::size_t i) {
  for (; i + 8 <= piece.size(); i += 8) {
    const std::uint64_t word = word_at(piece, i);
    if (holds(word, '"') | holds(word, '\\')) break;
  }
  return i;
}

// Past the bytes from `i` on that a picture holds as they are: ASCII but control characters, quotes and
// backslashes.
std::size_t skip_plain(std::string_view piece, std::size_t i) {
  for (; i + 8 <= piece.size(); i += 8) {
    const std::uint64_t word = word_at(piece, i);
    if (below(word, 0x20) | (word & HIGHS) | holds(word, '"') | holds(word, '\\')) break;
  }
  return i;
}

// Copies the text it is fed but the strings of the messages' pictures, keeping track of where it stands in the
// JSON text: whether in a string, and which containers are open under which keys. Whether the text is JSON is
// left to the reader of what it keeps, but for the pictures it leaves out, which it checks itself.
class PictureCutter {
 public:
  explicit PictureCutter(std::uint64_t cap) : cap_(cap) {}

  // `piece` begins at byte `from` of the file. False: the file is not one that can be cut.
  bool feed(std::string_view piece, std::uint64_t from) {
    std::size_t i = 0;
    while (i < piece.size()) {
      if (in_ == In::picture) {
        if (!picture(piece, from, i)) return false;
      } else if (in_ == In::text) {
        if (!text(piece, i)) return false;
      } else if (!between(piece, from, i)) {
        return false;
      }
    }
    return true;
  }

  bool finished() const { return in_ == In::between && open_.empty() && seen_root_; }

  TextWithoutPictures out;

 private:
  enum class In { between, text, picture };
  struct Open {
    bool array = false;
    std::string key;  // the key it is the value of, in an object
  };

  bool keep(std::string_view bytes) {
    if (out.text.size() + bytes.size() > cap_) return false;
    out.text.append(bytes);
    return true;
  }

  bool in_an_object() const { return !open_.empty() && !open_.back().array; }

  // The strings of {"messages": [{"images": [...]}]}.
  bool among_pictures() const {
    return open_.size() == 4 && !open_[0].array && open_[1].array && open_[1].key == "messages" && !open_[2].array &&
           open_[3].array && open_[3].key == "images";
  }

  bool between(std::string_view piece, std::uint64_t from, std::size_t& i) {
    const auto c = static_cast<unsigned char>(piece[i]);
    switch (c) {
      case '"':
        if (open_.empty()) return false;
        if (among_pictures()) {
          out.cuts.push_back(PictureCut{out.text.size() + 1, PictureSpan{from + i + 1, 0, false}});
          in_ = In::picture;
        } else {
          in_ = In::text;
          in_key_ = in_an_object() && expect_key_;
          key_.clear();
        }
        expect_key_ = false;
        break;
      case '{':
      case '[':
        if (open_.empty()) {
          if (seen_root_) return false;
          seen_root_ = true;
        }
        open_.push_back(Open{c == '[', in_an_object() ? last_key_ : std::string()});
        expect_key_ = c == '{';
        break;
      case '}':
      case ']':
        if (open_.empty() || open_.back().array != (c == ']')) return false;
        open_.pop_back();
        expect_key_ = false;
        break;
      case ',':
        expect_key_ = in_an_object();
        break;
      case ':':
        expect_key_ = false;
        break;
      default:
        // Nothing stands outside the root; a control character is no JSON's (a sparse file's zeros, say).
        if (!blank(c) && (open_.empty() || c < 0x20)) return false;
    }
    ++i;
    return keep(piece.substr(i - 1, 1));
  }

  // Inside a string that is kept: to its closing quote, past escaped characters.
  bool text(std::string_view piece, std::size_t& i) {
    std::size_t j = i;
    bool ended = false;
    while (j < piece.size()) {
      if (escape_) {
        escape_ = false;
        ++j;
        continue;
      }
      j = skip_text(piece, j);
      if (j == piece.size()) break;
      const char c = piece[j];
      if (c == '\\') escape_ = true;
      if (c == '"') {
        ended = true;
        break;
      }
      ++j;
    }
    if (in_key_ && key_.size() <= KEY_KEPT) key_.append(piece.substr(i, std::min(j - i, KEY_KEPT + 1 - key_.size())));
    const std::size_t end = ended ? j + 1 : j;
    if (!keep(piece.substr(i, end - i))) return false;
    i = end;
    if (ended) {
      in_ = In::between;
      if (in_key_) last_key_ = key_;
      in_key_ = false;
    }
    return true;
  }

  // Inside a picture's string: its bytes are left out. A data URL is printable ASCII with simple escapes, checked
  // here; one with a \u escape or a byte past ASCII is marked for the JSON reader to check.
  bool picture(std::string_view piece, std::uint64_t from, std::size_t& i) {
    PictureCut& cut = out.cuts.back();
    std::size_t j = i;
    for (; j < piece.size(); ++j) {
      if (!escape_ && (j = skip_plain(piece, j)) == piece.size()) break;
      const auto c = static_cast<unsigned char>(piece[j]);
      if (escape_) {
        if (c == 'u') cut.unchecked = true;
        else if (std::string_view("\"\\/bfnrt").find(static_cast<char>(c)) == std::string_view::npos) return false;
        escape_ = false;
      } else if (c == '\\') {
        escape_ = true;
        cut.span.escaped = true;
      } else if (c == '"') {
        break;
      } else if (c < 0x20) {
        return false;
      } else if (c >= 0x80) {
        cut.unchecked = true;
      }
    }
    i = j;
    if (j == piece.size()) return true;
    cut.span.length = from + j - cut.span.offset;
    if (cut.span.length > cap_) return false;
    in_ = In::between;
    ++i;
    return keep("\"");
  }

  std::uint64_t cap_;
  std::vector<Open> open_;
  In in_ = In::between;
  bool seen_root_ = false;
  bool escape_ = false;
  bool expect_key_ = false;
  bool in_key_ = false;
  std::string key_;       // the first bytes of the key being read
  std::string last_key_;  // the last key read
};

}  // namespace

std::optional<TextWithoutPictures> cut_pictures(int fd, std::uint64_t size, std::uint64_t cap) {
  PictureCutter cutter(cap);
  std::string piece(static_cast<std::size_t>(std::min<std::uint64_t>(size, PIECE)), '\0');
  for (std::uint64_t at = 0; at < size;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size - at, piece.size()));
    if (!read_at(fd, piece.data(), n, at)) return std::nullopt;
    if (!cutter.feed(std::string_view(piece.data(), n), at)) return std::nullopt;
    at += n;
  }
  if (!cutter.finished()) return std::nullopt;
  cutter.out.text.reserve(cutter.out.text.size() + simdjson::SIMDJSON_PADDING);
  return std::move(cutter.out);
}

}  // namespace velmor

// A chat file's text without its pictures, read in pieces: a chat of photographs is indexed in the memory its
// words take, whatever its pictures weigh.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmor {

// A picture's string in the file: its text between the quotes, and whether that holds escapes to undo.
struct PictureSpan {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool escaped = false;
};

// One picture left out of the text: `at` is where its emptied string's text would begin in it. `unchecked`: it
// holds a \u escape or bytes past ASCII, which the JSON reader must check.
struct PictureCut {
  std::uint64_t at = 0;
  PictureSpan span;
  bool unchecked = false;
};

struct TextWithoutPictures {
  std::string text;  // with room past its end for simdjson's padding
  std::vector<PictureCut> cuts;  // in the text's order
};

// Reads `size` bytes of `fd` from its start, leaving out the strings of every message's `images` (the root
// object's "messages" array, each message's "images" array). Nothing when the file is not JSON of the form that
// can be cut so (a picture with a control character, say, or text past `cap` bytes): its readers then take it
// whole. Stops at the first byte that no JSON text holds.
std::optional<TextWithoutPictures> cut_pictures(int fd, std::uint64_t size, std::uint64_t cap);

}  // namespace velmor

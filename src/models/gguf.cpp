// The GGUF header reader. Every length and count comes from an untrusted file (the hub, the models folder),
// so each one is bounded before it is used, positions are computed without overflow, and nested arrays are
// skipped with an explicit, capped stack instead of recursion.
#include "models/gguf.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/folders.hpp"
#include "base/json.hpp"
#include "base/unique_fd.hpp"

namespace velmor {
namespace {

constexpr std::uint32_t GGUF_MAGIC = 0x46554747;  // "GGUF" read little-endian
constexpr std::uint64_t I64_MAX = 0x7fffffffffffffffULL;
constexpr std::string_view CONTEXT_LENGTH_SUFFIX = ".context_length";

enum : std::uint32_t { T_U32 = 4, T_I32 = 5, T_STRING = 8, T_ARRAY = 9, T_U64 = 10, T_I64 = 11 };

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view s) {
  std::size_t i = 0, n = s.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) len = 3, lo = 0xA0;
    else if (c >= 0xE1 && c <= 0xEC) len = 3;
    else if (c == 0xED) len = 3, hi = 0x9F;
    else if (c >= 0xEE && c <= 0xEF) len = 3;
    else if (c == 0xF0) len = 4, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else if (c == 0xF4) len = 4, hi = 0x8F;
    else return false;
    if (n - i < len) return false;
    auto second = static_cast<unsigned char>(s[i + 1]);
    if (second < lo || second > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      auto next = static_cast<unsigned char>(s[i + k]);
      if (next < 0x80 || next > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

bool fixed_size(std::uint32_t type, std::uint64_t& size) {
  switch (type) {
    case 0: case 1: case 7: size = 1; return true;
    case 2: case 3: size = 2; return true;
    case 4: case 5: case 6: size = 4; return true;
    case 10: case 11: case 12: size = 8; return true;
    default: return false;
  }
}

// One 64 KiB buffer over either a file descriptor or bytes in memory.
struct Reader {
  int fd = -1;
  std::string_view memory;
  std::uint64_t memory_pos = 0;
  // A skip went beyond any position the source can reach: every later read fails.
  bool past_end = false;
  std::unique_ptr<char[]> buffer{new char[GGUF_BUFFER_SIZE]};
  std::size_t begin = 0, end = 0;
  GgufReadStats* stats = nullptr;

  bool fill() {
    begin = end = 0;
    if (past_end) return false;
    if (fd >= 0) {
      for (;;) {
        ssize_t n = ::read(fd, buffer.get(), GGUF_BUFFER_SIZE);
        if (n < 0 && errno == EINTR) continue;
        if (stats) {
          ++stats->reads;
          if (n > 0) stats->bytes_read += static_cast<std::uint64_t>(n);
        }
        if (n <= 0) return false;
        end = static_cast<std::size_t>(n);
        return true;
      }
    }
    if (memory_pos >= memory.size()) return false;
    std::size_t n = std::min<std::uint64_t>(GGUF_BUFFER_SIZE, memory.size() - memory_pos);
    std::memcpy(buffer.get(), memory.data() + memory_pos, n);
    memory_pos += n;
    end = n;
    return true;
  }

  bool read_exact(char* out, std::size_t n) {
    while (n > 0) {
      if (begin == end && !fill()) return false;
      std::size_t take = std::min(n, end - begin);
      std::memcpy(out, buffer.get() + begin, take);
      begin += take;
      out += take;
      n -= take;
    }
    return true;
  }

  bool read_u32(std::uint32_t& v) {
    unsigned char b[4];
    if (!read_exact(reinterpret_cast<char*>(b), 4)) return false;
    v = static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
        static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
    return true;
  }

  bool read_u64(std::uint64_t& v) {
    unsigned char b[8];
    if (!read_exact(reinterpret_cast<char*>(b), 8)) return false;
    v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | b[i];
    return true;
  }

  // Moves forward `n` bytes (n < 2^63). Going past the end is not a failure here; the next read fails.
  void skip(std::uint64_t n) {
    std::uint64_t buffered = end - begin;
    if (n <= buffered) {
      begin += static_cast<std::size_t>(n);
      return;
    }
    std::uint64_t rest = n - buffered;
    begin = end = 0;
    if (past_end) return;
    if (fd >= 0) {
      if (stats) ++stats->seeks;
      // The kernel refuses a position that overflows; that is beyond the end as well.
      if (rest > I64_MAX || ::lseek(fd, static_cast<off_t>(rest), SEEK_CUR) < 0) past_end = true;
    } else {
      std::uint64_t left = memory.size() - memory_pos;
      memory_pos = rest >= left ? memory.size() : memory_pos + rest;
    }
  }

  std::optional<std::string> read_string() {
    std::uint64_t length;
    if (!read_u64(length) || length > GGUF_MAX_STRING) return std::nullopt;
    std::string text(static_cast<std::size_t>(length), '\0');
    if (!read_exact(text.data(), text.size())) return std::nullopt;
    if (!valid_utf8(text)) text = lossy_utf8(text);
    return text;
  }

  // Passes over one value of `type`. Arrays of variable-size elements keep their progress on a stack whose
  // depth is capped, so a file of nested arrays cannot exhaust the thread's stack or memory.
  bool skip_value(std::uint32_t type) {
    struct Pending {
      std::uint32_t element;
      std::uint64_t remaining;
    };
    std::vector<Pending> pending;
    std::uint32_t current = type;
    for (;;) {
      std::uint64_t size;
      if (fixed_size(current, size)) {
        skip(size);
      } else if (current == T_STRING) {
        std::uint64_t length;
        if (!read_u64(length) || length > I64_MAX) return false;
        skip(length);
      } else if (current == T_ARRAY) {
        // Arrays open around this one: pending.size(); this one is one level deeper.
        if (pending.size() >= static_cast<std::size_t>(GGUF_MAX_ARRAY_DEPTH)) return false;
        std::uint32_t element;
        std::uint64_t count;
        if (!read_u32(element) || !read_u64(count) || count > I64_MAX) return false;
        std::uint64_t element_size;
        if (fixed_size(element, element_size)) {
          if (count > I64_MAX / element_size) return false;
          skip(count * element_size);
        } else if (count > 0) {
          pending.push_back({element, count});
        }
      } else {
        return false;
      }
      while (!pending.empty() && pending.back().remaining == 0) pending.pop_back();
      if (pending.empty()) return true;
      --pending.back().remaining;
      current = pending.back().element;
    }
  }
};

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::optional<GgufInfo> parse_header(Reader& reader) {
  std::uint32_t magic, version;
  std::uint64_t tensors, pair_count;
  if (!reader.read_u32(magic) || magic != GGUF_MAGIC) return std::nullopt;
  if (!reader.read_u32(version) || (version != 2 && version != 3)) return std::nullopt;
  if (!reader.read_u64(tensors) || !reader.read_u64(pair_count)) return std::nullopt;

  GgufInfo info;
  std::unordered_map<std::string, std::uint64_t> context_lengths;
  std::uint64_t pairs = std::min(pair_count, GGUF_MAX_PAIRS);
  for (std::uint64_t i = 0; i < pairs; ++i) {
    auto key = reader.read_string();
    std::uint32_t type;
    if (!key || !reader.read_u32(type)) return std::nullopt;
    if (type == T_STRING &&
        (*key == "general.architecture" || *key == "general.name" || *key == "general.size_label")) {
      auto value = reader.read_string();
      if (!value) return std::nullopt;
      std::string& slot = *key == "general.architecture" ? info.arch
                          : *key == "general.name"       ? info.name
                                                         : info.sizeLabel;
      slot = std::move(*value);
    } else if (type == T_STRING && *key == "general.type") {
      auto value = reader.read_string();
      if (!value) return std::nullopt;
      if (*value == "mmproj") info.projector = true;
    } else if ((type == T_U32 || type == T_I32 || type == T_U64 || type == T_I64) &&
               key->size() >= CONTEXT_LENGTH_SUFFIX.size() && ends_with(*key, CONTEXT_LENGTH_SUFFIX)) {
      std::uint64_t value;
      if (type == T_U32 || type == T_I32) {
        std::uint32_t narrow;
        if (!reader.read_u32(narrow)) return std::nullopt;
        value = narrow;
      } else if (!reader.read_u64(value)) {
        return std::nullopt;
      }
      context_lengths[context_length_prefix(*key)] = value;
    } else {
      if (key->starts_with("clip.")) info.projector = true;
      if (!reader.skip_value(type)) return std::nullopt;
    }
  }
  if (info.arch == "clip") info.projector = true;
  if (auto it = context_lengths.find(info.arch); it != context_lengths.end()) info.ctxTrain = it->second;
  return info;
}

}  // namespace

std::string context_length_prefix(std::string_view key) {
  while (ends_with(key, CONTEXT_LENGTH_SUFFIX)) key.remove_suffix(CONTEXT_LENGTH_SUFFIX.size());
  return std::string(key);
}

std::optional<GgufInfo> read_gguf_header(const std::string& path, GgufReadStats* stats) {
  if (path.empty()) return std::nullopt;
  // A FIFO or device named like a model must never stall the caller (the scan holds MODELS).
  struct stat st {};
  UniqueFd file(open_regular_file(path, st));
  if (file.fd < 0) return std::nullopt;
  Reader reader;
  reader.fd = file.fd;
  reader.stats = stats;
  return parse_header(reader);
}

std::optional<GgufInfo> read_gguf_header_bytes(std::string_view bytes) {
  Reader reader;
  reader.memory = bytes;
  return parse_header(reader);
}

}  // namespace velmor

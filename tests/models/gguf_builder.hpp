// Builds small GGUF headers with chosen keys for the model tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_support.hpp"

namespace velmor::testing {

inline std::string le32(std::uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (8 * i));
  return out;
}

inline std::string le64(std::uint64_t v) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(v >> (8 * i));
  return out;
}

// A GGUF string: 64-bit length and the bytes.
inline std::string gstr(std::string_view s) { return le64(s.size()) + std::string(s); }

enum GgufType : std::uint32_t {
  G_U8 = 0, G_I8 = 1, G_U16 = 2, G_I16 = 3, G_U32 = 4, G_I32 = 5, G_F32 = 6, G_BOOL = 7,
  G_STRING = 8, G_ARRAY = 9, G_U64 = 10, G_I64 = 11, G_F64 = 12,
};

struct GgufBuilder {
  std::uint32_t magic = 0x46554747;
  std::uint32_t version = 3;
  std::optional<std::uint64_t> declared_pairs;  // the pair count written; the real count when unset
  std::uint64_t pair_count = 0;
  std::string pairs;

  // A pair whose value bytes are given as they stand.
  GgufBuilder& raw(std::string_view key, std::uint32_t type, std::string_view value) {
    pairs += gstr(key) + le32(type) + std::string(value);
    ++pair_count;
    return *this;
  }
  GgufBuilder& str(std::string_view key, std::string_view value) { return raw(key, G_STRING, gstr(value)); }
  GgufBuilder& u32(std::string_view key, std::uint32_t v) { return raw(key, G_U32, le32(v)); }
  GgufBuilder& i32(std::string_view key, std::int32_t v) { return raw(key, G_I32, le32(static_cast<std::uint32_t>(v))); }
  GgufBuilder& u64(std::string_view key, std::uint64_t v) { return raw(key, G_U64, le64(v)); }
  GgufBuilder& boolean(std::string_view key, bool v) { return raw(key, G_BOOL, std::string(1, v ? 1 : 0)); }
  GgufBuilder& f32(std::string_view key, float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    return raw(key, G_F32, le32(bits));
  }
  // An array of strings (the shape of a tokenizer vocabulary).
  GgufBuilder& strings(std::string_view key, const std::vector<std::string>& items) {
    std::string value = le32(G_STRING) + le64(items.size());
    for (const auto& item : items) value += gstr(item);
    return raw(key, G_ARRAY, value);
  }

  std::string bytes() const {
    return le32(magic) + le32(version) + le64(0) + le64(declared_pairs.value_or(pair_count)) + pairs;
  }
  void write(const std::filesystem::path& path) const { write_text(path, bytes()); }
};

// A model header: architecture, name and the architecture's context length.
inline GgufBuilder model_header(std::string_view arch = "llama", std::string_view name = "",
                                std::uint32_t ctx = 4096) {
  GgufBuilder b;
  b.str("general.architecture", arch);
  if (!name.empty()) b.str("general.name", name);
  b.u32(std::string(arch) + ".context_length", ctx);
  return b;
}

inline GgufBuilder projector_header() {
  GgufBuilder b;
  b.str("general.architecture", "clip");
  b.str("general.type", "mmproj");
  return b;
}

}  // namespace velmor::testing

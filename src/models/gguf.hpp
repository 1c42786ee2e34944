// The GGUF header reader: architecture, name, size label, trained context length and the projector flag of
// a model file, read from its key-value metadata only (the tensor data is never touched).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmor {

struct GgufInfo {
  std::string arch;           // "general.architecture", empty when absent
  std::string name;           // "general.name"
  std::string sizeLabel;      // "general.size_label"
  std::uint64_t ctxTrain = 0; // "<arch>.context_length"
  bool projector = false;     // a vision projector rather than a model
};

// Limits of the reader; every one of them bounds work done on outside bytes.
inline constexpr std::uint64_t GGUF_MAX_PAIRS = 100000;         // pairs examined; the rest is never looked at
inline constexpr std::uint64_t GGUF_MAX_STRING = 65536;         // strings read into memory
inline constexpr std::size_t GGUF_BUFFER_SIZE = 65536;          // one read buffer
inline constexpr int GGUF_MAX_ARRAY_DEPTH = 64;                 // nested arrays (real files nest at most two)

// What one read cost; for measurements.
struct GgufReadStats {
  std::uint64_t bytes_read = 0;  // bytes taken from the file
  std::uint64_t reads = 0;       // read calls
  std::uint64_t seeks = 0;       // skips that left the buffer
};

// Nothing when the file is not a readable GGUF file of version 2 or 3 (or is not a regular file).
// Thread-safe; opens the file read-only and non-blocking, closes it before returning.
std::optional<GgufInfo> read_gguf_header(const std::string& path, GgufReadStats* stats = nullptr);

// The same rules over bytes in memory (the fuzz target and tests drive the parser through it).
std::optional<GgufInfo> read_gguf_header_bytes(std::string_view bytes);

// The key with every trailing ".context_length" removed.
std::string context_length_prefix(std::string_view key);

}  // namespace velmor

// Header reads of a GGUF model whose vocabulary holds 256,000 tokens, in a 40 MiB and a 4 GiB (sparse)
// file, and a scan of a models folder holding 500 models, cold (every header read and registered) and warm
// (nothing new). Counters: bytes read per header against the header's own size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/folders.hpp"
#include "models/gguf.hpp"
#include "models/local_models.hpp"
#include "support/test_support.hpp"

namespace velmor {
namespace {

namespace fs = std::filesystem;

// Copies the value's in-memory bytes, so the result is little-endian only on a little-endian host;
// le64 works the same way with 8 bytes.
std::string le32(std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string le64(std::uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }
// A length-prefixed string: an 8-byte length, then the bytes. For example, "llama" becomes 8 bytes
// holding 5, then 5 characters, 13 bytes in all.
std::string gstr(std::string_view s) { return le64(s.size()) + std::string(s); }

// A header shaped like a real model's: a few general keys, a 256,000-token vocabulary with its scores and
// types, then the architecture's context length after the arrays.
std::string big_header() {
  // The key/value pairs are concatenated here, and `count` tracks how many there are so the pair
  // count written at the end matches.
  std::string pairs;
  int count = 0;
  auto pair = [&](std::string_view key, std::uint32_t type, const std::string& value) {
    pairs += gstr(key) + le32(type) + value;
    ++count;
  };
  pair("general.architecture", 8, gstr("llama"));
  pair("general.name", 8, gstr("Bench Model"));
  pair("general.size_label", 8, gstr("8B"));
  constexpr std::uint64_t tokens = 256000;
  // The array value is the element type tag, the element count, and then every element.
  std::string vocab = le32(8) + le64(tokens);
  // Token texts run from "tok0" to "tok255999", each one 8 length bytes plus 4 to 9 characters, so
  // this array alone is a few MiB.
  for (std::uint64_t i = 0; i < tokens; ++i) vocab += gstr("tok" + std::to_string(i));
  pair("tokenizer.ggml.tokens", 9, vocab);
  // 256,000 four-byte zero entries, 1,024,000 bytes; the token-type array below has the same size.
  pair("tokenizer.ggml.scores", 9, le32(6) + le64(tokens) + std::string(tokens * 4, '\0'));
  pair("tokenizer.ggml.token_type", 9, le32(5) + le64(tokens) + std::string(tokens * 4, '\0'));
  // This key comes after all three arrays, so the reader has to walk past the whole vocabulary to
  // reach it; the benchmark checks for this value.
  pair("llama.context_length", 4, le32(131072));
  // The pair count comes from `count`, which is 7 here.
  return le32(0x46554747) + le32(3) + le64(291) + le64(static_cast<std::uint64_t>(count)) + pairs;
}

struct ModelFile {
  fs::path path;
  // The header's own byte length is the denominator of the read ratio.
  std::uint64_t header_size = 0;
};

ModelFile make_model(const fs::path& path, std::uint64_t total_size) {
  std::string header = big_header();
  testing::write_text(path, header);
  // Extending the file without writing leaves zero bytes, a hole where sparse files are supported.
  // The header, a few MiB, stays below both file sizes, so nothing is cut. The program aborts if
  // the size cannot be set.
  if (::truncate(path.c_str(), static_cast<off_t>(total_size)) != 0) std::abort();  // tensor data: a hole
  return {path, header.size()};
}

// Flushes the file's dirty pages, then asks the kernel to drop its cached pages. A path that
// cannot be opened is left as it is.
void drop_from_cache(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

void header_read(benchmark::State& state, std::uint64_t file_size, bool cold) {
  testing::TempHome home;
  ModelFile model = make_model(home.root / "model.gguf", file_size);
  GgufReadStats stats;
  std::uint64_t calls = 0;
  // In the cold cases, timing pauses while the cache is dropped, so only the header read is
  // measured.
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      drop_from_cache(model.path);
      state.ResumeTiming();
    }
    // `stats` accumulates over every iteration and is divided by `calls` below.
    auto info = read_gguf_header(model.path.string(), &stats);
    if (!info || info->ctxTrain != 131072) state.SkipWithError("header not read");
    benchmark::DoNotOptimize(info);
    ++calls;
  }
  state.counters["header_bytes"] = static_cast<double>(model.header_size);
  state.counters["bytes_read_per_header"] = static_cast<double>(stats.bytes_read) / static_cast<double>(calls);
  // For example, 12 MiB read for a 6 MiB header gives 2.0; 1.0 means exactly the header's bytes
  // were read.
  state.counters["read_ratio"] =
      static_cast<double>(stats.bytes_read) / static_cast<double>(calls) / static_cast<double>(model.header_size);
  state.counters["seeks_per_header"] = static_cast<double>(stats.seeks) / static_cast<double>(calls);
}

constexpr std::uint64_t MIB = 1ULL << 20;
BENCHMARK_CAPTURE(header_read, file_40MiB_warm, 40 * MIB, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(header_read, file_4GiB_warm, 4096 * MIB, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(header_read, file_40MiB_cold, 40 * MIB, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(header_read, file_4GiB_cold, 4096 * MIB, true)->Unit(benchmark::kMillisecond);

// 500 small models in 50 folders of a models folder.
fs::path make_models_folder(const fs::path& root) {
  // File i goes in folder "family" + i/10, so the 500 files land ten per folder in family0 to
  // family49.
  for (int i = 0; i < 500; ++i) {
    // Two pairs, matching the pair count of 2 written below.
    std::string pairs = gstr("general.architecture") + le32(8) + gstr("llama") + gstr("llama.context_length") +
                        le32(4) + le32(4096);
    std::string header = le32(0x46554747) + le32(3) + le64(0) + le64(2) + pairs;
    testing::write_text(root / ("family" + std::to_string(i / 10)) / ("model-" + std::to_string(i) + ".gguf"),
                        header);
  }
  return root;
}

void scan_cold(benchmark::State& state) {
  testing::TempHome home;
  fs::path root = make_models_folder(home.root / "models");
  for (auto _ : state) {
    // Before each timed scan, models.json is removed and every file and folder under the root is
    // dropped from the cache, so each scan starts with nothing known.
    state.PauseTiming();
    fs::remove(home.data() / "models.json");
    for (const auto& entry : fs::recursive_directory_iterator(root)) drop_from_cache(entry.path());
    state.ResumeTiming();
    auto list = installed_models(root.string());
    // The error is reported if any of the 500 files was not found.
    if (list.size() != 500) state.SkipWithError("scan did not find every model");
  }
}
BENCHMARK(scan_cold)->Unit(benchmark::kMillisecond);

void scan_warm(benchmark::State& state) {
  testing::TempHome home;
  fs::path root = make_models_folder(home.root / "models");
  (void)installed_models(root.string());
  for (auto _ : state) {
    auto list = installed_models(root.string());
    if (list.size() != 500) state.SkipWithError("scan lost models");
  }
}
BENCHMARK(scan_warm)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmor

BENCHMARK_MAIN();

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "gguf_builder.hpp"
#include "models/gguf.hpp"

namespace velmor {
namespace {

using namespace testing;

constexpr std::uint64_t TWO_63 = 1ULL << 63;

std::optional<GgufInfo> parse(const GgufBuilder& b) { return read_gguf_header_bytes(b.bytes()); }

TEST(GgufHeader, ReadsTheFourFieldsFromAFile) {
  TempHome home;
  fs::path file = home.root / "m.gguf";
  GgufBuilder b;
  b.str("general.architecture", "qwen3")
      .strings("tokenizer.ggml.tokens", {"a", "bb", "ccc"})
      .str("general.name", "Qwen3 4B")
      .str("general.size_label", "4B")
      .u32("qwen3.context_length", 40960)
      .u32("llama.context_length", 2048);
  b.write(file);
  auto info = read_gguf_header(file.string());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->arch, "qwen3");
  EXPECT_EQ(info->name, "Qwen3 4B");
  EXPECT_EQ(info->sizeLabel, "4B");
  EXPECT_EQ(info->ctxTrain, 40960u);
  EXPECT_FALSE(info->projector);
}

TEST(GgufHeader, PreambleRules) {
  struct Case {
    const char* what;
    std::uint32_t magic, version;
    bool read;
  } cases[] = {
      {"version 2", 0x46554747, 2, true},     {"version 3", 0x46554747, 3, true},
      {"version 0", 0x46554747, 0, false},    {"version 1", 0x46554747, 1, false},
      {"version 4", 0x46554747, 4, false},    {"version max", 0x46554747, 0xFFFFFFFF, false},
      {"wrong magic", 0x47475546, 3, false},  {"zero magic", 0, 3, false},
  };
  for (const auto& c : cases) {
    GgufBuilder b = model_header();
    b.magic = c.magic;
    b.version = c.version;
    EXPECT_EQ(parse(b).has_value(), c.read) << c.what;
  }
}

TEST(GgufHeader, PairRules) {
  struct Case {
    const char* what;
    GgufBuilder header;
    std::string arch, name, size_label;
    std::uint64_t ctx;
    bool projector;
  };
  auto with = [](auto fill) {
    GgufBuilder b;
    fill(b);
    return b;
  };
  Case cases[] = {
      {"no pairs", GgufBuilder{}, "", "", "", 0, false},
      {"later name wins", with([](auto& b) { b.str("general.name", "a").str("general.name", "b"); }), "", "b", "",
       0, false},
      {"name of type u32 is skipped", with([](auto& b) { b.u32("general.name", 7); }), "", "", "", 0, false},
      {"architecture as u32 is skipped", with([](auto& b) { b.u32("general.architecture", 7); }), "", "", "", 0,
       false},
      {"u64 context length", with([](auto& b) { b.str("general.architecture", "llama").u64("llama.context_length", 1ULL << 40); }),
       "llama", "", "", 1ULL << 40, false},
      {"i64 context length", with([](auto& b) { b.str("general.architecture", "llama").raw("llama.context_length", G_I64, le64(77)); }),
       "llama", "", "", 77, false},
      {"float context length is skipped", with([](auto& b) { b.str("general.architecture", "llama").f32("llama.context_length", 4096.f); }),
       "llama", "", "", 0, false},
      {"u16 context length is skipped", with([](auto& b) { b.str("general.architecture", "llama").raw("llama.context_length", G_U16, "\x10\x00"); }),
       "llama", "", "", 0, false},
      {"i32 -1 reads as its bit pattern", with([](auto& b) { b.str("general.architecture", "llama").i32("llama.context_length", -1); }),
       "llama", "", "", 4294967295u, false},
      {"context length before the architecture", with([](auto& b) { b.u32("gemma.context_length", 8192).str("general.architecture", "gemma"); }),
       "gemma", "", "", 8192, false},
      {"other architecture's length is not used", with([](auto& b) { b.str("general.architecture", "llama").u32("qwen.context_length", 9); }),
       "llama", "", "", 0, false},
      {"architecture match is case-sensitive", with([](auto& b) { b.str("general.architecture", "llama").u32("Llama.context_length", 9); }),
       "llama", "", "", 0, false},
      {"repeated suffix is stripped", with([](auto& b) { b.str("general.architecture", "llama").u32("llama.context_length.context_length", 5); }),
       "llama", "", "", 5, false},
      {"bare suffix without architecture", with([](auto& b) { b.u32(".context_length", 321); }), "", "", "", 321, false},
      {"later length of a prefix wins", with([](auto& b) { b.str("general.architecture", "a").u32("a.context_length", 1).u32("a.context_length", 2); }),
       "a", "", "", 2, false},
      {"clip architecture", with([](auto& b) { b.str("general.architecture", "clip"); }), "clip", "", "", 0, true},
      {"CLIP is not clip", with([](auto& b) { b.str("general.architecture", "CLIP"); }), "CLIP", "", "", 0, false},
      {"general.type mmproj", with([](auto& b) { b.str("general.type", "mmproj"); }), "", "", "", 0, true},
      {"general.type MMPROJ", with([](auto& b) { b.str("general.type", "MMPROJ"); }), "", "", "", 0, false},
      {"general.type of type u32", with([](auto& b) { b.u32("general.type", 1); }), "", "", "", 0, false},
      {"clip. boolean key", with([](auto& b) { b.boolean("clip.has_vision_encoder", true); }), "", "", "", 0, true},
      {"clip. string key", with([](auto& b) { b.str("clip.projector_type", "mlp"); }), "", "", "", 0, true},
      {"clip. context length alone", with([](auto& b) { b.u32("clip.vision.context_length", 7); }), "", "", "", 0, false},
      {"clip. context length of type u8", with([](auto& b) { b.raw("clip.vision.context_length", G_U8, "\x01"); }), "", "", "", 0, true},
      {"invalid UTF-8 key never matches", with([](auto& b) { b.str("general.nam\xff", "x").str("general.architecture\xc0", "y"); }),
       "", "", "", 0, false},
      {"invalid UTF-8 value is repaired", with([](auto& b) { b.str("general.name", "a\xffz"); }), "", "a\xef\xbf\xbdz", "",
       0, false},
      {"skipped values of every type", with([](auto& b) {
         b.raw("a", G_U8, "x").raw("b", G_I8, "x").raw("c", G_U16, "xx").raw("d", G_I16, "xx").raw("e", G_F32, "xxxx")
             .raw("f", G_F64, "12345678").raw("g", G_I64, le64(1)).str("h", "text").str("general.size_label", "7B");
       }), "", "", "7B", 0, false},
      {"arrays are skipped", with([](auto& b) {
         b.strings("tokens", {"x", "yy"})
             .raw("nested", G_ARRAY, le32(G_ARRAY) + le64(2) + le32(G_U32) + le64(1) + le32(5) + le32(G_STRING) + le64(1) + gstr("s"))
             .raw("empty unknown", G_ARRAY, le32(13) + le64(0))
             .raw("floats", G_ARRAY, le32(G_F32) + le64(3) + std::string(12, '\0'))
             .str("general.name", "after");
       }), "", "after", "", 0, false},
  };
  for (auto& c : cases) {
    auto info = parse(c.header);
    ASSERT_TRUE(info) << c.what;
    EXPECT_EQ(info->arch, c.arch) << c.what;
    EXPECT_EQ(info->name, c.name) << c.what;
    EXPECT_EQ(info->sizeLabel, c.size_label) << c.what;
    EXPECT_EQ(info->ctxTrain, c.ctx) << c.what;
    EXPECT_EQ(info->projector, c.projector) << c.what;
  }
}

TEST(GgufHeader, HostileLengthsAndTypes) {
  struct Case {
    const char* what;
    std::string pair;  // one raw pair placed after a valid architecture pair
    bool read;
  } cases[] = {
      {"key of 65536 bytes", gstr(std::string(65536, 'k')) + le32(G_U8) + "x", true},
      {"key of 65537 bytes", gstr(std::string(65537, 'k')) + le32(G_U8) + "x", false},
      {"name of 65536 bytes", gstr("general.name") + le32(G_STRING) + gstr(std::string(65536, 'n')), true},
      {"name of 65537 bytes", gstr("general.name") + le32(G_STRING) + gstr(std::string(65537, 'n')), false},
      {"general.type of 65537 bytes", gstr("general.type") + le32(G_STRING) + gstr(std::string(65537, 'n')), false},
      {"skipped string of 3 MB", gstr("blob") + le32(G_STRING) + gstr(std::string(3 << 20, 'b')), true},
      {"key length 2^64-1", le64(~0ULL), false},
      {"unknown type 13", gstr("x") + le32(13), false},
      {"unknown type max", gstr("x") + le32(0xFFFFFFFF), false},
      {"skipped string length 2^63", gstr("x") + le32(G_STRING) + le64(TWO_63), false},
      {"array count 2^63", gstr("x") + le32(G_ARRAY) + le32(G_U8) + le64(TWO_63), false},
      {"array of u64 overflowing", gstr("x") + le32(G_ARRAY) + le32(G_U64) + le64(1ULL << 62), false},
      {"array of unknown type, one element", gstr("x") + le32(G_ARRAY) + le32(13) + le64(1), false},
      {"array of strings with a huge count", gstr("x") + le32(G_ARRAY) + le32(G_STRING) + le64(TWO_63 - 1) + gstr("a"), false},
      {"key cut short", le64(10) + "abc", false},
      {"type cut short", gstr("x") + "\x01\x00", false},
      {"read value cut short", gstr("general.name") + le32(G_STRING) + le64(100) + "abc", false},
      {"context length cut short", gstr("llama.context_length") + le32(G_U32) + "\x01\x00", false},
  };
  for (const auto& c : cases) {
    GgufBuilder b;
    b.str("general.architecture", "llama");
    b.pairs += c.pair;
    b.pair_count++;
    EXPECT_EQ(parse(b).has_value(), c.read) << c.what;
  }
}

TEST(GgufHeader, ASkipPastTheEndOfTheLastPairIsNoFailure) {
  // The skip lands beyond the end, but no further read is needed.
  for (std::uint64_t length : {std::uint64_t{1000}, TWO_63 - 1}) {
    GgufBuilder b;
    b.str("general.architecture", "llama").raw("blob", G_STRING, le64(length) + "abc");
    auto info = parse(b);
    ASSERT_TRUE(info) << length;
    EXPECT_EQ(info->arch, "llama");
    // A further pair cannot be read.
    b.str("general.name", "x");
    EXPECT_FALSE(parse(b)) << length;
  }
  TempHome home;
  fs::path file = home.root / "far.gguf";
  GgufBuilder b;
  b.str("general.architecture", "llama").raw("blob", G_STRING, le64(TWO_63 - 1));
  b.write(file);
  EXPECT_TRUE(read_gguf_header(file.string()));
  b.str("general.name", "x");
  b.write(file);
  EXPECT_FALSE(read_gguf_header(file.string()));
}

TEST(GgufHeader, NestedArraysAreCapped) {
  auto nested = [](int depth) {
    std::string value;
    for (int i = 1; i < depth; ++i) value += le32(G_ARRAY) + le64(1);
    value += le32(G_U8) + le64(1) + "x";
    GgufBuilder b;
    b.raw("deep", G_ARRAY, value).str("general.name", "after");
    return b;
  };
  auto shallow = parse(nested(3));
  ASSERT_TRUE(shallow);
  EXPECT_EQ(shallow->name, "after");
  EXPECT_TRUE(parse(nested(GGUF_MAX_ARRAY_DEPTH)));
  EXPECT_FALSE(parse(nested(GGUF_MAX_ARRAY_DEPTH + 1)));
  EXPECT_FALSE(parse(nested(200000)));  // would overflow a recursive skip's stack
}

TEST(GgufHeader, PairCountLimits) {
  GgufBuilder ten;
  for (int i = 0; i < 10; ++i) ten.u32("k" + std::to_string(i), 1);
  ten.declared_pairs = 5000000;
  EXPECT_FALSE(parse(ten));
  ten.declared_pairs = ~0ULL;
  EXPECT_FALSE(parse(ten));

  GgufBuilder capped;
  for (std::uint64_t i = 0; i < GGUF_MAX_PAIRS; ++i) capped.raw("k", G_U8, "x");
  capped.str("general.architecture", "unseen");
  capped.pairs += "garbage";
  capped.declared_pairs = GGUF_MAX_PAIRS + 5;
  auto info = parse(capped);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->arch, "");
}

TEST(GgufHeader, EveryTruncationOfTheFixedPartFails) {
  GgufBuilder b;
  b.str("general.architecture", "llama").u32("llama.context_length", 4096).str("general.name", "N");
  std::string full = b.bytes();
  ASSERT_TRUE(read_gguf_header_bytes(full));
  for (std::size_t cut = 0; cut < full.size(); ++cut)
    EXPECT_FALSE(read_gguf_header_bytes(std::string_view(full).substr(0, cut))) << cut;
  // A cut inside the last value, when that value is only skipped, still answers.
  GgufBuilder skipped_last;
  skipped_last.str("general.architecture", "llama").str("notes", "0123456789");
  std::string bytes = skipped_last.bytes();
  for (std::size_t drop = 1; drop <= 10; ++drop)
    EXPECT_TRUE(read_gguf_header_bytes(std::string_view(bytes).substr(0, bytes.size() - drop))) << drop;
}

TEST(GgufHeader, OnlyRegularFilesAreRead) {
  TempHome home;
  fs::path empty = home.root / "empty.gguf", folder = home.root / "folder.gguf", fifo = home.root / "fifo.gguf";
  write_text(empty, "");
  fs::create_directories(folder);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(read_gguf_header(empty.string()));
  EXPECT_FALSE(read_gguf_header(folder.string()));
  EXPECT_FALSE(read_gguf_header(fifo.string()));  // returns at once instead of waiting for a writer
  EXPECT_FALSE(read_gguf_header("/dev/zero"));
  EXPECT_FALSE(read_gguf_header((home.root / "missing.gguf").string()));
  EXPECT_FALSE(read_gguf_header(""));
}

TEST(GgufHeader, ReadsOnlyTheHeaderOfALargeFile) {
  TempHome home;
  fs::path file = home.root / "big.gguf";
  GgufBuilder b;
  b.str("general.architecture", "llama")
      .raw("tensor-like", G_ARRAY, le32(G_F32) + le64(64 << 20))  // 256 MiB of floats, sparse on disk
      .str("general.name", "Big");
  std::string head = b.bytes();
  // The name pair sits after the array's data.
  std::string before = head.substr(0, head.size() - (gstr("general.name").size() + 4 + gstr("Big").size()));
  std::string after = head.substr(before.size());
  {
    write_text(file, before);
    int fd = ::open(file.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, after.data(), after.size(), static_cast<off_t>(before.size() + (256ULL << 20))),
              static_cast<ssize_t>(after.size()));
    ::close(fd);
  }
  GgufReadStats stats;
  auto info = read_gguf_header(file.string(), &stats);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "Big");
  EXPECT_LE(stats.bytes_read, 2 * GGUF_BUFFER_SIZE);
  EXPECT_EQ(stats.seeks, 1u);
}

TEST(GgufHeader, ContextLengthPrefix) {
  EXPECT_EQ(context_length_prefix("llama.context_length"), "llama");
  EXPECT_EQ(context_length_prefix("a.context_length.context_length"), "a");
  EXPECT_EQ(context_length_prefix(".context_length"), "");
  EXPECT_EQ(context_length_prefix("context_length"), "context_length");
}

}  // namespace
}  // namespace velmor

// Build step: compresses a folder's files with Brotli into one blob and writes a source file holding the
// sorted table of paths, sizes and offsets into that blob (pulled in with `.incbin`, so the compiler never
// parses megabytes of array literals).
//
//   embed_assets <out.cpp> <out.bin> <function name> <root folder> [relative file ...]
//
// Without a file list every regular file under the root is embedded. A file that Brotli does not make
// smaller (images, woff2 fonts) is stored as it is.
#include <brotli/encode.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string path;  // "/relative/path"
  std::size_t offset = 0;
  std::size_t stored = 0;
  std::size_t size = 0;
  bool brotli = false;
};

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool is_text(const std::string& path) {
  for (const char* ext : {".html", ".js", ".mjs", ".css", ".json", ".svg", ".txt", ".map", ".xml"})
    if (path.ends_with(ext)) return true;
  return false;
}

std::string compress(const std::string& bytes, bool text) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC,
                             bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw std::runtime_error("brotli failed");
  out.resize(size);
  return out;
}

// A C++ string literal with every byte outside plain printable ASCII written as an octal escape.
std::string literal(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\' || c == '?' || c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

// The path inside an assembler string: only the quote and the backslash need escaping.
std::string asm_path(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::uint64_t fnv1a(const std::string& bytes) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: embed_assets <out.cpp> <out.bin> <function> <root> [files...]\n");
    return 2;
  }
  try {
    const fs::path out_cpp = argv[1], out_bin = fs::absolute(argv[2]);
    const std::string function = argv[3];
    const fs::path root = argv[4];

    std::vector<fs::path> files;
    if (argc > 5) {
      for (int i = 5; i < argc; ++i) files.push_back(root / argv[i]);
    } else {
      for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) files.push_back(e.path());
    }

    std::vector<Entry> entries;
    std::string blob;
    for (const fs::path& file : files) {
      Entry entry;
      entry.path = (fs::path("/") / file.lexically_relative(root)).generic_string();
      std::string bytes = read_all(file);
      std::string packed = compress(bytes, is_text(entry.path));
      entry.brotli = packed.size() < bytes.size();
      const std::string& stored = entry.brotli ? packed : bytes;
      entry.offset = blob.size();
      entry.stored = stored.size();
      entry.size = bytes.size();
      blob += stored;
      entries.push_back(entry);
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });

    std::ofstream bin(out_bin, std::ios::binary | std::ios::trunc);
    bin << blob;
    if (!bin.flush()) throw std::runtime_error("cannot write " + out_bin.string());

    const std::string symbol = "velmor_blob_" + function;
    std::ostringstream cpp;
    cpp << "// Generated from " << root.generic_string() << " by embed_assets; do not edit.\n"
        << "// " << entries.size() << " files, " << blob.size() << " bytes stored, fnv1a " << std::hex << fnv1a(blob)
        << std::dec << "\n"
        << "#include \"shell/assets.hpp\"\n\n"
        << "__asm__(\".section .rodata\\n\"\n"
        << "        \".balign 16\\n\"\n"
        << "        \".global " << symbol << "\\n\"\n"
        << "        \".hidden " << symbol << "\\n\"\n"
        << "        \"" << symbol << ":\\n\"\n"
        << "        \".incbin \\\"" << asm_path(out_bin.string()) << "\\\"\\n\"\n"
        << "        \".byte 0\\n\"\n"
        << "        \".previous\\n\");\n\n"
        << "extern \"C\" const unsigned char " << symbol << "[];\n\n"
        << "namespace velmor {\n"
        << "namespace {\n";
    if (entries.empty()) {
      cpp << "}  // namespace\n\nAssetTable " << function << "() { return {}; }\n\n}  // namespace velmor\n";
    } else {
      cpp << "const AssetFile FILES[] = {\n";
      for (const Entry& e : entries)
        cpp << "    {" << literal(e.path) << ", " << symbol << " + " << e.offset << ", " << e.stored << ", " << e.size
            << ", " << (e.brotli ? "true" : "false") << "},\n";
      cpp << "};\n}  // namespace\n\nAssetTable " << function << "() { return FILES; }\n\n}  // namespace velmor\n";
    }
    std::ofstream out(out_cpp, std::ios::trunc);
    out << cpp.str();
    if (!out.flush()) throw std::runtime_error("cannot write " + out_cpp.string());
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "embed_assets: %s\n", ex.what());
    return 1;
  }
  return 0;
}

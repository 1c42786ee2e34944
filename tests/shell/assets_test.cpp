/*
 * Checks how the shell turns request paths into bundled files and responses. Tests build small
 * tables of AssetFile records with Table, storing text brotli-compressed and binary data as is,
 * then check resolve_asset's path rules, serve_asset's bodies, types and policy header, and
 * mime_type_for. asset_bytes expands a stored file and must refuse damaged data. The embedded
 * tables are checked for order, whole contents, bundled licence texts and font formats, and a
 * table loaded from a folder on disk is served the same way.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/assets.hpp"
#include "shell/hosting.hpp"
#include "support/test_support.hpp"

namespace velmor {
namespace {

// A small table built the way the generator builds it: paths sorted, text compressed.
struct Table {
  // Each path and body gets its own heap string, so the pointers AssetFile holds into them stay
  // valid while the vector grows.
  std::vector<std::unique_ptr<std::string>> storage;
  std::vector<AssetFile> files;

  void add(std::string path, const std::string& bytes, bool compress) {
    std::string stored = bytes;
    if (compress) {
      // The buffer starts at brotli's worst-case size plus a margin; size goes in as its capacity
      // and comes back as the compressed length.
      stored.assign(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
      std::size_t size = stored.size();
      EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, bytes.size(),
                                        reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                                        reinterpret_cast<uint8_t*>(stored.data())));
      stored.resize(size);
    }
    storage.push_back(std::make_unique<std::string>(std::move(path)));
    storage.push_back(std::make_unique<std::string>(std::move(stored)));
    const std::string& p = *storage[storage.size() - 2];
    const std::string& s = *storage.back();
    // The record keeps the stored length and the original length apart, and the flag tells
    // asset_bytes whether to expand the bytes.
    files.push_back(AssetFile{p, reinterpret_cast<const unsigned char*>(s.data()), s.size(), bytes.size(), compress});
    // Re-sorting after every add keeps the table ordered by path, the order EmbeddedTablesAreWhole
    // checks in the embedded tables.
    std::sort(files.begin(), files.end(), [](const AssetFile& a, const AssetFile& b) { return a.path < b.path; });
  }
};

Table sample() {
  Table t;
  t.add("/index.html", "<!doctype html><p>home</p>", true);
  t.add("/assets/app.js", "console.log('app')", true);
  t.add("/assets/font.woff2", std::string("wOF2\0\1", 6), false);
  t.add("/about.html", "<p>about</p>", true);
  t.add("/docs/index.html", "<p>docs</p>", true);
  // The space in this path lets a request case check that %20 is decoded.
  t.add("/a b.css", "p{}", true);
  return t;
}

TEST(Assets, RequestPathsFindTheirFile) {
  Table t = sample();
  struct Case {
    const char* request;
    const char* file;
  } cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/assets/app.js", "/assets/app.js"},
      {"/assets/app.js?v=1#top", "/assets/app.js"},
      {"/assets/app.js#x?y", "/assets/app.js"},
      {"/about", "/about.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/a%20b.css", "/a b.css"},
      {"/settings", "/index.html"},
      {"/assets/missing.js", "/index.html"},
      {"/../etc/passwd", "/index.html"},
      {"/%2e%2e/etc/passwd", "/index.html"},
      {"/assets/app.JS", "/index.html"},
      {"//assets/app.js", "/assets/app.js"},
      {"/%zz", "/index.html"},
  };
  // Expected rules: empty and / give /index.html; query and fragment are cut, so ?y after # goes
  // too; an extensionless path tries .html, then the folder's index.html; escapes are decoded and
  // doubled leading slashes collapse; anything unknown, climbing upward, differing in case or
  // holding a bad escape falls back to /index.html.
  for (const auto& c : cases) {
    const AssetFile* file = resolve_asset(t.files, c.request);
    ASSERT_NE(file, nullptr) << c.request;
    EXPECT_EQ(file->path, c.file) << c.request;
  }
}

TEST(Assets, NoIndexMeansNoPage) {
  Table t;
  t.add("/assets/app.js", "x", false);
  // The fallback needs /index.html, so without it both lookups and serving find nothing.
  EXPECT_EQ(resolve_asset(t.files, "/"), nullptr);
  EXPECT_EQ(resolve_asset(t.files, "/nothing"), nullptr);
  EXPECT_FALSE(serve_asset(t.files, "/nothing", "csp").has_value());
}

TEST(Assets, ServedBodiesTypesAndPolicy) {
  Table t = sample();
  const std::string csp = generate_context().content_security_policy;
  struct Case {
    const char* request;
    const char* mime;
    std::string body;
    bool policy;
  } cases[] = {
      {"/", "text/html", "<!doctype html><p>home</p>", true},
      {"/about", "text/html", "<p>about</p>", true},
      {"/assets/app.js", "text/javascript", "console.log('app')", false},
      {"/assets/font.woff2", "font/woff2", std::string("wOF2\0\1", 6), false},
      {"/a%20b.css", "text/css", "p{}", false},
  };
  for (const auto& c : cases) {
    // Only HTML responses carry the Content-Security-Policy header, with exactly the policy passed
    // in.
    auto served = serve_asset(t.files, c.request, csp);
    ASSERT_TRUE(served) << c.request;
    EXPECT_EQ(served->mime, c.mime) << c.request;
    EXPECT_EQ(served->body, c.body) << c.request;
    if (c.policy) {
      ASSERT_EQ(served->headers.size(), 1u) << c.request;
      EXPECT_EQ(served->headers[0].first, "Content-Security-Policy");
      EXPECT_EQ(served->headers[0].second, csp);
    } else {
      EXPECT_TRUE(served->headers.empty()) << c.request;
    }
  }
}

TEST(Assets, MimeTypes) {
  struct Case {
    const char* path;
    const char* mime;
  } cases[] = {
      {"/x.mjs", "text/javascript"}, {"/x.CSS", "text/css"},        {"/x.svg", "image/svg+xml"},
      {"/x.wasm", "application/wasm"}, {"/x.json", "application/json"}, {"/x", "application/octet-stream"},
      {"/dir.d/file", "application/octet-stream"}, {"/pdf.worker.min.mjs", "text/javascript"},
      {"/x.bcmap", "application/octet-stream"},
  };
  // The extension is matched regardless of case and taken after the last dot of the final segment,
  // so a dot in a folder name is ignored and a name with no extension gives
  // application/octet-stream.
  for (const auto& c : cases) EXPECT_EQ(mime_type_for(c.path), c.mime) << c.path;
}

TEST(Assets, DamagedCompressedFileIsAnErrorNotAPage) {
  Table t = sample();
  std::string garbage = "this is not brotli";
  // Bytes that are not brotli, with a declared size of 100, must give no value rather than a page.
  AssetFile broken{"/index.html", reinterpret_cast<const unsigned char*>(garbage.data()), garbage.size(), 100, true};
  EXPECT_FALSE(asset_bytes(broken).has_value());
  // A size that does not match what the stored bytes expand to is damage too.
  AssetFile wrong_size = *resolve_asset(t.files, "/");
  // Declaring one byte more than the stored data expands to must also give no value.
  wrong_size.size += 1;
  EXPECT_FALSE(asset_bytes(wrong_size).has_value());
}

// The generator's output: sorted, every file expands to its recorded size, and the page is there.
TEST(Assets, EmbeddedTablesAreWhole) {
  for (AssetTable table : {embedded_ui_assets(), embedded_icons()}) {
    ASSERT_FALSE(table.empty());
    // Strictly increasing paths prove both the order and the absence of duplicates.
    for (std::size_t i = 1; i < table.size(); ++i) EXPECT_LT(table[i - 1].path, table[i].path);
    for (const AssetFile& file : table) {
      auto bytes = asset_bytes(file);
      ASSERT_TRUE(bytes) << file.path;
      EXPECT_EQ(bytes->size(), file.size) << file.path;
    }
  }
  const AssetFile* index = find_asset(embedded_ui_assets(), "/index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_NE(asset_bytes(*index)->find("<html"), std::string::npos);
  const AssetFile* icon = find_asset(embedded_icons(), "/32x32.png");
  ASSERT_NE(icon, nullptr);
  // Bytes 1 to 3 of a PNG file's signature spell PNG.
  EXPECT_EQ(asset_bytes(*icon)->substr(1, 3), "PNG");
}

// The interface carries the licence of what it bundles: each section of the notice is a title between two
// rules, then the package's own licence text.
TEST(Assets, EmbeddedInterfaceCarriesTheLicencesOfWhatItBundles) {
  const AssetFile* file = find_asset(embedded_ui_assets(), "/assets/THIRD-PARTY-LICENSES.txt");
  ASSERT_NE(file, nullptr);
  const std::string notice = *asset_bytes(*file);
  const std::string rule = std::string(72, '=') + "\n";
  auto section = [&](const std::string& title_start) -> std::string {
    // section finds a rule followed by the title, skips to the rule closing the title line, and
    // returns from that rule up to the next one, which is the licence text.
    const std::size_t title = notice.find(rule + title_start);
    if (title == std::string::npos) return {};
    const std::size_t body = notice.find(rule, title + rule.size());
    if (body == std::string::npos) return {};
    // For the last section no rule follows, and npos minus body still exceeds what is left, so
    // substr takes the rest of the notice; a missing section gives an empty string, which fails
    // the check.
    return notice.substr(body, notice.find(rule, body + rule.size()) - body);
  };
  struct Case {
    const char* title_start;
    const char* text;
  } cases[] = {
      {"react ", "Permission is hereby granted"},
      {"react-dom ", "Copyright (c) Meta Platforms"},
      {"katex ", "Khan Academy"},
      {"highlight.js ", "BSD 3-Clause License"},
      {"pdfjs-dist ", "Apache License"},
      {"lucide-react ", "ISC License"},
      {"@fontsource-variable/inter ", "SIL OPEN FONT LICENSE Version 1.1"},
      {"remark-math ", "Junyoung Choi"},
      {"UKIJ Ekran ", "License: OFL-1.1"},
      {"Noto Sans Arabic ", "SIL Open Font License"},
  };
  for (const auto& c : cases) EXPECT_NE(section(c.title_start).find(c.text), std::string::npos) << c.title_start;
}

// The web view loads WOFF2: no other font format goes into the executable.
TEST(Assets, EmbeddedFontsAreWoff2) {
  std::size_t woff2 = 0;
  for (const AssetFile& file : embedded_ui_assets()) {
    const std::string_view path = file.path;
    if (path.ends_with(".woff2")) ++woff2;
    const bool other_font = path.ends_with(".woff") || path.ends_with(".ttf") || path.ends_with(".otf");
    EXPECT_FALSE(other_font) << path;
  }
  EXPECT_GT(woff2, 0u);
}

TEST(Assets, FolderTable) {
  testing::TempHome home;
  testing::write_text(home.root / "pages/index.html", "<p>i</p>");
  testing::write_text(home.root / "pages/assets/m.js", "export {}");
  // load_asset_folder reads the two files written above, and its table is served through the same
  // lookup, including the fallback to index.html.
  AssetFolder folder = load_asset_folder(home.root / "pages");
  ASSERT_EQ(folder.files.size(), 2u);
  auto served = serve_asset(folder.table(), "/assets/m.js", "csp");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->body, "export {}");
  EXPECT_EQ(serve_asset(folder.table(), "/elsewhere", "csp")->body, "<p>i</p>");
}

}  // namespace
}  // namespace velmor

/*
 * Tests minisign_verify against signatures produced by the external minisign command, and tests
 * base64_decode on its own. The Signed fixture creates key pairs and signs payloads inside a
 * temporary home. A test must call key first and pass the returned base path to sign, which
 * appends ".sec". Both the prehashed and the legacy signature forms must verify, and every altered
 * file, comment, key or malformed input must be refused.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/minisign.hpp"
#include "support/test_support.hpp"

namespace velmor {
namespace {

using testing::read_text;
using testing::TempHome;
using testing::write_text;
namespace fs = std::filesystem;

// Keys and signatures come from Debian's minisign tool, as a release would be signed.
struct Signed {
  TempHome home;
  // -W creates the secret key without a password and -f overwrites existing files. The path is
  // returned without an extension so callers can add ".pub" or ".sec". A nonzero exit is recorded
  // as a failure, but the path is still returned.
  fs::path key(const std::string& name) {
    fs::path dir = home.root;
    std::string cmd = "minisign -G -W -f -p " + (dir / (name + ".pub")).string() + " -s " +
                      (dir / (name + ".sec")).string() + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return dir / name;
  }
  // All calls write to the same payload file, so each call replaces the previous payload and its
  // .minisig. The comment is wrapped in single quotes on the shell line, so it must not contain
  // one.
  std::string sign(const fs::path& key, const std::string& data, bool prehashed, const std::string& comment) {
    fs::path file = home.root / "payload";
    write_text(file, data);
    std::string cmd = "minisign -S -W " + std::string(prehashed ? "" : "-l ") + "-s " + key.string() + ".sec -m " +
                      file.string() + " -t '" + comment + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return read_text(file.string() + ".minisig");
  }
};

TEST(Minisign, AcceptsPlainAndPrehashedSignatures) {
  Signed s;
  auto key = s.key("release");
  std::string pub = read_text(key.string() + ".pub");
  for (bool prehashed : {true, false}) {
    // The explicit length of 16 keeps the NUL and 0x01 bytes after the 14 visible characters;
    // without it the string would end at the NUL.
    std::string data = std::string("velmor binary \x00\x01", 16) + std::string(100000, 'x');
    auto sig = s.sign(key, data, prehashed, "timestamp:1 file:velmor");
    auto ok = minisign_verify(pub, sig, data);
    EXPECT_TRUE(ok) << (ok ? "" : ok.error());
    // The bare base64 line of the key works as well.
    EXPECT_TRUE(minisign_verify(pub.substr(pub.find('\n') + 1), sig, data));
  }
}

TEST(Minisign, RefusesEveryTampering) {
  Signed s;
  auto key = s.key("release");
  auto other = s.key("other");
  std::string pub = read_text(key.string() + ".pub");
  std::string data = "the new application file";
  std::string sig = s.sign(key, data, true, "timestamp:1");

  std::string altered = data;
  // Index 3 is the space in "the new", so flipping its low bit turns it into '!'.
  altered[3] ^= 1;
  std::string edited_comment = sig;
  // 11 is the length of "timestamp:1". Only the trusted comment changes, so verification must
  // check the comment as well as the file.
  edited_comment.replace(edited_comment.find("timestamp:1"), 11, "timestamp:2");
  std::string from_other = s.sign(other, data, true, "timestamp:1");
  struct Case {
    std::string name, pub, sig, data;
  } cases[] = {
      {"altered file", pub, sig, altered},
      {"edited trusted comment", pub, edited_comment, data},
      {"another key", pub, from_other, data},
      {"empty signature", pub, "", data},
      {"garbage signature", pub, "untrusted comment: x\n!!!\ntrusted comment: y\nzz\n", data},
      {"garbage key", "not a key", sig, data},
  };
  for (const auto& c : cases) EXPECT_FALSE(minisign_verify(c.pub, c.sig, c.data)) << c.name;
}

TEST(Base64, DecodesAndRefuses) {
  EXPECT_EQ(base64_decode("aGVsbG8=").value(), "hello");
  EXPECT_EQ(base64_decode("aGVs\nbG8h").value(), "hello!");
  EXPECT_FALSE(base64_decode("aGV*bG8="));
  // Padding in the middle of the input is refused, while the newline above is skipped.
  EXPECT_FALSE(base64_decode("aG=Vs"));
}

}  // namespace
}  // namespace velmor

/*
 * Checks that BackgroundDigest, fed shared chunks, gives the same SHA-256 as Sha256 run once over
 * their concatenation in order. It also checks that restart drops what was fed before it, and that
 * taking a digest starts the next one from empty.
 */
#include <gtest/gtest.h>

#include "download/background_digest.hpp"

namespace velmor {
namespace {

std::string digest_of(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes);
  return sha.hex_digest();
}

std::shared_ptr<const std::string> chunk_of(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

TEST(BackgroundDigestTest, HashesWhatWasFedInOrderAndRestarts) {
  std::string whole;
  Sha256 sha;
  BackgroundDigest digest(sha, 2);
  digest.feed(chunk_of("dropped by the restart"));
  digest.restart();
  for (int i = 0; i < 200; ++i) {
    // Pieces of 1000 to 1199 bytes, each filled with one letter from a cycle of a to z, so order
    // mistakes change the digest.
    std::string piece(static_cast<std::size_t>(1000 + i), static_cast<char>('a' + i % 26));
    whole += piece;
    digest.feed(chunk_of(std::move(piece)));
  }
  EXPECT_EQ(digest.hex_digest(), digest_of(whole));
  // A digest taken starts the next one afresh.
  digest.feed(chunk_of("abc"));
  EXPECT_EQ(digest.hex_digest(), digest_of("abc"));
}

}  // namespace
}  // namespace velmor

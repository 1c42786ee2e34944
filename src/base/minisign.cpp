/*
 * Verifies minisign signatures with OpenSSL. The last line of the key file and the signature
 * file's lines are base64-decoded. The two key ids are compared. The data, or its BLAKE2b-512
 * digest for "ED", is checked against the Ed25519 signature. Last, the global signature is checked
 * over the signature bytes followed by the trusted comment. Helpers split text into non-blank
 * lines, free OpenSSL handles through unique_ptr deleters and compute the digest.
 */
#include "base/minisign.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

namespace velmor {
namespace {

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Splits on '\n', drops one trailing '\r' per line and skips empty lines, so "a\r\n\nb" gives
// {"a", "b"} and CRLF files read like LF ones.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Returns false when OpenSSL refuses the raw key, as for a size other than 32 bytes. Ed25519 takes
// no separate digest, hence the null digest arguments and the one-shot verify.
bool ed25519_verify(const std::string& public_key, std::string_view signature, std::string_view message) {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.data()), public_key.size()));
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// Answers the 64 raw digest bytes, or an error when OpenSSL cannot compute BLAKE2b-512.
std::expected<std::string, std::string> blake2b512(std::string_view data) {
  std::array<unsigned char, 64> digest{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_blake2b512(), nullptr) != 1 || length != 64)
    return std::unexpected("BLAKE2b-512 is not available");
  return std::string(reinterpret_cast<const char*>(digest.data()), length);
}

}  // namespace

// Buffers 6 bits per symbol and emits a byte whenever 8 or more are held; whitespace is skipped
// and '=' may only end the text. Example: "TWE=" gives 18 bits, so two bytes with 2 bits left
// over, and is accepted.
std::expected<std::string, std::string> base64_decode(std::string_view text) {
  // Each byte's value, or a mark: a stored picture is hundreds of kilobytes of this.
  static constexpr unsigned char INVALID = 0xFF, SPACE = 0xFE, PAD = 0xFD;
  static constexpr auto VALUES = [] {
    std::array<unsigned char, 256> values{};
    values.fill(INVALID);
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) values[static_cast<unsigned char>(alphabet[i])] = static_cast<unsigned char>(i);
    for (char c : {'\n', '\r', ' ', '\t'}) values[static_cast<unsigned char>(c)] = SPACE;
    values['='] = PAD;
    return values;
  }();
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  unsigned buffer = 0;
  int bits = 0;
  std::size_t padding = 0;
  for (char c : text) {
    const unsigned char value = VALUES[static_cast<unsigned char>(c)];
    if (value == SPACE) continue;
    if (value == PAD) {
      ++padding;
      continue;
    }
    if (padding || value == INVALID) return std::unexpected("invalid base64");
    // Older bits shift out of the top of `buffer`; only the newest 14 matter, and the mask below
    // keeps one byte.
    buffer = (buffer << 6) | value;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  // More than two '=' is refused, and so is a leftover of 6 bits, such as a lone symbol after
  // whole groups ("TWFuT").
  if (padding > 2 || bits >= 6) return std::unexpected("invalid base64");
  return out;
}

std::expected<void, std::string> minisign_verify(std::string_view public_key_file, std::string_view signature_file,
                                                 std::string_view data) {
  // The last non-empty line is the key, so a full key file and a bare base64 line both work.
  auto key_lines = lines_of(public_key_file);
  if (key_lines.empty()) return std::unexpected("the public key is empty");
  auto key = base64_decode(key_lines.back());
  // A decoded key holds 2 algorithm bytes, an 8-byte key id and the 32-byte Ed25519 key.
  if (!key || key->size() != 42 || key->compare(0, 2, "Ed") != 0) return std::unexpected("the public key is invalid");

  auto lines = lines_of(signature_file);
  // Lines hold, in order: the untrusted comment, the signature, the trusted comment and the global
  // signature.
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with("trusted comment: "))
    return std::unexpected("the signature is malformed");
  auto signature = base64_decode(lines[1]);
  // A decoded signature holds 2 algorithm bytes, the 8-byte key id and the 64-byte signature.
  if (!signature || signature->size() != 74) return std::unexpected("the signature is malformed");
  std::string_view algorithm = std::string_view(*signature).substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") return std::unexpected("the signature algorithm is not supported");
  if (signature->compare(2, 8, *key, 2, 8) != 0) return std::unexpected("the signature was made with another key");

  std::string public_key = key->substr(10, 32);
  std::string signed_bytes = signature->substr(10, 64);
  bool valid;
  // "ED" signs the BLAKE2b-512 digest of the data, not the data itself.
  if (algorithm == "ED") {
    auto digest = blake2b512(data);
    if (!digest) return std::unexpected(digest.error());
    valid = ed25519_verify(public_key, signed_bytes, *digest);
  } else {
    valid = ed25519_verify(public_key, signed_bytes, data);
  }
  if (!valid) return std::unexpected("the signature does not match the file");

  std::string_view trusted = lines[2].substr(std::strlen("trusted comment: "));
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) return std::unexpected("the signature is malformed");
  // The global signature covers the 64 signature bytes followed by the comment text, which ties
  // the comment to this signature.
  if (!ed25519_verify(public_key, *global, signed_bytes + std::string(trusted)))
    return std::unexpected("the trusted comment does not match its signature");
  return {};
}

}  // namespace velmor

// Streaming SHA-256 on OpenSSL's EVP interface.
#pragma once

#include <string>
#include <string_view>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace velmor {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void reset();
  void update(std::string_view bytes);
  // 64 lower-case hexadecimal digits of everything fed since the last reset or read, then a reset: reading
  // the digest starts it again.
  std::string hex_digest();

 private:
  EVP_MD_CTX* ctx_;
};

// Equal digests, ignoring the letter case of A to Z; texts of different length differ.
bool same_digest(std::string_view a, std::string_view b);

// A SHA-256 digest as text: 64 hexadecimal digits, in either case.
bool is_sha256_hex(std::string_view text);

}  // namespace velmor

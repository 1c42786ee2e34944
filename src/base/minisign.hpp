// Verification of minisign signatures (Ed25519, plain or prehashed with BLAKE2b-512), the form the update
// manifest carries.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace velmor {

std::expected<std::string, std::string> base64_decode(std::string_view text);

// `public_key_file` and `signature_file` are the texts of a minisign public-key file (or its bare base64
// line) and of a .minisig file. Checks the key id, the signature over the data (plain "Ed" or prehashed
// "ED") and the global signature over the trusted comment. Error: why it was refused.
std::expected<void, std::string> minisign_verify(std::string_view public_key_file, std::string_view signature_file,
                                                 std::string_view data);

}  // namespace velmor

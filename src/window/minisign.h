// Minisign signatures, verified with OpenSSL: a public key file ("untrusted comment:" line and a
// key line), and a signature file (untrusted comment, the signature line, "trusted comment:"
// line, the global signature line). Algorithm "Ed" signs the payload itself, "ED" signs its
// BLAKE2b-512 digest; both are Ed25519. A payload verifies only when the key ids match, the
// signature verifies over the payload, and the global signature verifies over the signature and
// the trusted comment. Every failure's text contains "signature".
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "ground/error.h"

namespace sorv_lib::window {

struct MinisignKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> public_key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 digest
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;  // after "trusted comment: "
  std::array<uint8_t, 64> global_signature{};
};

// The text of a public key file, or only its key line.
Result<MinisignKey> parse_minisign_key(std::string_view text);
// The text of a signature file.
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

Result<void> verify_minisign(const MinisignKey& key, const MinisignSignature& signature,
                             std::string_view payload);

// The key as configured (Base64 of the whole public key file), the signature as a manifest
// carries it (Base64 of the whole signature file) or as the file's text.
Result<void> verify_minisign_base64(std::string_view key_file_base64, std::string_view signature,
                                    std::string_view payload);
// The same check; answers the trusted comment, which the global signature vouches for.
Result<std::string> verified_trusted_comment(std::string_view key_file_base64,
                                             std::string_view signature, std::string_view payload);

}  // namespace sorv_lib::window

/*
 * Parses minisign key and signature texts into fixed-size fields and checks them with OpenSSL.
 * verified_trusted_comment decodes the configured Base64 key file and the manifest signature.
 * parse_minisign_key and parse_minisign_signature split these into lines and Base64 fields.
 * verify_minisign then checks the key id, the Ed25519 signature over the payload or its
 * BLAKE2b-512 digest, and the global signature. Every error goes through bad, which prefixes its
 * text.
 */
#include "window/minisign.h"

#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "ground/text.h"

namespace sorv_lib::window {

namespace {

AppError bad(std::string_view what) {
  return AppError::other(std::string("update signature: ") + std::string(what));
}

// Splits on LF, strips one trailing CR per line and drops only trailing empty lines: "a\r\nb\n\n"
// gives "a" and "b". An empty line inside the text still counts toward the line total.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// No bounds check here; callers verify the decoded length first, so offset + N never exceeds it.
template <size_t N>
void copy_into(std::array<uint8_t, N>& out, const std::string& bytes, size_t offset) {
  for (size_t i = 0; i < N; ++i) out[i] = static_cast<uint8_t>(bytes[offset + i]);
}

// OpenSSL's Ed25519 takes no separate digest, so verification is the one-shot EVP_DigestVerify
// with a fixed 64-byte signature. Any setup failure counts as not verified.
bool ed25519_verify(const std::array<uint8_t, 32>& key, const uint8_t* sig,
                    std::string_view message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()),
      EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(ctx.get(), sig, 64, reinterpret_cast<const uint8_t*>(message.data()),
                          message.size()) == 1;
}

std::optional<std::string> blake2b512(std::string_view data) {
  std::string out(64, '\0');
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len,
                 EVP_blake2b512(), nullptr) != 1 ||
      len != 64) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

Result<MinisignKey> parse_minisign_key(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.empty()) return fail(bad("empty public key"));
  // The key is always taken from the last line, so a bare key line with no comment is accepted.
  std::string_view key_line = lines.back();
  if (lines.size() > 1 && !lines.front().starts_with("untrusted comment:")) {
    return fail(bad("public key file without its comment line"));
  }
  auto bytes = base64_decode(key_line);
  // 42 bytes: two algorithm bytes, an 8-byte key id at offset 2 and a 32-byte public key at offset
  // 10. Keys accept only "Ed", never "ED".
  if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    return fail(bad("public key is not an Ed25519 minisign key"));
  }
  MinisignKey key;
  copy_into(key.key_id, *bytes, 2);
  copy_into(key.public_key, *bytes, 10);
  return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") ||
      !lines[2].starts_with("trusted comment: ")) {
    return fail(bad("not a minisign signature file"));
  }
  auto sig = base64_decode(lines[1]);
  // 74 bytes: two algorithm bytes, an 8-byte key id at offset 2 and the 64-byte signature at
  // offset 10.
  if (!sig || sig->size() != 74) return fail(bad("signature line has the wrong size"));
  MinisignSignature out;
  if ((*sig)[0] != 'E' || ((*sig)[1] != 'd' && (*sig)[1] != 'D')) {
    return fail(bad("unknown signature algorithm"));
  }
  out.prehashed = (*sig)[1] == 'D';
  copy_into(out.key_id, *sig, 2);
  copy_into(out.signature, *sig, 10);
  // 17 is the length of "trusted comment: ", which the line check above guarantees.
  out.trusted_comment = std::string(lines[2].substr(17));
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) return fail(bad("global signature has the wrong size"));
  copy_into(out.global_signature, *global, 0);
  return out;
}

Result<void> verify_minisign(const MinisignKey& key, const MinisignSignature& signature,
                             std::string_view payload) {
  // Checked first, so a signature made with another key fails with a clear message before any
  // cryptography runs.
  if (key.key_id != signature.key_id) {
    return fail(bad("the signature was made with another key (key id mismatch)"));
  }
  std::optional<std::string> digest;
  std::string_view message = payload;
  if (signature.prehashed) {
    digest = blake2b512(payload);
    if (!digest) return fail(bad("BLAKE2b-512 is not available"));
    message = *digest;
  }
  if (!ed25519_verify(key.public_key, signature.signature.data(), message)) {
    return fail(bad("signature verification failed"));
  }
  // The global signature covers the 64 signature bytes followed by the trusted comment, which
  // binds the comment to this exact signature.
  std::string global(signature.signature.begin(), signature.signature.end());
  global += signature.trusted_comment;
  if (!ed25519_verify(key.public_key, signature.global_signature.data(), global)) {
    return fail(bad("global signature over the trusted comment failed verification"));
  }
  return {};
}

Result<void> verify_minisign_base64(std::string_view key_file_base64, std::string_view signature,
                                    std::string_view payload) {
  auto comment = verified_trusted_comment(key_file_base64, signature, payload);
  if (!comment) return fail(comment.error());
  return {};
}

Result<std::string> verified_trusted_comment(std::string_view key_file_base64,
                                             std::string_view signature, std::string_view payload) {
  auto key_file = base64_decode(key_file_base64);
  if (!key_file) return fail(bad("configured public key is not Base64"));
  auto key = parse_minisign_key(*key_file);
  if (!key) return fail(key.error());
  std::string sig_text(signature);
  // A signature already in text form is used as it is; anything else must be the Base64 of the
  // whole file.
  if (!signature.starts_with("untrusted comment:")) {
    auto decoded = base64_decode(signature);
    if (!decoded) return fail(bad("manifest signature is not Base64"));
    sig_text = *decoded;
  }
  auto sig = parse_minisign_signature(sig_text);
  if (!sig) return fail(sig.error());
  if (auto ok = verify_minisign(*key, *sig, payload); !ok) return fail(ok.error());
  return std::move(sig->trusted_comment);
}

}  // namespace sorv_lib::window

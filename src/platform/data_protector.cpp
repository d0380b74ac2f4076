/*
 * Encrypts and decrypts small blobs with AES-256-GCM under one per-user key kept base64-encoded in
 * the credential store. protect builds a blob of a version byte, a fresh random 12-byte nonce, the
 * ciphertext and a 16-byte tag. unprotect checks the version and length, splits the blob the same
 * way and fails unless the tag verifies. Both get the key through load_key, which caches it under
 * a mutex after the first success; only protect may create it.
 */
#include "platform/data_protector.h"

#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "ground/build_config.h"
#include "ground/text.h"

namespace sorv_lib::platform {

namespace {

constexpr char kKeyAccount[] = "data-protection-key";
// The first byte of every blob; unprotect refuses any other value before it asks the store for the
// key.
constexpr unsigned char kBlobVersion = 1;
constexpr size_t kKeyBytes = 32;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;

// Owns one OpenSSL cipher context and frees it when the scope ends, so every early return releases
// it.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

class KeyringProtector final : public DataProtector {
 public:
  explicit KeyringProtector(std::shared_ptr<CredentialStore> store) : store_(std::move(store)) {}

  Result<std::string> protect(std::string_view plain, std::string_view) override {
    auto key = load_key(true);
    if (!key) return fail(key.error());
    unsigned char nonce[kNonceBytes];
    if (RAND_bytes(nonce, sizeof nonce) != 1) return fail(AppError::other("no random bytes"));
    CipherCtx c;
    std::string out;
    out.push_back(static_cast<char>(kBlobVersion));
    out.append(reinterpret_cast<char*>(nonce), sizeof nonce);
    size_t body = out.size();
    // Sized up front because GCM adds no padding and the ciphertext is exactly as long as the
    // plain text: 5 plain bytes give 1 + 12 + 5 + 16 = 34 bytes, with the tag in the last 16.
    out.resize(body + plain.size() + kTagBytes);
    auto* dst = reinterpret_cast<unsigned char*>(out.data()) + body;
    int len = 0, fin = 0;
    bool ok =
        EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr,
                           reinterpret_cast<const unsigned char*>(key->data()), nonce) == 1 &&
        EVP_EncryptUpdate(c.ctx, dst, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) == 1 &&
        EVP_EncryptFinal_ex(c.ctx, dst + len, &fin) == 1 &&
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes, dst + len + fin) == 1;
    if (!ok) return fail(AppError::other("AES-GCM encryption failed"));
    return out;
  }

  Result<std::string> unprotect(std::string_view blob) override {
    // The shortest valid blob is 29 bytes (1 + 12 + 0 + 16), an empty plain text; anything shorter
    // is refused without touching the store.
    if (blob.size() < 1 + kNonceBytes + kTagBytes ||
        static_cast<unsigned char>(blob[0]) != kBlobVersion) {
      return fail(AppError::other("not a protected blob"));
    }
    // No creation here: without a stored key no blob could have been made for this user, so a new
    // key could never open it.
    auto key = load_key(false);
    if (!key) return fail(key.error());
    const auto* nonce = reinterpret_cast<const unsigned char*>(blob.data()) + 1;
    const auto* body = nonce + kNonceBytes;
    // A 34-byte blob gives 34 - 1 - 12 - 16 = 5 body bytes; the tag is the 16 bytes after them.
    size_t body_len = blob.size() - 1 - kNonceBytes - kTagBytes;
    unsigned char tag[kTagBytes];
    std::copy(body + body_len, body + body_len + kTagBytes, tag);
    CipherCtx c;
    std::string out(body_len, '\0');
    int len = 0, fin = 0;
    // The tag must be set before DecryptFinal, which is where GCM checks it; a wrong key, nonce,
    // body or tag all end in the same error.
    bool ok =
        EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr,
                           reinterpret_cast<const unsigned char*>(key->data()), nonce) == 1 &&
        EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(out.data()), &len, body,
                          static_cast<int>(body_len)) == 1 &&
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes, tag) == 1 &&
        EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &fin) == 1;
    if (!ok) return fail(AppError::other("authentication tag mismatch"));
    // Trims to the bytes the cipher actually wrote.
    out.resize(static_cast<size_t>(len + fin));
    return out;
  }

 private:
  // The per-user key. Created only when the store, readable, has none: a locked or
  // unreachable store is an error, never a reason to make a new key. After storing a new
  // key it is read back, so two processes starting together settle on the one stored last.
  Result<std::string> load_key(bool create) {
    std::lock_guard lock(mutex_);
    if (key_) return *key_;
    auto stored = store_->get(build::kAppIdentifier, kKeyAccount);
    if (!stored)
      return fail(AppError::other(fmt::format("key store unavailable: {}", stored.error().text())));
    if (!*stored) {
      if (!create) return fail(AppError::other("no protection key for this user"));
      unsigned char fresh[kKeyBytes];
      if (RAND_bytes(fresh, sizeof fresh) != 1) return fail(AppError::other("no random bytes"));
      auto saved = store_->set(
          build::kAppIdentifier, kKeyAccount,
          base64_encode(std::string_view(reinterpret_cast<const char*>(fresh), sizeof fresh)));
      if (!saved)
        return fail(
            AppError::other(fmt::format("key store refused the key: {}", saved.error().text())));
      stored = store_->get(build::kAppIdentifier, kKeyAccount);
      if (!stored || !*stored) return fail(AppError::other("key store lost the new key"));
    }
    // The stored text must decode to exactly 32 bytes; anything else is reported as damaged rather
    // than replaced by a new key.
    auto raw = base64_decode(**stored);
    if (!raw || raw->size() != kKeyBytes)
      return fail(AppError::other("stored protection key is damaged"));
    // Cached only once a key decodes correctly, so a failed load is tried again on the next call.
    key_ = *raw;
    return *key_;
  }

  std::shared_ptr<CredentialStore> store_;
  std::mutex mutex_;
  std::optional<std::string> key_;
};

}  // namespace

std::shared_ptr<DataProtector> make_keyring_protector(std::shared_ptr<CredentialStore> store) {
  return std::make_shared<KeyringProtector>(std::move(store));
}

}  // namespace sorv_lib::platform

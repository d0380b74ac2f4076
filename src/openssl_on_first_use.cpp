// The `sorvanel` command loads OpenSSL when it first needs it, not at process start: the MCP
// mode answers from the local database, and only a protected session file (AES-GCM), a fresh
// data-protection key or a network request needs libcrypto or libssl, whose relocation would
// otherwise be most of the dynamic loader's work at every start. Each definition here stands
// in for OpenSSL's own in this executable and forwards to the real function. When a library
// cannot be loaded every call fails the way OpenSSL reports failures.
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <string.h>

#include "ground/library_on_first_use.h"

namespace {

#define SORV_TEXT(x) #x
#define SORV_SONAME(base, version) base SORV_TEXT(version)

constinit sorv_lib::LibraryOnFirstUse libcrypto{
    SORV_SONAME("libcrypto.so.", OPENSSL_SHLIB_VERSION)};
constinit sorv_lib::LibraryOnFirstUse libssl{SORV_SONAME("libssl.so.", OPENSSL_SHLIB_VERSION)};

// Looks the real function up once, on the first call.
#define SORV_CRYPTO(name) static const auto fn = libcrypto.function<decltype(&::name)>(#name)
#define SORV_SSL(name) static const auto fn = libssl.function<decltype(&::name)>(#name)

}  // namespace

extern "C" {

// Wiping memory needs no library: glibc's explicit_bzero is never optimised away either.
void OPENSSL_cleanse(void* ptr, size_t len) {
  ::explicit_bzero(ptr, len);
}

int RAND_bytes(unsigned char* buf, int num) {
  SORV_CRYPTO(RAND_bytes);
  return fn ? fn(buf, num) : 0;
}

int EVP_EncodeBlock(unsigned char* t, const unsigned char* f, int n) {
  SORV_CRYPTO(EVP_EncodeBlock);
  if (fn) return fn(t, f, n);
  if (t) *t = '\0';
  return 0;
}

int EVP_DecodeBlock(unsigned char* t, const unsigned char* f, int n) {
  SORV_CRYPTO(EVP_DecodeBlock);
  return fn ? fn(t, f, n) : -1;
}

const EVP_CIPHER* EVP_aes_256_gcm(void) {
  SORV_CRYPTO(EVP_aes_256_gcm);
  return fn ? fn() : nullptr;
}

EVP_CIPHER_CTX* EVP_CIPHER_CTX_new(void) {
  SORV_CRYPTO(EVP_CIPHER_CTX_new);
  return fn ? fn() : nullptr;
}

void EVP_CIPHER_CTX_free(EVP_CIPHER_CTX* ctx) {
  SORV_CRYPTO(EVP_CIPHER_CTX_free);
  if (fn) fn(ctx);
}

int EVP_CIPHER_CTX_ctrl(EVP_CIPHER_CTX* ctx, int type, int arg, void* ptr) {
  SORV_CRYPTO(EVP_CIPHER_CTX_ctrl);
  return fn ? fn(ctx, type, arg, ptr) : 0;
}

int EVP_EncryptInit_ex(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, ENGINE* impl,
                       const unsigned char* key, const unsigned char* iv) {
  SORV_CRYPTO(EVP_EncryptInit_ex);
  return fn ? fn(ctx, cipher, impl, key, iv) : 0;
}

int EVP_EncryptUpdate(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl, const unsigned char* in,
                      int inl) {
  SORV_CRYPTO(EVP_EncryptUpdate);
  return fn ? fn(ctx, out, outl, in, inl) : 0;
}

int EVP_EncryptFinal_ex(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl) {
  SORV_CRYPTO(EVP_EncryptFinal_ex);
  return fn ? fn(ctx, out, outl) : 0;
}

int EVP_DecryptInit_ex(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, ENGINE* impl,
                       const unsigned char* key, const unsigned char* iv) {
  SORV_CRYPTO(EVP_DecryptInit_ex);
  return fn ? fn(ctx, cipher, impl, key, iv) : 0;
}

int EVP_DecryptUpdate(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl, const unsigned char* in,
                      int inl) {
  SORV_CRYPTO(EVP_DecryptUpdate);
  return fn ? fn(ctx, out, outl, in, inl) : 0;
}

int EVP_DecryptFinal_ex(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl) {
  SORV_CRYPTO(EVP_DecryptFinal_ex);
  return fn ? fn(ctx, out, outl) : 0;
}

X509* d2i_X509(X509** a, const unsigned char** in, long len) {
  SORV_CRYPTO(d2i_X509);
  return fn ? fn(a, in, len) : nullptr;
}

void X509_free(X509* x) {
  SORV_CRYPTO(X509_free);
  if (fn) fn(x);
}

void* X509_get_ext_d2i(const X509* x, int nid, int* crit, int* idx) {
  SORV_CRYPTO(X509_get_ext_d2i);
  return fn ? fn(x, nid, crit, idx) : nullptr;
}

void EXTENDED_KEY_USAGE_free(EXTENDED_KEY_USAGE* usage) {
  SORV_CRYPTO(EXTENDED_KEY_USAGE_free);
  if (fn) fn(usage);
}

int OBJ_obj2nid(const ASN1_OBJECT* o) {
  SORV_CRYPTO(OBJ_obj2nid);
  return fn ? fn(o) : NID_undef;
}

int OPENSSL_sk_num(const OPENSSL_STACK* st) {
  SORV_CRYPTO(OPENSSL_sk_num);
  return fn ? fn(st) : -1;
}

void* OPENSSL_sk_value(const OPENSSL_STACK* st, int i) {
  SORV_CRYPTO(OPENSSL_sk_value);
  return fn ? fn(st, i) : nullptr;
}

int X509_STORE_add_cert(X509_STORE* store, X509* x) {
  SORV_CRYPTO(X509_STORE_add_cert);
  return fn ? fn(store, x) : 0;
}

X509_STORE* SSL_CTX_get_cert_store(const SSL_CTX* ctx) {
  SORV_SSL(SSL_CTX_get_cert_store);
  return fn ? fn(ctx) : nullptr;
}

}  // extern "C"

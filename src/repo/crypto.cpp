/*
 * Wraps OpenSSL's EVP calls in functions that share nothing between calls but two algorithm
 * handles. The hash functions return a bare digest and so throw on failure, while key derivation
 * and sealing return an error and GcmOpen a bool. GcmSeal and GcmOpen are a pair: one appends the
 * tag to the ciphertext, the other splits it off and hands out plaintext only once the tag has
 * checked. The caller supplies the nonce, which must not repeat under the same key.
 */
#include "repo/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <memory>

namespace vw::repo::crypto {

namespace {

// Frees the context on every return path, so the early returns below need no clean-up of their
// own.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Fetched once: implicit fetching by name on every call costs a look-up per
// blob.
const EVP_CIPHER* aes256gcm() {
  // A local static is initialised once even when threads race here. The fetched handle is kept
  // until the process ends, and EVP_aes_256_gcm stands in if the fetch fails.
  static const EVP_CIPHER* c = [] {
    EVP_CIPHER* f = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return f ? static_cast<const EVP_CIPHER*>(f) : EVP_aes_256_gcm();
  }();
  return c;
}

const EVP_MD* sha256md() {
  static const EVP_MD* m = [] {
    EVP_MD* f = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return f ? static_cast<const EVP_MD*>(f) : EVP_sha256();
  }();
  return m;
}

const unsigned char* u8(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

SecretKey::~SecretKey() { Cleanse(bytes.data(), bytes.size()); }

void Cleanse(void* p, size_t n) { OPENSSL_cleanse(p, n); }

Digest Sha256(std::string_view data) {
  Digest d{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), d.data(), &len, sha256md(), nullptr) != 1 ||
      len != d.size()) {
    // Only an allocation failure inside OpenSSL gets here.
    throw std::bad_alloc();
  }
  return d;
}

Digest HmacSha256(std::string_view key, std::string_view data) {
  Digest d{};
  unsigned int len = 0;
  if (!HMAC(sha256md(), key.data(), static_cast<int>(key.size()), u8(data), data.size(), d.data(),
            &len) ||
      len != d.size()) {
    throw std::bad_alloc();
  }
  return d;
}

Result<std::string> Pbkdf2Sha256(std::string_view password, std::string_view salt, int iterations,
                                 size_t len) {
  if (iterations < 1) return Fail("key derivation failed: bad iteration count");
  std::string out(len, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), u8(salt),
                        static_cast<int>(salt.size()), iterations, sha256md(),
                        static_cast<int>(len), reinterpret_cast<unsigned char*>(out.data())) != 1) {
    return Fail("key derivation failed");
  }
  return out;
}

Status GcmSeal(const SecretKey& key, const uint8_t* nonce, std::string_view plain,
               std::string_view aad, char* out) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail("encryption failed");
  int n = 0;
  auto* o = reinterpret_cast<unsigned char*>(out);
  if (EVP_EncryptInit_ex2(ctx.get(), aes256gcm(), key.bytes.data(), nonce, nullptr) != 1)
    return Fail("encryption failed");
  // A null output buffer marks the input as associated data: the tag covers it but it is not
  // written out, so opening needs the same aad.
  if (!aad.empty() &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, u8(aad), static_cast<int>(aad.size())) != 1)
    return Fail("encryption failed");
  size_t done = 0;
  // EVP lengths are int: feed large payloads in pieces.
  while (done < plain.size()) {
    size_t piece = std::min<size_t>(plain.size() - done, 1u << 30);
    if (EVP_EncryptUpdate(ctx.get(), o + done, &n, u8(plain) + done, static_cast<int>(piece)) != 1)
      return Fail("encryption failed");
    // GCM writes as many bytes as it reads, so done is the offset into both input and output.
    done += static_cast<size_t>(n);
  }
  if (EVP_EncryptFinal_ex(ctx.get(), o + done, &n) != 1) return Fail("encryption failed");
  done += static_cast<size_t>(n);
  // The tag exists only after the final call, which adds no bytes in GCM. For 100 bytes of
  // plaintext done is 100, and the tag fills out[100] to out[115].
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), o + done) !=
      1)
    return Fail("encryption failed");
  return Ok();
}

bool GcmOpen(const SecretKey& key, const uint8_t* nonce, std::string_view sealed,
             std::string_view aad, std::string& out) {
  // Cleared before sealed is read, so sealed must not point into out.
  out.clear();
  // Exactly 16 bytes passes: that is a sealed empty plaintext, and its tag is still checked.
  if (sealed.size() < kTagSize) return false;
  const size_t ctLen = sealed.size() - kTagSize;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  int n = 0;
  if (EVP_DecryptInit_ex2(ctx.get(), aes256gcm(), key.bytes.data(), nonce, nullptr) != 1)
    return false;
  if (!aad.empty() &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &n, u8(aad), static_cast<int>(aad.size())) != 1)
    return false;
  // Decrypting into a local keeps unverified bytes from the caller when a later step fails.
  std::string plain;
  plain.resize(ctLen);
  auto* o = reinterpret_cast<unsigned char*>(plain.data());
  size_t done = 0;
  while (done < ctLen) {
    size_t piece = std::min<size_t>(ctLen - done, 1u << 30);
    if (EVP_DecryptUpdate(ctx.get(), o + done, &n, u8(sealed) + done, static_cast<int>(piece)) != 1)
      return false;
    done += static_cast<size_t>(n);
  }
  unsigned char tag[kTagSize];
  // Copied because the ctrl call takes a non-const pointer and sealed is read-only.
  std::memcpy(tag, sealed.data() + ctLen, kTagSize);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) != 1)
    return false;
  // This call compares the tag, so the tag has to be set before it.
  if (EVP_DecryptFinal_ex(ctx.get(), o + done, &n) != 1) {
    Cleanse(plain.data(), plain.size());
    return false;
  }
  out = std::move(plain);
  return true;
}

}  // namespace vw::repo::crypto

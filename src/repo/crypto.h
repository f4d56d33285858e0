// The repository's cryptographic primitives over OpenSSL EVP: SHA-256,
// HMAC-SHA-256, PBKDF2-HMAC-SHA-256 and AES-256-GCM with 12-byte nonces and
// 16-byte tags. Internal to the repository library; all functions are safe
// to call from several threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vw::repo::crypto {

using Digest = std::array<uint8_t, 32>;

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

// A 32-byte secret that wipes itself.
struct SecretKey {
  std::array<uint8_t, kKeySize> bytes{};
  SecretKey() = default;
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey();
  std::string_view view() const {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  }
};

// Overwrites a buffer so that the optimiser keeps the write.
void Cleanse(void* p, size_t n);

Digest Sha256(std::string_view data);
Digest HmacSha256(std::string_view key, std::string_view data);
// len bytes of PBKDF2 with HMAC-SHA-256.
Result<std::string> Pbkdf2Sha256(std::string_view password, std::string_view salt, int iterations,
                                 size_t len);

// Seals plain under key: writes plain.size() + 16 bytes (ciphertext, then
// tag) to out.
Status GcmSeal(const SecretKey& key, const uint8_t* nonce, std::string_view plain,
               std::string_view aad, char* out);
// Opens sealed (ciphertext followed by the 16-byte tag). False when the tag
// does not check or sealed is shorter than a tag; out then holds nothing.
bool GcmOpen(const SecretKey& key, const uint8_t* nonce, std::string_view sealed,
             std::string_view aad, std::string& out);

}  // namespace vw::repo::crypto

/*
 * Derives keys and wraps or unwraps the master key, with no state between calls. A password and
 * salt give the wrapping key, which opens the stored master key, which in turn yields the two
 * working keys.
 */
#include "repo/keys.h"

#include <cstring>

#include "base/random.h"

namespace vw::repo {

DerivedKeys deriveKeys(std::string_view masterKey) {
  DerivedKeys k;
  k.encryption.bytes = crypto::HmacSha256(masterKey, kEncryptionKeyLabel);
  k.identifier.bytes = crypto::HmacSha256(masterKey, kIdentifierKeyLabel);
  return k;
}

Result<crypto::SecretKey> passwordKey(std::string_view password, std::string_view salt,
                                      int iterations) {
  VW_ASSIGN(std::string raw, crypto::Pbkdf2Sha256(password, salt, iterations, crypto::kKeySize));
  crypto::SecretKey k;
  std::memcpy(k.bytes.data(), raw.data(), k.bytes.size());
  // The derived key is wiped from the heap string, as freeing it would leave the bytes in memory.
  crypto::Cleanse(raw.data(), raw.size());
  return k;
}

Result<std::string> wrapMasterKey(const crypto::SecretKey& kek, std::string_view masterKey) {
  // With a 32-byte master key this is 12 + 32 + 16 = 60 bytes.
  std::string out(crypto::kNonceSize + masterKey.size() + crypto::kTagSize, '\0');
  VW_TRY(SecureRandom(out.data(), crypto::kNonceSize));
  VW_TRY(crypto::GcmSeal(kek, reinterpret_cast<const uint8_t*>(out.data()), masterKey,
                         kFormatLabel, out.data() + crypto::kNonceSize));
  return out;
}

bool unwrapMasterKey(const crypto::SecretKey& kek, std::string_view wrapped, std::string& master) {
  // Keeps substr below from throwing on input shorter than the nonce.
  if (wrapped.size() < crypto::kNonceSize + crypto::kTagSize) return false;
  return crypto::GcmOpen(kek, reinterpret_cast<const uint8_t*>(wrapped.data()),
                         wrapped.substr(crypto::kNonceSize), kFormatLabel, master);
}

}  // namespace vw::repo

// The repository's key schedule.
//
// A repository's master key (32 random bytes, made once) is wrapped with
// AES-256-GCM under a key-encryption key that PBKDF2-HMAC-SHA-256 derives
// from the password and salt. Two working keys come from the master key:
// the encryption key (sealing of blob and point files) and the identifier
// key (keyed blob identifiers), each HMAC-SHA-256 of the master key over a
// fixed label.
//
// THE LABELS BELOW ARE PART OF THE ON-DISK FORMAT. Every repository ever
// written depends on them; changing a single byte makes every encrypted
// repository unreadable. tests/fixtures/repo-v1-encrypted freezes them.
#pragma once

#include <string_view>

#include "base/error.h"
#include "repo/crypto.h"

namespace vw::repo {

// The format label: the config's "format" value and the associated data of
// the wrapped master key.
inline constexpr std::string_view kFormatLabel = "morvane-backup";
// Mixed into the encryption key (25 ASCII bytes).
inline constexpr std::string_view kEncryptionKeyLabel = "morvane-backup/encrypt/v1";
// Mixed into the identifier key (18 ASCII bytes).
inline constexpr std::string_view kIdentifierKeyLabel = "morvane-backup/ids";

static_assert(kFormatLabel.size() == 14);
static_assert(kEncryptionKeyLabel.size() == 25);
static_assert(kIdentifierKeyLabel.size() == 18);

// PBKDF2 iterations for keys wrapped by this program.
inline constexpr int kDefaultIterations = 300000;
// A config's iteration count must lie in this range to be opened: fewer is
// not a key this program made, more would let a crafted config hang Open.
inline constexpr int kMinIterations = 1000;
inline constexpr int kMaxIterations = 10000000;

struct DerivedKeys {
  crypto::SecretKey encryption;
  crypto::SecretKey identifier;
};
DerivedKeys deriveKeys(std::string_view masterKey);

// The key-encryption key of a password.
Result<crypto::SecretKey> passwordKey(std::string_view password, std::string_view salt,
                                      int iterations);

// nonce (12) + sealed master key + tag (16), associated data the format label.
Result<std::string> wrapMasterKey(const crypto::SecretKey& kek, std::string_view masterKey);
// False when the password (its key) does not open the wrapped key.
bool unwrapMasterKey(const crypto::SecretKey& kek, std::string_view wrapped, std::string& master);

}  // namespace vw::repo

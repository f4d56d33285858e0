// The central console's TLS identity: a self-signed certificate with an
// ECDSA P-256 key, made once and kept as "cert.pem" and "key.pem" in the
// central folder (key.pem with mode 0600), and its SHA-256 fingerprint, which
// join codes carry and agents pin.
#pragma once

#include <string>

#include "base/clock.h"
#include "base/error.h"

namespace vw::console {

struct tlsIdentity {
  std::string certPEM;      // one CERTIFICATE block
  std::string keyPEM;       // one EC PRIVATE KEY block (SEC 1)
  std::string fingerprint;  // SHA-256 of the certificate's DER, 64 lower-case hex
};

// Loads the pair from dir; when it is missing or unreadable, makes a new
// identity (subject "Vaultwick Central Console <host>", valid from a day
// before now for 30 years, one DNS name, server authentication), writes it
// and loads it back, so a folder that can't be written fails here.
Result<tlsIdentity> certificate(const std::string& dir, const std::string& host, const Clock& clock);

// Parses a PEM pair and checks that the key belongs to the certificate.
Result<tlsIdentity> loadIdentity(const std::string& certPEM, const std::string& keyPEM);

// SHA-256 over DER bytes as 64 lower-case hex characters.
std::string fingerprintOf(const unsigned char* der, size_t len);

}  // namespace vw::console

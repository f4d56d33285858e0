/*
 * Keeps a server's TLS identity: a P-256 key and a self-signed certificate, stored as two PEM
 * files, and the certificate's SHA-256 as its fingerprint. The entry point, certificate, reads
 * both files and has loadIdentity parse them and check that they belong together. When that fails,
 * makeIdentity builds a new pair, which is written, read back and loaded the same way, so the
 * fingerprint describes what is on disk. A new certificate has a new fingerprint, and clients that
 * pinned the old one will refuse it.
 */
#include "central/identity.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "base/encoding.h"
#include "base/winpath.h"
#include "platform/fs.h"

namespace vw::console {

namespace {

// Turns an OpenSSL free function into a unique_ptr deleter, so each early return releases what was
// made so far.
template <typename T, void (*F)(T*)>
struct deleter {
  void operator()(T* p) const { F(p); }
};
// BIO_free returns an int, while the deleter template accepts only functions returning void.
void freeBio(BIO* b) { BIO_free(b); }
using BioPtr = std::unique_ptr<BIO, deleter<BIO, freeBio>>;
using X509Ptr = std::unique_ptr<X509, deleter<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, deleter<EVP_PKEY, EVP_PKEY_free>>;
using BNPtr = std::unique_ptr<BIGNUM, deleter<BIGNUM, BN_free>>;

// The pointer obtained here belongs to the BIO, so the bytes are copied out before the BIO is
// freed. An empty BIO gives an empty string.
std::string bioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

tl::unexpected<Error> sslFail(const char* what) { return Fail(std::string("cannot ") + what); }

bool addExt(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject because it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  // X509_add_ext stores a copy, so ext is freed here whether or not adding it worked; -1 appends
  // at the end.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A new key and self-signed certificate as PEM texts.
Result<tlsIdentity> makeIdentity(const std::string& host, const Clock& clock) {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return sslFail("make the key");
  X509Ptr cert(X509_new());
  if (!cert) return sslFail("make the certificate");
  // The field counts from zero: 2 means X.509 version 3, which the extensions below need.
  X509_set_version(cert.get(), 2);

  // A random serial below 2^62.
  unsigned char rnd[8];
  if (RAND_bytes(rnd, sizeof rnd) != 1) return sslFail("read the secure random source");
  // BN_bin2bn takes the first byte as the most significant, so this mask clears bits 63 and 62:
  // 0xFF becomes 0x3F.
  rnd[0] &= 0x3F;
  BNPtr serial(BN_bin2bn(rnd, sizeof rnd, nullptr));
  if (!serial || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) {
    return sslFail("set the serial number");
  }

  const int64_t now = clock.Now().UnixSec();
  const Time notAfter = clock.Now().UTC();
  // Thirty calendar years on.
  Civil c = notAfter.ToCivil();
  // Only the year moves; the date and time of day stay. For example, 10 March 2025 12:00:00 UTC
  // gives 10 March 2055 12:00:00, where the hour adds 12 * 3600 = 43200 seconds to the day's
  // start.
  int64_t until = Time::FromUnix(DaysFromCivil(c.year + 30, c.month, c.day) * 86400 +
                                  c.hour * 3600 + c.minute * 60 + c.second)
                      .UnixSec();
  // Validity starts 86400 seconds, one day, in the past, so a peer whose clock is a few hours slow
  // does not find the certificate not yet valid.
  if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(now - 86400)) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(until))) {
    return sslFail("set the validity");
  }

  X509_NAME* name = X509_get_subject_name(cert.get());
  const std::string cn = "Vaultwick Central Console " + host;
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Morvane Quorlina"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Copies the finished subject name, so it has to follow both entries above; equal names mark the
  // certificate as self-issued.
  X509_set_issuer_name(cert.get(), name);
  if (!X509_set_pubkey(cert.get(), key.get())) return sslFail("set the public key");
  if (!addExt(cert.get(), NID_key_usage, "critical,digitalSignature") ||
      !addExt(cert.get(), NID_ext_key_usage, "serverAuth")) {
    return sslFail("set the key usage");
  }
  // An empty host gets no alternative name at all; a host "pc1" gives "DNS:pc1".
  if (!host.empty() && !addExt(cert.get(), NID_subject_alt_name, ("DNS:" + host).c_str())) {
    return sslFail("set the host name");
  }
  // Signing comes last because the signature covers every field and extension set above.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return sslFail("sign the certificate");

  BioPtr cb(BIO_new(BIO_s_mem())), kb(BIO_new(BIO_s_mem()));
  if (!cb || !kb || PEM_write_bio_X509(cb.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey_traditional(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return sslFail("encode the certificate");
  }
  // The fingerprint is left unset here; loadIdentity computes it when the saved pair is read back.
  tlsIdentity id;
  id.certPEM = bioText(cb.get());
  id.keyPEM = bioText(kb.get());
  return id;
}

}  // namespace

std::string fingerprintOf(const unsigned char* der, size_t len) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(der, len, md);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

Result<tlsIdentity> loadIdentity(const std::string& certPEM, const std::string& keyPEM) {
  BioPtr cb(BIO_new_mem_buf(certPEM.data(), static_cast<int>(certPEM.size())));
  BioPtr kb(BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size())));
  if (!cb || !kb) return Fail("out of memory");
  X509Ptr cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  if (!cert) return Fail("tls: failed to find any PEM data in certificate input");
  KeyPtr key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  if (!key) return Fail("tls: failed to find any PEM data in key input");
  // Two files that each parse can still come from different pairs, and a handshake with them would
  // fail.
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    return Fail("tls: private key does not match public key");
  }
  unsigned char* der = nullptr;
  int n = i2d_X509(cert.get(), &der);
  if (n <= 0) return Fail("tls: cannot encode the certificate");
  tlsIdentity id{certPEM, keyPEM, fingerprintOf(der, static_cast<size_t>(n))};
  OPENSSL_free(der);
  return id;
}

Result<tlsIdentity> certificate(const std::string& dir, const std::string& host, const Clock& clock) {
  const std::string certPath = winpath::Join(dir, "cert.pem");
  const std::string keyPath = winpath::Join(dir, "key.pem");
  auto certText = platform::ReadWholeFile(certPath);
  auto keyText = platform::ReadWholeFile(keyPath);
  // One missing, unreadable or mismatched file is enough to replace both.
  if (certText && keyText) {
    if (auto id = loadIdentity(*certText, *keyText)) return id;
  }
  auto made = makeIdentity(host, clock);
  if (!made) return made;
  // Write failures show up as the load failure below.
  (void)platform::WriteFileAtomic(certPath, made->certPEM, 0600);
  (void)platform::WriteFileAtomic(keyPath, made->keyPEM, 0600);
  // Reading back also catches a half-done replacement: a new cert.pem beside an old key.pem fails
  // the match in loadIdentity.
  auto c2 = platform::ReadWholeFile(certPath);
  if (!c2) return tl::unexpected(c2.error());
  auto k2 = platform::ReadWholeFile(keyPath);
  if (!k2) return tl::unexpected(k2.error());
  return loadIdentity(*c2, *k2);
}

}  // namespace vw::console

/*
 * Posts JSON over HTTPS to a server recognised by the SHA-256 of its certificate. The constructor
 * makes one curl handle, and postJSON reuses it, setting the options afresh and clearing the
 * per-request fields on each call. While a request runs, curl hands the same state object to
 * sslSetup, which installs verifyPin for the handshake, and to collect, which gathers the answer.
 * Those callbacks can only return a code, so they leave the reason in the state, where postJSON
 * turns it into an error. Calls on one object must not overlap.
 */
#include "central/client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <mutex>

#include "base/text.h"
#include "central/identity.h"
#include "central/protocol.h"

namespace vw::console {

struct pinnedClient::state {
  std::string pin;      // lower case
  long timeoutSec = 60;
  CURL* curl = nullptr;
  std::string failure;  // the pin check's own text, when it refused
  std::string body;     // the answer being read
  bool tooLarge = false;
};

namespace {

// The handshake's peer check: the pin instead of chain and name.
int verifyPin(X509_STORE_CTX* store, void* arg) {
  auto* s = static_cast<pinnedClient::state*>(arg);
  X509* cert = X509_STORE_CTX_get0_cert(store);
  if (!cert) {
    s->failure = "no certificate";
    return 0;
  }
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer itself, so it has to be released with
  // OPENSSL_free after hashing.
  int n = i2d_X509(cert, &der);
  if (n <= 0) {
    s->failure = "no certificate";
    return 0;
  }
  std::string fp = fingerprintOf(der, static_cast<size_t>(n));
  OPENSSL_free(der);
  // An exact comparison: the constructor lowered the pin, so fingerprintOf must keep giving
  // lower-case hex or every handshake would be refused.
  if (fp != s->pin) {
    s->failure = kPinMismatch;
    return 0;
  }
  return 1;
}

CURLcode sslSetup(CURL*, void* sslctx, void* arg) {
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  // Without SSL_VERIFY_PEER the callback's refusal would not end the
  // handshake.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verifyPin, arg);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  return CURLE_OK;
}

size_t collect(char* data, size_t size, size_t n, void* arg) {
  auto* s = static_cast<pinnedClient::state*>(arg);
  const size_t len = size * n;
  // Tested before appending, so body never grows past the limit; an answer of exactly
  // kMaxAnswerBody bytes still passes.
  if (s->body.size() + len > kMaxAnswerBody) {
    s->tooLarge = true;
    return 0;  // ends the transfer
  }
  s->body.append(data, len);
  return len;
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

pinnedClient::pinnedClient(std::string fingerprint, std::chrono::seconds timeout) : s_(new state) {
  globalInit();
  s_->pin = ToLowerAscii(fingerprint);
  s_->timeoutSec = static_cast<long>(timeout.count());
  s_->curl = curl_easy_init();
}

pinnedClient::~pinnedClient() {
  if (s_->curl) curl_easy_cleanup(s_->curl);
}

Result<Json> pinnedClient::postJSON(const std::string& url, const std::map<std::string, std::string>& headers,
                                    const Json& body) {
  CURL* c = s_->curl;
  if (!c) return Fail("Post \"" + url + "\": cannot start the HTTPS client");
  const std::string text = DumpJSON(body);
  curl_slist* hl = curl_slist_append(nullptr, "Content-Type: application/json");
  for (const auto& [k, v] : headers) hl = curl_slist_append(hl, (k + ": " + v).c_str());
  // A header name with no value removes curl's own header. Otherwise curl may send "Expect:
  // 100-continue" with a larger body and wait for the server's go-ahead.
  hl = curl_slist_append(hl, "Expect:");

  s_->failure.clear();
  s_->body.clear();
  s_->tooLarge = false;
  // Clears the options but keeps open connections, so a later call may reuse one whose handshake
  // has already passed the pin check.
  curl_easy_reset(c);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // curl stores only the pointer, so text has to live until the transfer ends.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, text.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hl);
  // The empty string also overrides proxy settings from the environment.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  // The pin replaces the chain check: no CA store is needed or read.
  curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(c, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, sslSetup);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, s_.get());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, s_->timeoutSec);
  curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, 90L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, s_.get());
  const CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(hl);

  if (rc != CURLE_OK) {
    // After a refusal by a callback, curl's own code is only a general TLS or write error, so the
    // recorded reasons come first.
    std::string cause = !s_->failure.empty() ? s_->failure
                        : s_->tooLarge       ? "the answer is too large"
                                             : curl_easy_strerror(rc);
    return Fail("Post \"" + url + "\": " + cause);
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Parsed before the status is looked at, because a refusal may carry its text in JSON too. A
  // body that does not parse is an error only for status 200; otherwise the status number is
  // reported.
  auto j = ParseBounded(s_->body);
  if (status == 200) {
    if (!j) return Fail("Post \"" + url + "\": " + j.error().message());
    return *j;
  }
  if (j && j->is_object()) {
    if (const Json* e = FindMember(*j, "error"); e && e->is_string() && !e->get<std::string>().empty()) {
      return Fail(e->get<std::string>());
    }
  }
  return Fail("HTTP " + std::to_string(status));
}

}  // namespace vw::console

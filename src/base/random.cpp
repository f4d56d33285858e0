/*
 * Fills buffers with secure random bytes from OpenSSL, or from a replacement source while one is
 * set. The byte-string and hex forms both build on the raw fill.
 */
#include "base/random.h"

#include <openssl/rand.h>

#include <climits>
#include <mutex>

#include "base/encoding.h"

namespace vw {

namespace {
std::mutex g_mu;  // guards g_source
RandomSource g_source;
}  // namespace

Status SecureRandom(void* buf, size_t n) {
  RandomSource src;
  {
    // The source is copied out so that it runs without the lock held; a slow one does not block
    // other threads.
    std::lock_guard<std::mutex> lk(g_mu);
    src = g_source;
  }
  if (src) return src(buf, n);
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    // RAND_bytes takes an int count, so larger requests are split into INT_MAX pieces.
    int chunk = n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
    if (RAND_bytes(p, chunk) != 1) return Fail("the secure random source failed");
    p += chunk;
    n -= static_cast<size_t>(chunk);
  }
  return Ok();
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  VW_TRY(SecureRandom(out.data(), n));
  return out;
}

Result<std::string> RandHex(size_t n) {
  VW_ASSIGN(std::string b, RandomBytes(n));
  return HexEncode(b);
}

void SetRandomSourceForTest(RandomSource src) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_source = std::move(src);
}

}  // namespace vw

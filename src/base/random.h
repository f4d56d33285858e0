// The secure random source. A failure of the source is an error that every
// caller passes on; no caller falls back to weaker randomness.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "base/error.h"

namespace vw {

// Fills buf with n secure random bytes.
Status SecureRandom(void* buf, size_t n);
Result<std::string> RandomBytes(size_t n);
// n random bytes as 2n lower-case hex characters.
Result<std::string> RandHex(size_t n);

// Tests replace the source (nullptr restores OpenSSL's).
using RandomSource = std::function<Status(void*, size_t)>;
void SetRandomSourceForTest(RandomSource src);

}  // namespace vw

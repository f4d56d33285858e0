// The console password hash and the comparison of secrets.
#include <gtest/gtest.h>

#include <string>

#include "console/auth.h"

namespace vw::console {
namespace {

// Pins the password hash to known answers for a plain, an empty and a non-ASCII password, then
// checks the secret comparison on equal, differing and shorter strings.
TEST(ConsoleAuth, HashPasswordMatchesKnownAnswers) {
  // Computed independently with Python's hashlib.pbkdf2_hmac("sha256", ...,
  // 200000, 32), then standard base64.
  std::string counting;
  // The bytes 0 to 15 start with a NUL, so the salt has to be taken by length.
  for (int i = 0; i < 16; i++) counting += static_cast<char>(i);
  struct Case {
    std::string password;
    std::string salt;
    std::string hash;
  };
  const Case cases[] = {
      {"secret1", counting, "WXxWNL45/J94GL5qwNxoxSgeuQzu/7SPf/spglTKSpo="},
      {"", std::string(16, '\0'), "SG6OuNa4ysh7mshueUOu7KUHvNHML/uVjicqMAsu2og="},
      {"p\xc3\xa4ssw\xc3\xb6rd\xe2\x9c\x93", "saltsaltsaltsalt",
       "ddyqoBo++KAGXNtOAG272dw2jpVPrz5/18rp/cW7Tb0="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    std::string h = hashPassword(c.password, c.salt);
    EXPECT_EQ(h, c.hash);
    // 32 bytes make 44 base64 characters, the last one padding.
    EXPECT_EQ(h.size(), 44u);
    EXPECT_EQ(h.back(), '=');
  }
}

TEST(ConsoleAuth, SecretsEqual) {
  EXPECT_TRUE(secretsEqual("", ""));
  EXPECT_TRUE(secretsEqual("abc", "abc"));
  EXPECT_FALSE(secretsEqual("abc", "abd"));
  EXPECT_FALSE(secretsEqual("abc", "ab"));
  // The strings differ only after a NUL, where a C string comparison would stop.
  EXPECT_FALSE(secretsEqual(std::string("a\0c", 3), std::string("a\0d", 3)));
}

}  // namespace
}  // namespace vw::console

// What the checked-in repository tests/fixtures/repo-v1-encrypted holds:
// shared by the program that made it (make_repo_fixture.cpp) and the test
// that reads it on every run (tests/unit/repo_fixture_test.cpp).
#pragma once

#include <string>

namespace vw::fixture {

inline constexpr char kPassword[] = "correct horse battery staple";
inline constexpr char kCreated[] = "2024-03-05T14:30:00Z";
inline const std::string kHello = "Hello from a frozen repository.\n";

// A file large and repetitive enough to be stored compressed.
inline std::string play() {
  std::string s;
  while (s.size() < 5000) s += "All work and no play. ";
  return s;
}

}  // namespace vw::fixture

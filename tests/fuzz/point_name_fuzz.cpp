// Restore-point names, which come from file names on a backup drive and
// from requests, and become paths.
#include <set>

#include "base/timeval.h"
#include "harness.h"
#include "repo/point.h"

namespace {

int num(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view name(reinterpret_cast<const char*>(data), size);
  if (!vw::repo::validPointName(name)) return 0;
  // A valid name never leaves its folder.
  FUZZ_CHECK(name.find_first_of("/\\:.") == std::string_view::npos, std::string(name));
  // Its stamp is the name the same time gets (TZ is UTC here, so every
  // civil time exists once).
  auto t = vw::Time::FromLocalCivil(num(name.substr(0, 4)), num(name.substr(5, 2)),
                                    num(name.substr(8, 2)), num(name.substr(11, 2)),
                                    num(name.substr(13, 2)), num(name.substr(15, 2)));
  std::string made = vw::repo::newPointName(t, {});
  FUZZ_CHECK(made == name.substr(0, 17), made + " for " + std::string(name));
  // A taken name gets a suffix that is itself a valid name.
  std::string next = vw::repo::newPointName(t, {made});
  FUZZ_CHECK(vw::repo::validPointName(next), next);
  return 0;
}

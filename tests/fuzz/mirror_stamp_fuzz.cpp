// Version stamps of a mirror, read from folder names on a backup drive.
#include "harness.h"
#include "mirror/versions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view name(reinterpret_cast<const char*>(data), size);
  auto t = vw::mirror::parseMirrorStamp(name);
  if (!t) return 0;
  // Only an exact stamp is one, so the time it names gives it back (TZ is
  // UTC here).
  std::string again = vw::mirror::mirrorStamp(*t);
  FUZZ_CHECK(again == name, again + " for " + std::string(name));
  return 0;
}

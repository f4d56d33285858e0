// The disk layout as PowerShell prints it (JSON after whatever else the
// script wrote).
#include "harness.h"
#include "image/layout.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view out(reinterpret_cast<const char*>(data), size);
  vw::Result<vw::image::DiskLayout> l;
  {
    vw::fuzz::MemoryBound bound(vw::fuzz::boundFor(size));
    l = vw::image::parseLayout(out, std::nullopt);
  }
  if (!l) {
    FUZZ_CHECK(!l.error().message().empty());
    return 0;
  }
  // The layout is stored in the chain record and read back from there.
  std::string once = vw::DumpJSON(vw::image::ToJSON(*l));
  auto j = vw::ParseJSON(once);
  FUZZ_CHECK(j.has_value(), once);
  auto again = vw::image::LayoutFromJSON(*j);
  FUZZ_CHECK(again.has_value(), once);
  std::string twice = vw::DumpJSON(vw::image::ToJSON(*again));
  FUZZ_CHECK(once == twice, once + " became " + twice);
  return 0;
}

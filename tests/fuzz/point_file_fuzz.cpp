// A restore point's file (<name>.hbp) through LoadPoint.
#include <algorithm>

#include "base/winpath.h"
#include "point_harness.h"

namespace {
constexpr char kName[] = "2024-03-05_143000";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const vw::repo::Repo& r = vw::fuzz::testRepo(false);
  const std::string path = vw::winpath::Join(r.pointsDir(), std::string(kName) + ".hbp");
  size_t json = vw::fuzz::writePointFile(r, path, std::string("point:") + kName, data, size, size_t{1} << 30);
  // A point holds as many entries as its JSON names: the bound follows the
  // JSON, which gzip may make far smaller than the file.
  vw::Result<vw::repo::Point> p;
  {
    vw::fuzz::MemoryBound bound(vw::fuzz::boundFor(std::max(size, json)));
    p = r.LoadPoint(kName);
  }
  if (!p) {
    FUZZ_CHECK(!p.error().message().empty());
    return 0;
  }
  FUZZ_CHECK(p->Name == kName);
  // A loaded point saved again loads the same.
  vw::repo::Point again = *p;
  FUZZ_CHECK(r.SavePoint(again).has_value());
  auto back = r.LoadPoint(kName);
  FUZZ_CHECK(back.has_value(), back ? "" : back.error().message());
  std::string once = vw::repo::pointio::GzipPoint(again);
  std::string twice = vw::repo::pointio::GzipPoint(*back);
  FUZZ_CHECK(once == twice);
  return 0;
}

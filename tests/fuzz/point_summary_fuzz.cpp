// A restore point's summary (<name>.sum) through the summary loader.
#include <algorithm>

#include "base/winpath.h"
#include "point_harness.h"

namespace {
constexpr char kName[] = "2024-03-05_143000";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const vw::repo::Repo& r = vw::fuzz::testRepo(false);
  const std::string path = vw::winpath::Join(r.pointsDir(), std::string(kName) + ".sum");
  const std::string assoc = std::string("sum:") + kName;
  vw::fuzz::writePointFile(r, path, assoc, data, size, 1);
  // A summary is a few lines of text, however well its file compresses: the
  // bound follows the file.
  vw::repo::Summary s;
  vw::Status st;
  {
    vw::fuzz::MemoryBound bound(vw::fuzz::boundFor(size));
    st = vw::repo::pointio::LoadSummary(r, path, assoc, s);
  }
  if (!st) {
    FUZZ_CHECK(!st.error().message().empty());
    return 0;
  }
  // Written back, it reads the same.
  std::string once = vw::repo::pointio::GzipSummary(s);
  vw::repo::Summary again;
  FUZZ_CHECK(vw::repo::pointio::ParseGzipped(once, again, nullptr).has_value());
  again.Name = s.Name;
  FUZZ_CHECK(vw::repo::pointio::GzipSummary(again) == once);
  return 0;
}

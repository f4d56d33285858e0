// DISM's output stream, read as it arrives from the child process.
#include <vector>

#include "harness.h"
#include "image/dism.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view out(reinterpret_cast<const char*>(data), size);
  std::vector<double> whole, pieces;
  std::string kept;
  {
    vw::fuzz::MemoryBound bound(vw::fuzz::boundFor(size));
    vw::image::DismReader r([&](double p) { whole.push_back(p); });
    r.Feed(out);
    r.Finish();
    kept = r.Output();
    FUZZ_CHECK(r.Kept().size() <= vw::image::kDismKeptPieces);
    for (const auto& p : r.Kept()) {
      FUZZ_CHECK(!p.empty() && p.size() <= vw::image::kDismMaxPiece);
      FUZZ_CHECK(p.find_first_of("\r\n") == std::string::npos, p);
    }
    std::string fail = r.FailureLine();
    FUZZ_CHECK(fail.empty() == r.Kept().empty());
    FUZZ_CHECK(vw::image::highestIndex(out) >= 0);
  }
  for (double p : whole) FUZZ_CHECK(p >= 0 && p <= 999.9);

  // The stream arrives in pieces of any size: the result is the same.
  vw::image::DismReader r([&](double p) { pieces.push_back(p); });
  size_t step = size == 0 ? 1 : 1 + data[0] % 7;
  for (size_t at = 0; at < size; at += step) r.Feed(out.substr(at, step));
  r.Finish();
  FUZZ_CHECK(r.Output() == kept);
  FUZZ_CHECK(pieces == whole);
  return 0;
}

// The body of a restore request (points, browse, search, versions, start),
// through the JSON envelope and the restore decoder.
#include "console/requests.h"
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  httplib::Request req;
  req.body.assign(reinterpret_cast<const char*>(data), size);
  vw::console::restoreIn in;
  {
    vw::fuzz::MemoryBound bound(vw::fuzz::boundFor(size));
    in = vw::console::decodeRestore(req);
  }
  // Every value came from the body.
  size_t total = in.job.size() + in.ext.size() + in.point.size() + in.dir.size() + in.q.size() +
                 in.path.size() + in.target.size() + in.conflict.size();
  for (const auto& p : in.paths) total += p.size();
  FUZZ_CHECK(total <= size * 4, std::to_string(total));
  return 0;
}

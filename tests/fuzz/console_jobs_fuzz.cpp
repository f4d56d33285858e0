// The body of a job save request, through the JSON envelope and the job
// decoder.
#include "console/requests.h"
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  httplib::Request req;
  req.body.assign(reinterpret_cast<const char*>(data), size);
  vw::Result<vw::console::jobIn> in;
  {
    vw::fuzz::MemoryBound bound(vw::fuzz::boundFor(size));
    in = vw::console::decodeJobSave(req);
  }
  if (!in) {
    FUZZ_CHECK(!in.error().message().empty());
    return 0;
  }
  // The job is stored in the settings file and read back from there.
  std::string once = vw::DumpJSON(in->job.ToJSON());
  auto j = vw::ParseJSON(once);
  FUZZ_CHECK(j.has_value(), once);
  std::vector<std::string> errors;
  auto again = vw::engine::Job::FromJSON(*j, &errors);
  FUZZ_CHECK(errors.empty(), once + ": " + errors.front());
  std::string twice = vw::DumpJSON(again.ToJSON());
  FUZZ_CHECK(once == twice, once + " became " + twice);
  return 0;
}

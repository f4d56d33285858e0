// "states.json": the job manager's last-run state of each job.
#include "engine/jobstates.h"
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  vw::engine::StateTable t;
  {
    vw::fuzz::MemoryBound bound(vw::fuzz::boundFor(size));
    t = vw::engine::DecodeStates(text);
  }
  // What was kept is written back and reads again the same.
  std::string once = vw::engine::EncodeStates(t);
  std::string twice = vw::engine::EncodeStates(vw::engine::DecodeStates(once));
  FUZZ_CHECK(once == twice, once + " became " + twice);
  return 0;
}

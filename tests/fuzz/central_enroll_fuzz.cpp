// An enrolment request as the central's listener reads it.
#include "central/protocol.h"
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  vw::console::enrollIn in;
  {
    vw::fuzz::MemoryBound bound(vw::fuzz::boundFor(size));
    auto j = vw::console::ParseBounded(text);
    if (!j || !in.FromJSON(*j)) return 0;
  }
  // What is accepted writes back and reads again to the same request.
  vw::console::enrollIn again;
  FUZZ_CHECK(again.FromJSON(in.ToJSON()).has_value());
  FUZZ_CHECK(again.ToJSON() == in.ToJSON());
  return 0;
}

// "sizes.json": the size of each job's backup.
#include "engine/jobstates.h"
#include "harness.h"

// Decodes arbitrary bytes as a size table under a memory bound tied to the input's length, then
// requires that encoding and decoding give the same table.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  vw::engine::SizeTable t;
  {
    vw::fuzz::MemoryBound bound(vw::fuzz::boundFor(size));
    t = vw::engine::DecodeSizes(text);
  }
  std::string once = vw::engine::EncodeSizes(t);
  auto again = vw::engine::DecodeSizes(once);
  FUZZ_CHECK(again == t, once);
  return 0;
}

// A sync request as the central's listener reads it, and a sync answer as
// the agent reads it.
#include "central/protocol.h"
#include "harness.h"

// Parses the bytes once and offers the same JSON to both decoders, as either may accept it. A
// refusal is no failure and just skips that type's checks. The memory bound covers parsing and
// decoding and ends before the round trips.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  vw::console::syncIn in;
  vw::console::syncOut out;
  bool inOK = false, outOK = false;
  {
    vw::fuzz::MemoryBound bound(vw::fuzz::boundFor(size));
    auto j = vw::console::ParseBounded(text);
    if (!j) return 0;
    inOK = in.FromJSON(*j).has_value();
    outOK = out.FromJSON(*j).has_value();
  }
  if (inOK) {
    // FromJSON must not let longer lists through, so accepted ones fit these limits.
    FUZZ_CHECK(in.Runs.size() <= vw::console::kMaxSyncRuns);
    FUZZ_CHECK(in.Jobs.size() <= vw::console::kMaxSyncItems && in.Tasks.size() <= vw::console::kMaxSyncItems);
    vw::console::syncIn again;
    FUZZ_CHECK(again.FromJSON(in.ToJSON()).has_value());
    FUZZ_CHECK(vw::DumpJSON(again.ToJSON()) == vw::DumpJSON(in.ToJSON()));
  }
  if (outOK) {
    vw::console::syncOut again;
    FUZZ_CHECK(again.FromJSON(out.ToJSON()).has_value());
    FUZZ_CHECK(vw::DumpJSON(again.ToJSON()) == vw::DumpJSON(out.ToJSON()));
  }
  return 0;
}

// A join code as a user pastes it into the agent.
#include "central/protocol.h"
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  vw::fuzz::MemoryBound bound(vw::fuzz::boundFor(size));
  auto code = vw::console::parseJoinCode(text);
  if (!code) {
    const std::string& m = code.error().message();
    FUZZ_CHECK(m == vw::console::kNotJoinCode || m == vw::console::kIncompleteJoinCode, m);
    return 0;
  }
  FUZZ_CHECK(!code->URLs.empty() && !code->Fingerprint.empty() && !code->Key.empty());
  // What parses encodes and parses again to the same code.
  auto again = vw::console::parseJoinCode(vw::console::EncodeJoinCode(*code));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->URLs == code->URLs && again->Fingerprint == code->Fingerprint &&
             again->Key == code->Key && again->Name == code->Name);
  return 0;
}

// "config.json", the settings file, through the store's load.
#include "engine/config.h"
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string dir = vw::fuzz::freshDir("settings");
  vw::fuzz::writeFile(dir + "/config.json", text);
  vw::engine::Settings s;
  {
    vw::fuzz::MemoryBound bound(vw::fuzz::boundFor(size));
    s = vw::engine::LoadStoreFrom(dir + "/config.json")->Get();
  }
  FUZZ_CHECK(s.MaxParallel >= 1);
  // What the store writes back loads again to the same settings.
  std::string once = vw::DumpJSON(s.ToJSON(), 2);
  vw::fuzz::writeFile(dir + "/again.json", once);
  std::string twice = vw::DumpJSON(vw::engine::LoadStoreFrom(dir + "/again.json")->Get().ToJSON(), 2);
  FUZZ_CHECK(once == twice, once + "\nbecame\n" + twice);
  return 0;
}

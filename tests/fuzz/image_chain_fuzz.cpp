// "chain.json" of a disk-image chain, read from a backup drive.
#include "harness.h"
#include "image/chain.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  vw::Result<vw::image::ImageChain> c;
  {
    vw::fuzz::MemoryBound bound(vw::fuzz::boundFor(size));
    c = vw::image::ParseChain(text);
  }
  if (!c) {
    FUZZ_CHECK(!c.error().message().empty());
    return 0;
  }
  // Only checked letters ever name an image file.
  for (const auto& v : c->Volumes) FUZZ_CHECK(vw::image::ValidLetter(v), v);
  for (const auto& ver : c->Versions) {
    for (const auto& [letter, n] : ver.Index) FUZZ_CHECK(vw::image::ValidLetter(letter), letter);
    for (const auto& vol : ver.Volumes) {
      FUZZ_CHECK(vw::image::ValidLetter(vol.Letter), vol.Letter);
      FUZZ_CHECK(vol.Wim == vol.Letter + ".wim", vol.Wim);
    }
  }
  // What the image job writes back reads again the same.
  std::string once = vw::DumpJSON(vw::image::ToJSON(*c), 2);
  auto again = vw::image::ParseChain(once);
  FUZZ_CHECK(again.has_value(), once);
  std::string twice = vw::DumpJSON(vw::image::ToJSON(*again), 2);
  FUZZ_CHECK(once == twice, once + " became " + twice);
  return 0;
}

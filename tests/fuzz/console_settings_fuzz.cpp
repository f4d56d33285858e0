// The body of a settings save request, through the JSON envelope and the
// settings decoder.
#include "console/requests.h"
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  httplib::Request req;
  req.body.assign(reinterpret_cast<const char*>(data), size);
  vw::Result<vw::console::settingsIn> in;
  {
    vw::fuzz::MemoryBound bound(vw::fuzz::boundFor(size));
    in = vw::console::decodeSettingsSave(req);
  }
  if (!in) {
    FUZZ_CHECK(!in.error().message().empty());
    return 0;
  }
  if (in->network) FUZZ_CHECK(in->network->size() <= size);
  if (in->email) {
    // The e-mail settings are stored as given and read back the same.
    std::string once = vw::DumpJSON(in->email->ToJSON());
    auto j = vw::ParseJSON(once);
    FUZZ_CHECK(j.has_value(), once);
    vw::engine::EmailSettings again;
    std::vector<std::string> errors;
    again.DecodeJSON(*j, errors);
    FUZZ_CHECK(errors.empty(), once);
    std::string twice = vw::DumpJSON(again.ToJSON());
    FUZZ_CHECK(once == twice, once + " became " + twice);
  }
  return 0;
}

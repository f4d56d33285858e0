// "morvane-backup.json", the configuration of a repository on a backup
// drive, through Open.
#include "harness.h"
#include "repo/keys.h"
#include "repo/repo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string dir = vw::fuzz::freshDir("repo");
  vw::fuzz::writeFile(dir + "/" + std::string(vw::repo::kConfigFile), text);
  // Deriving the key is the one slow step, bounded by the iteration limit;
  // inputs that ask for many iterations are opened without a password so
  // that the run stays fast.
  std::string password = "secret";
  if (auto cfg = vw::repo::DecodeConfig(text); cfg && cfg->Enc && cfg->Enc->Iter > 20000) {
    password.clear();
  }
  vw::Result<std::unique_ptr<vw::repo::Repo>> r;
  {
    vw::fuzz::MemoryBound bound(vw::fuzz::boundFor(size));
    r = vw::repo::Repo::Open(dir, password);
  }
  if (!r) {
    FUZZ_CHECK(!r.error().message().empty());
    return 0;
  }
  const vw::repo::Config& cfg = (*r)->Cfg();
  FUZZ_CHECK(cfg.Chunker.Valid());
  if (cfg.Enc) {
    FUZZ_CHECK(cfg.Enc->Iter >= vw::repo::kMinIterations && cfg.Enc->Iter <= vw::repo::kMaxIterations);
  }
  // A configuration that opens is written back (a password change) and
  // reads again the same.
  std::string once = vw::repo::EncodeConfig(cfg);
  auto again = vw::repo::DecodeConfig(once);
  FUZZ_CHECK(again.has_value(), once);
  std::string twice = vw::repo::EncodeConfig(*again);
  FUZZ_CHECK(once == twice, once + "\nbecame\n" + twice);
  return 0;
}

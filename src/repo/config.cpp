/*
 * Turns the repository's configuration into JSON text and back, and decides which chunk sizes are
 * usable. EncodeConfig and DecodeConfig mirror each other key by key, so a new field has to go
 * into both. Decoding fills a fresh Config through small readers that report failure as a bool,
 * and the first failure stops the rest. Ranges are not checked while decoding: Repo::Open calls
 * Valid and tests the format, version and iteration count afterwards.
 */
#include "repo/config.h"

#include "base/json.h"

namespace vw::repo {

// Only Min is tested: {0, 25, 100} gives the whole default set, and its AvgBits and Max are
// dropped.
ChunkerCfg ChunkerCfg::Effective() const { return Min < 1 ? kDefaultChunker : *this; }

bool ChunkerCfg::Valid() const {
  // Judging the effective values makes an all-zero configuration, as left by a file without a
  // chunker member, valid.
  ChunkerCfg e = Effective();
  return e.Min >= 1 && e.Min <= e.Max && e.Max <= kMaxChunkSize && e.AvgBits >= 0 &&
         e.AvgBits <= 62;
}

std::string EncodeConfig(const Config& cfg) {
  Json j;
  j["format"] = cfg.Format;
  j["version"] = cfg.Version;
  j["id"] = cfg.ID;
  j["created"] = cfg.Created.RFC3339();
  j["computer"] = cfg.Computer;
  j["job_name"] = cfg.JobName;
  j["job_id"] = cfg.JobID;
  Json c;
  c["min"] = cfg.Chunker.Min;
  c["avg_bits"] = cfg.Chunker.AvgBits;
  c["max"] = cfg.Chunker.Max;
  j["chunker"] = std::move(c);
  if (cfg.Enc) {
    Json e;
    e["kdf"] = cfg.Enc->Kdf;
    e["iter"] = cfg.Enc->Iter;
    e["salt"] = cfg.Enc->Salt;
    e["key"] = cfg.Enc->Key;
    j["encryption"] = std::move(e);
  }
  return DumpJSON(j, 2);
}

namespace {

// Strict member readers: missing or null leaves the value; a wrong type
// fails the decoding.
bool getString(const Json& o, const char* key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool getInt(const Json& o, const char* key, int64_t& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  // Unsigned values are compared before the cast, so 9223372036854775808, one above INT64_MAX,
  // fails instead of turning negative.
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(v);
    return true;
  }
  if (!it->is_number_integer()) return false;
  out = it->get<int64_t>();
  return true;
}

bool getTime(const Json& o, const char* key, Time& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  auto t = Time::ParseRFC3339(it->get_ref<const std::string&>());
  if (!t) return false;
  out = *t;
  return true;
}

}  // namespace

Result<Config> DecodeConfig(std::string_view text) {
  auto parsed = ParseJSON(text);
  if (!parsed || !parsed->is_object()) return Fail("the configuration cannot be decoded");
  const Json& j = *parsed;
  Config cfg;
  bool ok = getString(j, "format", cfg.Format) && getInt(j, "version", cfg.Version) &&
            getString(j, "id", cfg.ID) && getTime(j, "created", cfg.Created) &&
            getString(j, "computer", cfg.Computer) && getString(j, "job_name", cfg.JobName) &&
            getString(j, "job_id", cfg.JobID);
  // ok is tested first because the body assigns it anew and would otherwise hide an earlier
  // failure.
  if (auto it = j.find("chunker"); ok && it != j.end() && !it->is_null()) {
    ok = it->is_object() && getInt(*it, "min", cfg.Chunker.Min) &&
         getInt(*it, "avg_bits", cfg.Chunker.AvgBits) && getInt(*it, "max", cfg.Chunker.Max);
  }
  if (auto it = j.find("encryption"); ok && it != j.end() && !it->is_null()) {
    Encryption e;
    ok = it->is_object() && getString(*it, "kdf", e.Kdf) && getInt(*it, "iter", e.Iter) &&
         getString(*it, "salt", e.Salt) && getString(*it, "key", e.Key);
    // An empty object still sets Enc, so Repo::Open treats the repository as encrypted.
    cfg.Enc = std::move(e);
  }
  if (!ok) return Fail("the configuration cannot be decoded");
  return cfg;
}

}  // namespace vw::repo

// The repository's configuration file "morvane-backup.json" (Config).
//
// Written as JSON with two spaces of indentation, no final line break, keys
// in the fixed order of the structs below; `encryption` only for an
// encrypted repository. Read strictly: a value of the wrong type makes the
// whole file undecodable (which Open reports as "not a repository").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timeval.h"

namespace vw::repo {

inline constexpr std::string_view kConfigFile = "morvane-backup.json";

// Chunk-size parameters (bytes; the normal size is 2^AvgBits).
struct ChunkerCfg {
  int64_t Min = 0;
  int64_t AvgBits = 0;
  int64_t Max = 0;

  // The parameters a chunker uses: the defaults when Min is below 1,
  // otherwise exactly these values.
  ChunkerCfg Effective() const;
  // Whether Effective() is safe to cut with: 1 <= min <= max <= 64 MiB
  // (a chunk must fit the inflate cap) and 0 <= avg_bits <= 62.
  bool Valid() const;

  friend bool operator==(const ChunkerCfg&, const ChunkerCfg&) = default;
};
inline constexpr ChunkerCfg kDefaultChunker{524288, 20, 8388608};
inline constexpr int64_t kMaxChunkSize = int64_t{64} << 20;

struct Encryption {
  std::string Kdf;  // "pbkdf2-sha256"
  int64_t Iter = 0;
  std::string Salt;  // standard base64 of 16 bytes
  std::string Key;   // standard base64 of nonce + sealed master key + tag
};

struct Config {
  std::string Format;  // "morvane-backup"
  int64_t Version = 0;
  std::string ID;
  Time Created;
  std::string Computer;
  std::string JobName;
  std::string JobID;
  ChunkerCfg Chunker;
  std::optional<Encryption> Enc;
};

// The file's exact bytes.
std::string EncodeConfig(const Config& cfg);
// Any decoding failure (not JSON, not an object, a member of the wrong
// type, a bad time) is an error; unknown members are ignored.
Result<Config> DecodeConfig(std::string_view text);

}  // namespace vw::repo

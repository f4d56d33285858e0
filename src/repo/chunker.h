// The content-defined chunker: a gear-hash cutter with two masks.
//
// Boundaries depend only on the bytes: an insertion moves only the cuts
// near it, so the rest of a changed file is found again as known blobs.
// Cuts never come before `min` bytes nor after `max`; before the normal
// size (2^avg_bits) a cut needs the strict mask's bits of the fingerprint to
// be zero, after it only the loose mask's, so sizes cluster around the
// normal size. The bytes before `min` are never hashed.
//
// The chunker always cuts with either a full window of `max` bytes or the
// whole rest of the file in its buffer, so how the reads of the file
// happened to split it never changes the cuts.
//
// One chunker per file, used by one thread. The gear table is computed once
// and shared read-only.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "platform/fs.h"
#include "repo/config.h"

namespace vw::repo {

// Entry i: the first 8 bytes, little-endian, of SHA-256("morvane" + byte i).
const std::array<uint64_t, 256>& gearTable();

class Chunker {
 public:
  // cfg as configured: a min below 1 means all three defaults. A
  // configuration outside the safe range (ChunkerCfg::Valid) is refused:
  // Next() then fails with ErrDamaged.
  Chunker(platform::ReadFile& in, const ChunkerCfg& cfg);
  Chunker(const Chunker&) = delete;
  Chunker& operator=(const Chunker&) = delete;

  // The next chunk: a view into the chunker's buffer, valid until the next
  // call. An empty view is the end of the input (a chunk is never empty).
  // A read error is returned by this and every later call; bytes still
  // buffered are then never handed out.
  Result<std::string_view> Next();

  // Where the next chunk of data ends (exposed for tests and benchmarks).
  size_t cut(const uint8_t* data, size_t n) const;

  const ChunkerCfg& params() const { return cfg_; }

 private:
  void fill();

  platform::ReadFile& in_;
  ChunkerCfg cfg_;
  bool valid_;
  uint64_t strictMask_ = 0;
  uint64_t looseMask_ = 0;
  size_t min_ = 0, max_ = 0, normal_ = 0;

  std::unique_ptr<uint8_t[]> buf_;  // grows to 2 × max as the file needs
  size_t bufLen_ = 0;
  size_t pos_ = 0;   // first unconsumed byte
  size_t end_ = 0;   // end of the filled part
  bool eof_ = false;
  std::optional<Error> err_;
};

}  // namespace vw::repo

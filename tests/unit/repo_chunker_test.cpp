// The content-defined chunker: its table, golden cuts, read-split
// independence, edit locality and read errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>

#include "repo/chunker.h"
#include "repo/errors.h"

namespace vw::repo {
namespace {

// A file in memory, read in pieces of at most `split` bytes, failing with an
// access-denied error once `failAt` bytes have been handed out.
class MemFile : public platform::ReadFile {
 public:
  MemFile(std::string data, size_t split, size_t failAt = SIZE_MAX)
      : data_(std::move(data)), split_(split), failAt_(failAt) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // The position never moves past failAt_, so every read after the first failure fails as well.
    if (pos_ >= failAt_) return Fail(platform::WinErr(platform::kErrAccessDenied));
    // The smallest of four bounds wins. With a split of 777 and failAt 100000, 128 full reads
    // reach 99456, the next hands out the remaining 544, and the one after fails. At the end of
    // the data the result is 0, which signals end of file.
    size_t k = std::min({n, split_, data_.size() - pos_, failAt_ - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  Result<size_t> ReadAt(char*, size_t, int64_t) override { return Fail("not used"); }

 private:
  std::string data_;
  size_t split_, failAt_, pos_ = 0;
};

// The test input of the golden vectors: the top byte of a 64-bit LCG.
std::string lcgBytes(size_t n, uint64_t seed) {
  // The arithmetic wraps at 64 bits by design. The top byte is taken because the low bits of such
  // a generator repeat after short periods. The golden lengths below hold for exactly this
  // sequence.
  std::string s(n, '\0');
  uint64_t x = seed;
  for (auto& c : s) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    c = static_cast<char>(x >> 56);
  }
  return s;
}

// Collects chunks until Next returns an empty one, which marks the end of the input. An error is
// reported and also ends the loop, so a failing chunker cannot hang the test.
std::vector<std::string> chunksOf(const std::string& data, const ChunkerCfg& cfg, size_t split) {
  MemFile f(data, split);
  Chunker c(f, cfg);
  std::vector<std::string> out;
  while (true) {
    auto chunk = c.Next();
    EXPECT_TRUE(chunk) << chunk.error().message();
    if (!chunk || chunk->empty()) break;
    out.emplace_back(*chunk);
  }
  return out;
}

std::vector<size_t> lengths(const std::vector<std::string>& chunks) {
  std::vector<size_t> out;
  for (const auto& c : chunks) out.push_back(c.size());
  return out;
}

// Cut positions depend on these values: another table would cut the same data elsewhere, and
// unchanged files would no longer yield the blobs already stored.
TEST(ChunkerTest, GearTableIsFrozen) {
  const auto& g = gearTable();
  EXPECT_EQ(g[0], 0x540a238cd5d01107ULL);
  EXPECT_EQ(g[1], 0x3b637cab7b4c4853ULL);
  EXPECT_EQ(g[255], 0x0df886c916609259ULL);
}

TEST(ChunkerTest, GoldenCuts) {
  struct Case {
    const char* name;
    std::string data;
    ChunkerCfg cfg;
    size_t count;
    std::vector<size_t> first;
    size_t atMax;  // chunks cut at the maximum
  };
  // Configurations are given as minimum, average bits and maximum. In the last case 240 chunks of
  // 17 bytes cover 4080 of the 4096 bytes, and the remaining 16 form chunk 241.
  const Case cases[] = {
      {"64 KiB, min 64, avg_bits 8, max 1024", lcgBytes(65536, 1), {64, 8, 1024}, 237,
       {162, 360, 262, 260, 341, 273, 357, 345, 260, 258, 208, 294, 292, 270, 300, 322}, 0},
      {"300000 bytes, min 256, avg_bits 10, max 2048", lcgBytes(300000, 7), {256, 10, 2048}, 259,
       {1231, 1422, 1322, 1093, 946, 1315, 1275, 1743, 1453, 1489, 546, 1917}, 3},
      // avg_bits 2: the loose mask is 0, so every chunk past the normal size
      // ends one byte after the minimum.
      {"avg_bits 2 cuts right after the minimum", lcgBytes(4096, 1), {16, 2, 128}, 241,
       {17, 17, 17, 17, 17, 17, 17, 17}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = lengths(chunksOf(c.data, c.cfg, 1 << 20));
    size_t total = 0, atMax = 0;
    for (size_t l : got) {
      total += l;
      atMax += l == static_cast<size_t>(c.cfg.Max);
    }
    // The list of first lengths covers just the start of the data; the total and the count guard
    // the rest against lost or repeated bytes.
    EXPECT_EQ(total, c.data.size());
    EXPECT_EQ(got.size(), c.count);
    EXPECT_EQ(std::vector<size_t>(got.begin(), got.begin() + static_cast<long>(c.first.size())), c.first);
    EXPECT_EQ(atMax, c.atMax);
  }
}

TEST(ChunkerTest, SizesAtTheEdges) {
  const size_t MiB = 1 << 20;
  struct Case {
    const char* name;
    std::string data;
    ChunkerCfg cfg;
    std::vector<size_t> want;
  };
  // Input no longer than the minimum is one chunk. Zeros never meet the cut condition with the
  // defaults, so 20 MiB is cut at the 8 MiB maximum into 8, 8 and 4. A minimum of 0 discards the
  // other two values as well, so 5 and 100 have no effect.
  const Case cases[] = {
      {"empty file: no chunk", "", {64, 8, 1024}, {}},
      {"exactly the minimum", lcgBytes(64, 3), {64, 8, 1024}, {64}},
      {"the minimum and one byte", lcgBytes(65, 3), {64, 8, 1024}, {65}},
      {"20 MiB of zeros with the defaults", std::string(20 * MiB, '\0'), kDefaultChunker, {8 * MiB, 8 * MiB, 4 * MiB}},
      {"min 0 takes all three defaults", std::string(20 * MiB, '\0'), {0, 5, 100}, {8 * MiB, 8 * MiB, 4 * MiB}},
      {"512 KiB file is one chunk with the defaults", lcgBytes(512 * 1024, 5), kDefaultChunker, {512 * 1024}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lengths(chunksOf(c.data, c.cfg, 1 << 20)), c.want);
  }
}

TEST(ChunkerTest, ReadSplitsDoNotMoveCuts) {
  const std::string data = lcgBytes(3 << 20, 11);
  const ChunkerCfg cfg{4096, 14, 65536};
  const auto want = lengths(chunksOf(data, cfg, 1 << 20));
  // Guards against a comparison that means little: with at most 65536 bytes a chunk, 3 MiB must
  // give at least 48 chunks.
  ASSERT_GT(want.size(), 20u);
  // Single bytes, exactly the minimum, one byte more than the maximum, and the whole input in one
  // read.
  for (size_t split : {size_t{1}, size_t{4096}, size_t{65537}, size_t{3} << 20}) {
    SCOPED_TRACE(split);
    EXPECT_EQ(lengths(chunksOf(data, cfg, split)), want);
  }
}

TEST(ChunkerTest, InsertionChangesOnlyNearbyChunks) {
  const ChunkerCfg cfg{4096, 14, 65536};
  const std::string data = lcgBytes(2 << 20, 13);
  std::string edited = data;
  // Offset 1000 lies below the 4096-byte minimum, so the new byte falls inside the first chunk and
  // shifts everything after it by one.
  edited.insert(1000, 1, 'x');
  const auto before = chunksOf(data, cfg, 1 << 20);
  const auto after = chunksOf(edited, cfg, 1 << 20);
  const std::set<std::string> old(before.begin(), before.end());
  size_t changed = 0;
  // Counts chunks whose content did not occur before the edit. Once a cut falls at the same place
  // in the content as before, all later chunks are identical, so the damage stays within the first
  // two.
  for (const auto& c : after) changed += old.count(c) == 0;
  EXPECT_GE(changed, 1u);
  EXPECT_LE(changed, 2u);
  // Everything after the changed chunks is found again, in order.
  EXPECT_TRUE(std::equal(after.rbegin(), after.rend() - static_cast<long>(changed), before.rbegin()));
}

TEST(ChunkerTest, ReadErrorEndsTheFile) {
  const ChunkerCfg cfg{64, 8, 1024};
  const size_t failAt = 100000;
  MemFile f(lcgBytes(200000, 17), 777, failAt);
  Chunker c(f, cfg);
  size_t delivered = 0;
  std::optional<Error> err;
  while (true) {
    auto chunk = c.Next();
    if (!chunk) {
      err = chunk.error();
      break;
    }
    // An empty chunk here would make a file that broke off look complete.
    ASSERT_FALSE(chunk->empty()) << "end of input instead of the read error";
    delivered += chunk->size();
  }
  EXPECT_EQ(err->code(), platform::kErrAccessDenied);
  // Bytes still buffered when the error came are never handed out.
  EXPECT_LT(delivered, failAt);
  // What is lost stays below two chunks of the maximum size, 2048 bytes.
  EXPECT_GT(delivered, failAt - 2 * 1024);
  // The error is lasting: asking again returns it once more rather than an end of input.
  auto again = c.Next();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), platform::kErrAccessDenied);
}

TEST(ChunkerTest, RefusesUnsafeParameters) {
  // In turn: average bits above 62, a minimum above the maximum, and a maximum one byte over 64
  // MiB. The minimum is 1 rather than 0 because 0 would select the defaults and hide the bad
  // value. The constructor returns no result, so the refusal comes from the first Next.
  for (ChunkerCfg cfg : {ChunkerCfg{1, 63, 1024}, ChunkerCfg{2048, 10, 1024},
                         ChunkerCfg{1, 10, (int64_t{64} << 20) + 1}}) {
    MemFile f("data", 4);
    Chunker c(f, cfg);
    auto chunk = c.Next();
    ASSERT_FALSE(chunk);
    EXPECT_TRUE(Is(chunk.error(), ErrDamaged));
  }
}

}  // namespace
}  // namespace vw::repo

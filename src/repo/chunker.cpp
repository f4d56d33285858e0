/*
 * Splits a file into chunks whose ends depend on its content, so an insertion shifts only nearby
 * cuts and the chunks after it can come out the same again. Next tops up the buffer through fill,
 * lets cut choose a length and returns a view of that many bytes. The cut comes from a rolling
 * hash over a fixed table, tested with a strict mask first and a loose one later. A returned view
 * points into the buffer, so it must be used before the next call to Next.
 */
#include "repo/chunker.h"

#include <algorithm>
#include <cstring>

#include "repo/crypto.h"
#include "repo/errors.h"

namespace vw::repo {

namespace {

// Every value follows from the fixed seed and the index alone, so all runs cut alike. Changing the
// seed would move the cuts, and unchanged files would then give different chunks.
std::array<uint64_t, 256> makeGearTable() {
  std::array<uint64_t, 256> t{};
  char seed[8] = {'m', 'o', 'r', 'v', 'a', 'n', 'e', 0};
  for (int i = 0; i < 256; ++i) {
    seed[7] = static_cast<char>(i);
    crypto::Digest d = crypto::Sha256(std::string_view(seed, 8));
    uint64_t v = 0;
    // Reads the first 8 digest bytes with d[0] lowest, whatever the machine's byte order.
    for (int b = 7; b >= 0; --b) v = v << 8 | d[static_cast<size_t>(b)];
    t[static_cast<size_t>(i)] = v;
  }
  return t;
}

// Shifting a 64-bit value by 64 is undefined in C++, hence the separate case.
uint64_t maskShift(int64_t shift) { return shift >= 64 ? 0 : ~uint64_t{0} << shift; }

}  // namespace

const std::array<uint64_t, 256>& gearTable() {
  static const std::array<uint64_t, 256> table = makeGearTable();
  return table;
}

Chunker::Chunker(platform::ReadFile& in, const ChunkerCfg& cfg)
    : in_(in), cfg_(cfg.Effective()), valid_(cfg.Valid()) {
  if (!valid_) return;
  min_ = static_cast<size_t>(cfg_.Min);
  max_ = static_cast<size_t>(cfg_.Max);
  normal_ = size_t{1} << cfg_.AvgBits;
  // Keeps the top AvgBits + 2 bits, and the loose mask the top AvgBits - 2. With AvgBits 20 a byte
  // ends a chunk with a chance of 1 in 2^22 before the normal size and 1 in 2^18 after it, which
  // draws lengths towards 2^20. High bits are used because they depend on the most preceding
  // bytes.
  strictMask_ = maskShift(62 - cfg_.AvgBits);
  looseMask_ = maskShift(66 - cfg_.AvgBits);
  (void)gearTable();
}

namespace {

// Hashes data[i..end) into fp. Returns true with i just after the first
// byte at which (fp & mask) == 0, else false with i == end. Unrolled by
// four: per byte one table look-up, one shift-and-add, one test.
inline bool gearScan(const uint8_t* data, size_t& i, size_t end, uint64_t& fp, uint64_t mask,
                     const uint64_t* gear) {
  uint64_t f = fp;
  size_t k = i;
  for (; k + 4 <= end; k += 4) {
    f = (f << 1) + gear[data[k]];
    if ((f & mask) == 0) return fp = f, i = k + 1, true;
    f = (f << 1) + gear[data[k + 1]];
    if ((f & mask) == 0) return fp = f, i = k + 2, true;
    f = (f << 1) + gear[data[k + 2]];
    if ((f & mask) == 0) return fp = f, i = k + 3, true;
    f = (f << 1) + gear[data[k + 3]];
    if ((f & mask) == 0) return fp = f, i = k + 4, true;
  }
  for (; k < end;) {
    f = (f << 1) + gear[data[k++]];
    if ((f & mask) == 0) return fp = f, i = k, true;
  }
  // Handing the hash back lets the scan with the second mask continue it.
  fp = f;
  i = end;
  return false;
}

}  // namespace

// n must reach max_ unless the input has ended; otherwise the cut would depend on how much had
// been read.
size_t Chunker::cut(const uint8_t* data, size_t n) const {
  if (n <= min_) return n;
  const size_t limit = n < max_ ? n : max_;
  const size_t normalEnd = limit < normal_ ? limit : normal_;
  const uint64_t* gear = gearTable().data();
  uint64_t fp = 0;
  // The bytes before the minimum are never hashed.
  size_t i = min_;
  // The check on i matters when the minimum exceeds normalEnd: gearScan would set i back to it.
  if (i < normalEnd && gearScan(data, i, normalEnd, fp, strictMask_, gear)) return i;
  if (i < limit && gearScan(data, i, limit, fp, looseMask_, gear)) return i;
  return limit;
}

void Chunker::fill() {
  if (pos_ > 0) {
    // The ranges may overlap, so memcpy would not do. This move overwrites what earlier views
    // show.
    std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  const size_t full = 2 * max_;
  while (!eof_) {
    if (end_ == bufLen_) {
      if (bufLen_ == full) break;
      // Small files never need the whole 2 × max buffer: grow it as the
      // file turns out larger.
      size_t grown = bufLen_ == 0 ? std::min<size_t>(full, 256 * 1024) : std::min(full, 2 * bufLen_);
      std::unique_ptr<uint8_t[]> next(new uint8_t[grown]);
      if (end_ > 0) std::memcpy(next.get(), buf_.get(), end_);
      buf_ = std::move(next);
      bufLen_ = grown;
    }
    auto n = in_.Read(reinterpret_cast<char*>(buf_.get()) + end_, bufLen_ - end_);
    if (!n) {
      // Ends the loop for good; err_ then makes each later Next fail, even with bytes still
      // buffered.
      eof_ = true;
      err_ = n.error();
    } else if (*n == 0) {
      eof_ = true;
    } else {
      end_ += *n;
    }
  }
}

Result<std::string_view> Chunker::Next() {
  if (!valid_) return Fail(ErrDamaged);
  // Refilling only below max_ gives cut enough bytes and avoids a move per chunk.
  if (end_ - pos_ < max_ && !eof_) fill();
  if (err_) return Fail(*err_);
  // An empty view marks the end, since cut never returns 0 for buffered bytes.
  if (end_ == pos_) return std::string_view();
  const size_t len = cut(buf_.get() + pos_, end_ - pos_);
  std::string_view chunk(reinterpret_cast<const char*>(buf_.get()) + pos_, len);
  pos_ += len;
  return chunk;
}

}  // namespace vw::repo

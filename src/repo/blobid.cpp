#include "repo/blobid.h"

namespace vw::repo {

namespace {
constexpr char kHexDigits[] = "0123456789abcdef";

// Lower-case hexadecimal digit values; 0xff for every other byte. Point
// files carry one identifier per blob of every file, so this is hot.
struct HexTable {
  uint8_t v[256];
  constexpr HexTable() : v() {
    for (int i = 0; i < 256; ++i) v[i] = 0xff;
    for (int i = 0; i < 10; ++i) v['0' + i] = static_cast<uint8_t>(i);
    for (int i = 0; i < 6; ++i) v['a' + i] = static_cast<uint8_t>(10 + i);
  }
};
constexpr HexTable kHexTable;
}  // namespace

void BlobId::HexTo(char* out) const {
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes[i] & 0x0f];
  }
}

std::string BlobId::Hex() const {
  std::string s(64, '\0');
  HexTo(s.data());
  return s;
}

std::optional<BlobId> BlobId::FromHex(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  BlobId id;
  uint8_t bad = 0;
  for (size_t i = 0; i < 32; ++i) {
    const uint8_t hi = kHexTable.v[static_cast<uint8_t>(hex[2 * i])];
    const uint8_t lo = kHexTable.v[static_cast<uint8_t>(hex[2 * i + 1])];
    bad |= hi | lo;
    id.bytes[i] = static_cast<uint8_t>(hi << 4 | (lo & 0x0f));
  }
  if (bad & 0xf0) return std::nullopt;
  return id;
}

}  // namespace vw::repo

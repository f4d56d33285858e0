#include "repo/blobid.h"

namespace vw::repo {

namespace {
constexpr char kHexDigits[] = "0123456789abcdef";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}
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
  for (size_t i = 0; i < 32; ++i) {
    int hi = hexValue(hex[2 * i]);
    int lo = hexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return id;
}

}  // namespace vw::repo

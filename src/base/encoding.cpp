/*
 * Converts bytes to and from text. Both base64 forms share one encoder and one decoder, called
 * with an alphabet and a padding flag; hex has its own loops. Decoding looks each character up in
 * a reverse table built once per alphabet, and bad input gives an error instead of partial output.
 */
#include "base/encoding.h"

#include <array>

namespace vw {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Inverts an alphabet: 'A' gives 0, '/' in the standard one gives 63, and -1 marks bytes outside
// it. The unsigned cast keeps bytes above 127 from becoming negative indexes.
std::array<int8_t, 256> table(const char* alpha) {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alpha[i])] = static_cast<int8_t>(i);
  return t;
}

std::string encode(std::string_view in, const char* alpha, bool padding) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    out += alpha[v >> 18 & 63];
    out += alpha[v >> 12 & 63];
    out += alpha[v >> 6 & 63];
    out += alpha[v & 63];
  }
  size_t rest = in.size() - i;
  // One byte left over gives two characters: "M" (77) becomes 19 and 16, so "TQ", or "TQ==" with
  // padding.
  if (rest == 1) {
    uint32_t v = b(i) << 16;
    out += alpha[v >> 18 & 63];
    out += alpha[v >> 12 & 63];
    if (padding) out += "==";
  } else if (rest == 2) {
    uint32_t v = b(i) << 16 | b(i + 1) << 8;
    out += alpha[v >> 18 & 63];
    out += alpha[v >> 12 & 63];
    out += alpha[v >> 6 & 63];
    if (padding) out += '=';
  }
  return out;
}

Result<std::string> decode(std::string_view in, const std::array<int8_t, 256>& t, bool padding) {
  auto bad = [](size_t pos) {
    return Fail("illegal base64 data at input byte " + std::to_string(pos));
  };
  size_t n = in.size();
  size_t pad = 0;
  if (padding) {
    if (n % 4 != 0) return bad(n);
    if (n >= 1 && in[n - 1] == '=') {
      pad = 1;
      // At most two '=' count as padding; a third stays in the body and fails the lookup.
      if (n >= 2 && in[n - 2] == '=') pad = 2;
    }
  } else if (n % 4 == 1) {
    // A lone last character carries 6 bits, too few for a byte.
    return bad(n - 1);
  }
  size_t body = n - pad;
  std::string out;
  out.reserve(body * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < body; ++i) {
    int8_t v = t[static_cast<unsigned char>(in[i])];
    if (v < 0) return bad(i);
    // Older bits fall off the top of the unsigned value; at most 6 are still pending here. "TQ"
    // gives 19 << 6 | 16 = 1232, and 1232 >> 4 = 77 is "M", with four zero bits left over.
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xff);
    }
  }
  // Leftover bits must be zero (canonical encoding).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return bad(body - 1);
  if (!padding && bits == 6) return bad(body - 1);
  return out;
}

}  // namespace

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return Fail(std::string("encoding/hex: odd length hex string"));
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = val(text[i]), lo = val(text[i + 1]);
    // val gives -1 for a non-digit, so both halves are checked before they are joined: "4d" gives
    // 4 << 4 | 13 = 77.
    if (hi < 0 || lo < 0) return Fail(std::string("encoding/hex: invalid byte in hex string"));
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) { return encode(bytes, kStd, true); }
std::string Base64URLEncode(std::string_view bytes) { return encode(bytes, kURL, false); }

Result<std::string> Base64Decode(std::string_view text) {
  static const auto t = table(kStd);
  return decode(text, t, true);
}

Result<std::string> Base64URLDecode(std::string_view text) {
  static const auto t = table(kURL);
  return decode(text, t, false);
}

}  // namespace vw

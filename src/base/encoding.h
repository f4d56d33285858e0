// Hex, standard base64 (with padding, strict) and unpadded base64url (strict).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vw {

std::string HexEncode(std::string_view bytes);  // lower case
Result<std::string> HexDecode(std::string_view text);

// Standard alphabet, '=' padding. Decoding refuses missing or extra padding,
// characters outside the alphabet (white space included) and non-zero
// trailing bits.
std::string Base64Encode(std::string_view bytes);
Result<std::string> Base64Decode(std::string_view text);

// URL alphabet without padding; decoding refuses '=' and non-zero trailing
// bits.
std::string Base64URLEncode(std::string_view bytes);
Result<std::string> Base64URLDecode(std::string_view text);

}  // namespace vw

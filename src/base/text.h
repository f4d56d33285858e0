// Small text helpers shared by every library.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vw {

// The longest prefix of s of at most n bytes that does not end inside a
// UTF-8 sequence. Every cut of text at a byte count goes through this.
std::string_view Utf8Cut(std::string_view s, size_t n);
// s with invalid UTF-8 sequences replaced by U+FFFD.
std::string Utf8Valid(std::string_view s);
bool IsValidUtf8(std::string_view s);
// Length of the valid UTF-8 sequence at s[i] and its code point; 0 when the
// byte there does not start one (overlong forms and surrogates are invalid).
size_t Utf8Decode(std::string_view s, size_t i, char32_t& cp);

std::string TrimSpace(std::string_view s);  // ASCII white space and U+0085/U+00A0 not included
std::string ToLowerAscii(std::string_view s);
std::string ToUpperAscii(std::string_view s);
bool EqualFoldAscii(std::string_view a, std::string_view b);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to);
// Text placed inside HTML: &, <, >, ' and " as entities.
std::string HTMLEscape(std::string_view s);

}  // namespace vw

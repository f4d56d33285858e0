/*
 * Decides whether names and paths fall under wildcard patterns by turning a pattern into tokens
 * and a text into character numbers, then matching the two with backtracking over stars.
 * ExcludeSet folds its patterns once and splits them into two lists; its Match folds the item the
 * same way and tries the name patterns first. wildcardMatch parses its pattern anew at each call
 * and folds nothing, so both sides must arrive in the same case.
 */
#include "repo/backup_exclude.h"

#include <cstdint>
#include <optional>

#include "base/text.h"
#include "repo/backup_labels.h"

namespace vw::repo {

namespace {

// One character of text: a code point, or a single byte that is not valid
// UTF-8 (kept apart from every code point).
uint32_t nextRune(std::string_view s, size_t& i) {
  char32_t cp = 0;
  if (const size_t n = Utf8Decode(s, i, cp); n > 0) {
    i += n;
    return cp;
  }
  // Lands above U+10FFFF, the last code point: a stray byte 0xFF becomes 0x1100FF and equals only
  // the same stray byte. i still moves on by one, which keeps the callers' loops finite.
  return 0x110000 + static_cast<unsigned char>(s[i++]);
}

struct Token {
  enum Kind { kLiteral, kAny, kStar, kClass } kind = kLiteral;
  uint32_t rune = 0;
  bool negated = false;
  std::vector<std::pair<uint32_t, uint32_t>> ranges;

  bool Matches(uint32_t c) const {
    switch (kind) {
      case kLiteral: return c == rune;
      case kAny: return true;
      // matchTokens handles a star before it asks for a match, so a star never takes a character
      // here.
      case kStar: return false;
      case kClass: {
        bool in = false;
        for (const auto& [lo, hi] : ranges) {
          if (lo <= c && c <= hi) {
            in = true;
            break;
          }
        }
        return in != negated;
      }
    }
    return false;
  }
};

// The pattern as tokens; nullopt when it is malformed.
std::optional<std::vector<Token>> parse(std::string_view p) {
  std::vector<Token> out;
  for (size_t i = 0; i < p.size();) {
    Token t;
    if (p[i] == '*') {
      ++i;
      // A run of stars matches the same texts as a single one, so only the first is kept.
      if (!out.empty() && out.back().kind == Token::kStar) continue;
      t.kind = Token::kStar;
    } else if (p[i] == '?') {
      ++i;
      t.kind = Token::kAny;
    } else if (p[i] == '[') {
      ++i;
      t.kind = Token::kClass;
      if (i < p.size() && p[i] == '^') {
        t.negated = true;
        ++i;
      }
      for (;;) {
        if (i >= p.size()) return std::nullopt;  // unterminated class
        // A ] straight after the opening [ or [^ finds no range yet and falls to the malformed
        // case below, so a finished class holds at least one range.
        if (p[i] == ']' && !t.ranges.empty()) {
          ++i;
          break;
        }
        if (p[i] == ']' || p[i] == '-') return std::nullopt;
        const uint32_t lo = nextRune(p, i);
        uint32_t hi = lo;
        if (i < p.size() && p[i] == '-') {
          ++i;
          if (i >= p.size() || p[i] == ']' || p[i] == '-') return std::nullopt;
          hi = nextRune(p, i);
        }
        t.ranges.emplace_back(lo, hi);
      }
    } else {
      t.rune = nextRune(p, i);
    }
    out.push_back(std::move(t));
  }
  return out;
}

bool matchTokens(const std::vector<Token>& toks, std::string_view text) {
  std::vector<uint32_t> runes;
  runes.reserve(text.size());
  for (size_t i = 0; i < text.size();) runes.push_back(nextRune(text, i));

  size_t ti = 0, pi = 0;
  // Only the newest star is remembered, with the text position where its run ends. For *.tmp
  // against a.tmp.tmp the tokens run out after a.tmp, so the star grows until it covers a.tmp and
  // the last .tmp fits.
  size_t starP = SIZE_MAX, starT = 0;
  while (ti < runes.size()) {
    if (pi < toks.size() && toks[pi].kind == Token::kStar) {
      starP = pi++;
      starT = ti;
      continue;
    }
    if (pi < toks.size() && toks[pi].Matches(runes[ti])) {
      ++pi;
      ++ti;
      continue;
    }
    if (starP != SIZE_MAX) {
      // Let the last star take one more character and try again.
      pi = starP + 1;
      ti = ++starT;
      continue;
    }
    return false;
  }
  while (pi < toks.size() && toks[pi].kind == Token::kStar) ++pi;
  return pi == toks.size();
}

std::string slashes(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

}  // namespace

bool wildcardMatch(std::string_view pattern, std::string_view text) {
  auto toks = parse(pattern);
  return toks && matchTokens(*toks, text);
}

ExcludeSet::ExcludeSet(const std::vector<std::string>& patterns) {
  for (const auto& raw : patterns) {
    // Folding reaches into classes too: [A-C] becomes [a-c] and so fits the folded names.
    std::string p = foldCase(TrimSpace(raw));
    if (p.empty()) continue;
    if (p.find_first_of("/\\") != std::string::npos) {
      p = slashes(p);
      const size_t b = p.find_first_not_of('/');
      const size_t e = p.find_last_not_of('/');
      paths_.push_back(b == std::string::npos ? std::string() : p.substr(b, e - b + 1));
    } else {
      names_.push_back(std::move(p));
    }
  }
}

bool ExcludeSet::Match(std::string_view relPath, std::string_view name) const {
  if (Empty()) return false;
  if (!names_.empty()) {
    const std::string n = foldCase(name);
    for (const auto& p : names_) {
      if (wildcardMatch(p, n)) return true;
    }
  }
  if (!paths_.empty()) {
    const std::string path = foldCase(slashes(relPath));
    // The added slash makes the prefix test end at a whole segment: windows/temp covers
    // windows/temp/a.txt but not windows/temporary.
    const std::string withSlash = path + "/";
    for (const auto& p : paths_) {
      if (wildcardMatch(p, path)) return true;
      // The pattern names the item itself or one of its folders.
      if (HasPrefix(withSlash, p + "/")) return true;
    }
  }
  return false;
}

bool MatchExclude(std::string_view relPath, std::string_view name,
                  const std::vector<std::string>& patterns) {
  return ExcludeSet(patterns).Match(relPath, name);
}

}  // namespace vw::repo

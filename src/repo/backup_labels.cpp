#include "repo/backup_labels.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/text.h"
#include "base/winpath.h"
#include "repo/backup.h"

namespace vw::repo {

namespace {

// The simple lower-case mapping of one code point for the scripts that
// Windows file names in offices mostly use.
uint32_t lowerRune(uint32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
  if (c >= 0x100 && c <= 0x17F) {
    if (c == 0x130) return 'i';
    if (c == 0x178) return 0xFF;
    const bool oddUpper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (oddUpper) return (c % 2 == 1) ? c + 1 : c;
    if (c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
    return (c % 2 == 0) ? c + 1 : c;
  }
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 32;
  if (c == 0x386) return 0x3AC;
  if (c >= 0x388 && c <= 0x38A) return c + 37;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 63;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

void appendRune(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string foldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      out += static_cast<char>(lowerRune(b0));
      ++i;
      continue;
    }
    // Only two-byte sequences hold the capitals mapped above (all below
    // U+0800); everything else is copied byte for byte.
    if (b0 >= 0xC2 && b0 <= 0xDF && i + 1 < s.size() &&
        (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80) {
      const uint32_t c = (uint32_t{b0} & 0x1F) << 6 | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
      appendRune(out, lowerRune(c));
      i += 2;
      continue;
    }
    out += s[i];
    ++i;
  }
  return out;
}

std::string SourceLabel(std::string_view path) {
  std::string p = TrimSpace(path);
  std::string_view v = p;
  if (HasPrefix(v, "\\\\?\\")) v.remove_prefix(4);
  if (HasPrefix(v, "\\\\")) v.remove_prefix(2);

  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (c == ':') {
      if (i + 1 < v.size() && (v[i + 1] == '\\' || v[i + 1] == '/')) {
        out += '_';
        ++i;
      }
      // A colon alone (a drive without a separator) is dropped.
      continue;
    }
    switch (c) {
      case '\\': case '/': case '*': case '?': case '"': case '<': case '>': case '|':
        out += '_';
        break;
      default:
        out += c;
    }
  }
  auto trimmed = [](char c) { return c == '_' || c == ' ' || c == '.'; };
  size_t b = 0, e = out.size();
  while (b < e && trimmed(out[b])) ++b;
  while (e > b && trimmed(out[e - 1])) --e;
  out = out.substr(b, e - b);
  return out.empty() ? "Source" : out;
}

std::vector<std::string> UniqueLabels(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  std::map<std::string, int> seen;  // lower-cased base label -> paths with it
  std::set<std::string> taken;      // lower-cased labels given out
  for (const auto& path : paths) {
    const std::string base = SourceLabel(path);
    const std::string key = foldCase(base);
    int& n = seen[key];
    std::string label = base;
    // The first path of a label keeps it unless an earlier suffixed label
    // took that very name; later ones count on from how many came before.
    if (n > 0 || taken.count(key)) {
      for (int k = std::max(n + 1, 2);; ++k) {
        label = base + "_" + std::to_string(k);
        if (!taken.count(foldCase(label))) break;
      }
    }
    ++n;
    taken.insert(foldCase(label));
    out.push_back(std::move(label));
  }
  return out;
}

bool samePath(std::string_view a, std::string_view b) {
  return foldCase(winpath::Clean(a)) == foldCase(winpath::Clean(b));
}

std::string displayPath(const std::vector<Source>& sources, std::string_view pointPath) {
  const size_t slash = pointPath.find('/');
  const std::string_view label = pointPath.substr(0, slash);
  for (const Source& s : sources) {
    if (s.Label != label) continue;
    if (slash == std::string_view::npos) return s.Path;
    return winpath::Join(s.Path, winpath::FromSlash(pointPath.substr(slash + 1)));
  }
  return std::string(pointPath);
}

}  // namespace vw::repo

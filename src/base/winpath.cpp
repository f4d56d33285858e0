/*
 * Works on Windows paths purely as text, without touching the file system. Most functions first
 * measure the volume, a drive such as C: or a share such as \\host\share, and treat the rest as
 * elements between separators. Clean gives the normal form that joining, comparing and splitting
 * into elements build on, so those accept either slash. A second group judges or repairs single
 * names, not whole paths; there a separator counts as a forbidden character.
 */
#include "base/winpath.h"

#include <cctype>

#include "base/text.h"

namespace vw::winpath {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

namespace {

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Returns 2 for a drive, at least 5 for a share and 0 for neither, so callers tell a share by a
// length above 2. For \\host\share\dir the result is 12, leaving the separator to the rest. A host
// starting with a dot, as in \\.\name, is not taken as a share.
size_t volumeLen(std::string_view p) {
  if (p.size() >= 2 && isLetter(p[0]) && p[1] == ':') return 2;
  // UNC: \\host\share
  if (p.size() >= 5 && IsSeparator(p[0]) && IsSeparator(p[1]) && !IsSeparator(p[2]) && p[2] != '.') {
    size_t n = 3;
    while (n < p.size() && !IsSeparator(p[n])) ++n;
    if (n < p.size()) {  // separator after host
      ++n;
      if (n < p.size() && IsSeparator(p[n])) return 0;  // empty share
      size_t shareStart = n;
      while (n < p.size() && !IsSeparator(p[n])) ++n;
      if (n > shareStart) return n;
    }
  }
  return 0;
}

}  // namespace

std::string VolumeName(std::string_view path) { return FromSlash(path.substr(0, volumeLen(path))); }

bool IsAbs(std::string_view path) {
  size_t v = volumeLen(path);
  if (v == 0) return false;
  if (v > 2) return true;  // UNC
  // "C:a" is relative to the current folder of drive C, so a drive needs a separator after the
  // colon.
  return path.size() > 2 && IsSeparator(path[2]);
}

namespace {

// Whether the part after the volume is clean already: backslashes only, no
// empty, "." or ".." element, no trailing separator. Paths are cleaned on
// every file operation, and nearly all of them are clean.
bool restIsClean(std::string_view rest) {
  // An empty rest still needs work in Clean, which turns "C:" into "C:." with a final dot.
  if (rest.empty()) return false;
  size_t i = rest[0] == '\\' ? 1 : 0;
  if (i == rest.size()) return true;  // the root alone
  for (;;) {
    size_t j = i;
    while (j < rest.size() && !IsSeparator(rest[j])) ++j;
    const std::string_view el = rest.substr(i, j - i);
    // An empty element also reveals a doubled or trailing separator: for "a\" the second round
    // starts at the end of the text.
    if (el.empty() || el == "." || el == "..") return false;
    if (j == rest.size()) return true;
    if (rest[j] != '\\') return false;
    i = j + 1;
  }
}

}  // namespace

std::string Clean(std::string_view path) {
  size_t vl = volumeLen(path);
  std::string_view rest = path.substr(vl);
  if (path.substr(0, vl).find('/') == std::string_view::npos && restIsClean(rest)) return std::string(path);
  std::string vol = FromSlash(path.substr(0, vl));
  if (rest.empty()) {
    if (vl > 2) return vol;  // UNC share without trailing separator
    return vol + ".";
  }
  bool rooted = IsSeparator(rest[0]);
  // The elements are views into path and are copied when the result is built.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && IsSeparator(rest[i])) ++i;
    size_t start = i;
    while (i < rest.size() && !IsSeparator(rest[i])) ++i;
    std::string_view el = rest.substr(start, i - start);
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // An element before ".." is removed, but an earlier ".." must stay. With nothing left to
      // remove, a rooted path drops it and a relative one keeps it: C:\a\..\..\b becomes C:\b,
      // while a\..\..\b becomes ..\b in the output.
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(el);
      }
      continue;
    }
    out.push_back(el);
  }
  std::string res = vol;
  if (rooted) res += '\\';
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) res += '\\';
    res += out[k];
  }
  // All elements cancelled out in a relative path, as in a\.. for example; a dot stands for the
  // current folder.
  if (res == vol) res += '.';
  return res;
}

std::string Join(std::initializer_list<std::string_view> elems) {
  std::vector<std::string> v(elems.begin(), elems.end());
  return Join(v);
}

std::string Join(const std::vector<std::string>& elems) {
  std::string joined;
  bool any = false;
  for (const auto& e : elems) {
    // Empty elements are skipped so that they add no separator, which could turn a relative path
    // into a rooted one.
    if (e.empty()) continue;
    if (any) {
      // "C:" joined with "a" stays drive-relative like the runtime does.
      if (!(joined.size() == 2 && volumeLen(joined) == 2) && !IsSeparator(joined.back())) joined += '\\';
    }
    joined += e;
    any = true;
  }
  if (!any) return "";
  return Clean(joined);
}

std::string Parent(std::string_view path) {
  size_t vl = volumeLen(path);
  size_t i = path.size();
  while (i > vl && !IsSeparator(path[i - 1])) --i;
  std::string dir = Clean(path.substr(vl, i - vl));
  if (dir == "." && vl > 2) return FromSlash(path.substr(0, vl));  // "\\h\s" parent stays
  return FromSlash(path.substr(0, vl)) + dir;
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && IsSeparator(path.back())) path.remove_suffix(1);
  path = path.substr(volumeLen(path));
  size_t i = path.size();
  while (i > 0 && !IsSeparator(path[i - 1])) --i;
  path = path.substr(i);
  if (path.empty()) return "\\";
  return std::string(path);
}

std::string Ext(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    // Stopping here keeps a dot in a folder name from counting: a.b\c has no extension.
    if (IsSeparator(c)) break;
    if (c == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

std::string DriveRoot(std::string_view path) {
  if (volumeLen(path) != 2) return "";
  std::string r;
  r += static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])));
  r += ":\\";
  return r;
}

std::string ShareRoot(std::string_view path) {
  if (path.size() < 2 || !IsSeparator(path[0]) || !IsSeparator(path[1])) return "";
  std::string rest = FromSlash(path.substr(2));
  auto parts = Split(rest, "\\");
  if (parts.size() < 2 || parts[0].empty() || parts[1].empty()) return "";
  return "\\\\" + parts[0] + "\\" + parts[1];
}

bool EqualFold(std::string_view a, std::string_view b) { return EqualFoldAscii(Clean(a), Clean(b)); }

bool HasPrefixFold(std::string_view path, std::string_view prefix) {
  std::string p = Clean(path), pre = Clean(prefix);
  if (p.size() < pre.size()) return false;
  if (!EqualFoldAscii(std::string_view(p).substr(0, pre.size()), pre)) return false;
  if (p.size() == pre.size()) return true;
  return IsSeparator(pre.back()) || p[pre.size()] == '\\';
}

std::vector<std::string> Elements(std::string_view path) {
  std::string c = Clean(path);
  std::string_view rest = std::string_view(c).substr(volumeLen(c));
  std::vector<std::string> out;
  for (auto& el : Split(rest, "\\")) {
    // Skips the empty piece before the leading backslash and the dot that Clean leaves when
    // nothing remains, so a root has no elements.
    if (!el.empty() && el != ".") out.push_back(el);
  }
  return out;
}

bool IsReservedChar(char c) {
  switch (c) {
    case '\\': case '/': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
      return true;
    default:
      return false;
  }
}

bool HasInvalidChar(std::string_view name) {
  for (char c : name)
    if (static_cast<unsigned char>(c) < 0x20 || IsReservedChar(c)) return true;
  return false;
}

bool IsDeviceName(std::string_view name) {
  // Windows reserves these names with an extension too, so the part before the first dot decides:
  // "nul.txt" and "con .log" both match.
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  const std::string up = ToUpperAscii(base);
  if (up == "CON" || up == "PRN" || up == "AUX" || up == "NUL") return true;
  if (up.size() == 4 && (up.compare(0, 3, "COM") == 0 || up.compare(0, 3, "LPT") == 0))
    return up[3] >= '1' && up[3] <= '9';
  return false;
}

std::string NameFault(std::string_view name) {
  if (name.empty()) return "the name is empty";
  // Tested before the trailing-dot rule, which would also catch these two but give a less fitting
  // reason.
  if (name == "." || name == "..") return "\"" + std::string(name) + "\" names a folder, not an item in it";
  if (!IsValidUtf8(name)) return "the name is not valid Unicode text";
  for (char c : name) {
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative and look
    // like control characters.
    if (static_cast<unsigned char>(c) < 0x20) return "the name holds a control character, which Windows does not allow";
    if (IsReservedChar(c)) return std::string("the name holds \"") + c + "\", which Windows does not allow";
  }
  if (name.back() == '.') return "the name ends in a dot, which Windows does not keep";
  if (name.back() == ' ') return "the name ends in a blank, which Windows does not keep";
  if (IsDeviceName(name)) {
    std::string_view dev = name.substr(0, name.find('.'));
    while (!dev.empty() && dev.back() == ' ') dev.remove_suffix(1);
    return "the name is reserved by Windows for the device " + ToUpperAscii(dev);
  }
  return "";
}

bool ValidName(std::string_view name) { return NameFault(name).empty(); }

std::string SanitizeName(std::string_view text, std::string_view fallback) {
  std::string s = TrimSpace(text);
  for (char& c : s)
    if (IsReservedChar(c)) c = '_';
  // Dots and blanks are stripped from both ends after the replacement: " a/b. " becomes "a_b", and
  // text made up of nothing else gives the fallback.
  const size_t b = s.find_first_not_of(". ");
  if (b == std::string::npos) return std::string(fallback);
  return s.substr(b, s.find_last_not_of(". ") - b + 1);
}

std::string JoinName(std::string_view dir, std::string_view name) {
  // Only dir is cleaned. The name is appended exactly as given, so a name ending in a dot or equal
  // to ".." is not altered or resolved here.
  std::string out = Clean(dir);
  if (out.empty() || !IsSeparator(out.back())) out += '\\';
  out += name;
  return out;
}

std::string FromSlash(std::string_view path) {
  std::string s(path);
  for (auto& c : s) {
    if (c == '/') c = '\\';
  }
  return s;
}

std::string ToSlash(std::string_view path) {
  std::string s(path);
  for (auto& c : s) {
    if (c == '\\') c = '/';
  }
  return s;
}

}  // namespace vw::winpath

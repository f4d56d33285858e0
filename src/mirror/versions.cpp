#include "mirror/versions.h"

#include <algorithm>

#include "base/winpath.h"
#include "platform/fs.h"

namespace vw::mirror {

namespace {

// The value of n digits at s[pos]; -1 when one is not a digit.
int digits(std::string_view s, size_t pos, size_t n) {
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysIn(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leapYear(y) ? 29 : kDays[m - 1];
}

}  // namespace

std::string mirrorStamp(const Time& t) { return t.Local().Format("%Y-%m-%d %H%M%S"); }

std::optional<Time> parseMirrorStamp(std::string_view s) {
  // YYYY-MM-DD HHMMSS
  if (s.size() != 17 || s[4] != '-' || s[7] != '-' || s[10] != ' ') return std::nullopt;
  const int y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2);
  const int h = digits(s, 11, 2), mi = digits(s, 13, 2), se = digits(s, 15, 2);
  if (y < 0 || mo < 1 || mo > 12 || d < 1 || d > daysIn(y, mo)) return std::nullopt;
  if (h < 0 || h > 23 || mi < 0 || mi > 59 || se < 0 || se > 59) return std::nullopt;
  return Time::FromLocalCivil(y, mo, d, h, mi, se);
}

std::vector<std::string> listMirrorVersions(const std::string& mirrorDir) {
  std::vector<std::string> out;
  auto list = platform::fs().ReadDir(winpath::Join(mirrorDir, kVersionsDir));
  if (!list) return out;
  for (const auto& fi : *list) {
    if (fi.isDir && !fi.isLink && parseMirrorStamp(fi.name)) out.push_back(fi.name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void pruneMirror(const std::string& mirrorDir, int keepDays, const Clock& clock) {
  if (keepDays < 1) return;
  const Civil now = clock.Now().Local().ToCivil();
  // Calendar days: the same wall-clock time keepDays days back.
  const Time cutoff = Time::FromLocalCivil(now.year, now.month, now.day - keepDays, now.hour, now.minute,
                                           now.second, now.nanosecond);
  const std::string versions = winpath::Join(mirrorDir, kVersionsDir);
  auto list = platform::fs().ReadDir(versions);
  if (!list) return;
  for (const auto& fi : *list) {
    if (!fi.isDir || fi.isLink) continue;
    auto t = parseMirrorStamp(fi.name);
    if (t && t->Before(cutoff)) (void)platform::fs().RemoveAll(winpath::Join(versions, fi.name));
  }
}

}  // namespace vw::mirror

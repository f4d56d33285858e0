/*
 * Converts run start times to version folder names and back, and lists or prunes only the real
 * folders under "Versions" whose names parse as such a stamp.
 */
#include "mirror/versions.h"

#include <algorithm>

#include "base/winpath.h"
#include "platform/fs.h"

namespace vw::mirror {

std::string mirrorStamp(const Time& t) { return LocalStamp(t, ' '); }

std::optional<Time> parseMirrorStamp(std::string_view s) {
  const auto c = ParseStamp(s, ' ');
  if (!c) return std::nullopt;
  return Time::FromLocalCivil(c->year, c->month, c->day, c->hour, c->minute, c->second);
}

std::vector<std::string> listMirrorVersions(const std::string& mirrorDir) {
  std::vector<std::string> out;
  auto list = platform::fs().ReadDir(winpath::Join(mirrorDir, kVersionsDir));
  if (!list) return out;
  for (const auto& fi : *list) {
    if (fi.isDir && !fi.isLink && parseMirrorStamp(fi.name)) out.push_back(fi.name);
  }
  // Fields run from year to second at fixed width, so name order is also time order.
  std::sort(out.begin(), out.end());
  return out;
}

void pruneMirror(const std::string& mirrorDir, int keepDays, const Clock& clock) {
  if (keepDays < 1) return;
  // The day can drop below 1: on 3 March with keepDays 5 it is -2, which FromLocalCivil has to
  // carry into February.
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
    // A failed removal is ignored, so the folder stays for a later prune to try again.
    if (t && t->Before(cutoff)) (void)platform::fs().RemoveAll(winpath::Join(versions, fi.name));
  }
}

}  // namespace vw::mirror

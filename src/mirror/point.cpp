/*
 * Turns a mirror's folder tree into a restore point and keeps recent points in memory. mirrorPoint
 * maps the name to a folder and tries the cache; on a miss, build gathers the entries through
 * walkTree and storeLocked files the result and trims the table. The table is shared between
 * threads and touched only under cacheMu.
 */
#include "mirror/point.h"

#include <chrono>
#include <map>
#include <mutex>

#include "base/text.h"
#include "base/winpath.h"
#include "mirror/copy.h"
#include "mirror/versions.h"
#include "platform/fs.h"
#include "repo/backup_labels.h"

namespace vw::mirror {

namespace {

constexpr auto kFreshFor = std::chrono::seconds(30);

struct mirrorCacheEntry {
  MirrorPointRef point;
  Time built;
};

std::mutex cacheMu;                                       // guards cacheTable
// Never deleted, so a thread still asking for a point at process exit does not meet a destroyed
// map.
std::map<std::string, mirrorCacheEntry>* cacheTable = new std::map<std::string, mirrorCacheEntry>;

// An age of exactly 30 seconds is already stale. A negative age, after the clock was set back,
// counts as stale too.
bool fresh(const mirrorCacheEntry& e, const Time& now) {
  const auto age = now.Sub(e.built);
  return age >= std::chrono::nanoseconds(0) && age < kFreshFor;
}

// The caller holds cacheMu. An earlier point of the same folder is replaced.
void storeLocked(const std::string& folder, MirrorPointRef point, const Time& now) {
  auto& table = *cacheTable;
  table[folder] = mirrorCacheEntry{std::move(point), now};
  // A stale point is never handed out again: let it go.
  for (auto it = table.begin(); it != table.end();) {
    it = fresh(it->second, now) ? std::next(it) : table.erase(it);
  }
  // With eight fresh points held, storing a ninth folder drops the one built earliest.
  while (table.size() > kMirrorCacheSize) {
    auto oldest = table.begin();
    for (auto it = table.begin(); it != table.end(); ++it) {
      if (it->second.built.Before(oldest->second.built)) oldest = it;
    }
    table.erase(oldest);
  }
}

MirrorPointRef build(const std::string& folder, const std::vector<std::string>& sourcePaths,
                     const std::string& name, const std::optional<Time>& stamp) {
  auto p = std::make_shared<repo::Point>();
  p->Name = name;
  const auto labels = repo::UniqueLabels(sourcePaths);
  for (size_t i = 0; i < sourcePaths.size(); ++i) p->Sources.push_back({sourcePaths[i], labels[i]});
  // Skips the folder and the separator after it: "D:\m\Current" has 12 characters, so prefix is 13
  // and "D:\m\Current\docs\a.txt" becomes "docs/a.txt".
  const size_t prefix = folder.size() + 1;
  walkTree(folder, [&](const std::string& path, const platform::FileInfo& fi) {
    if (!fi.isRegular || fi.isLink || HasSuffix(fi.name, kTempSuffix)) return;
    repo::Entry e;
    e.P = winpath::ToSlash(path.substr(prefix));
    e.S = fi.size;
    e.M = fi.mtimeNs;
    p->TotalSize += fi.size;
    p->Entries.push_back(std::move(e));
  });
  p->Files = static_cast<int64_t>(p->Entries.size());
  if (stamp) {
    p->Started = *stamp;
  } else if (auto st = platform::fs().Stat(folder); st) {
    p->Started = Time::LocalFromUnixNano(st->mtimeNs);
  }
  return p;
}

}  // namespace

Result<MirrorPointRef> mirrorPoint(const std::string& mirrorDir, const std::vector<std::string>& sourcePaths,
                                   const std::string& name, const Clock& clock) {
  std::string folder;
  std::optional<Time> stamp;
  if (name == kCurrentDir) {
    folder = winpath::Join(mirrorDir, kCurrentDir);
  } else {
    // Only a name that parses as a stamp becomes part of a path.
    stamp = parseMirrorStamp(name);
    if (!stamp) return Fail("unknown restore point");
    folder = winpath::Join({mirrorDir, kVersionsDir, name});
  }
  {
    std::lock_guard<std::mutex> lk(cacheMu);
    auto it = cacheTable->find(folder);
    if (it != cacheTable->end() && fresh(it->second, clock.Now())) return it->second.point;
  }
  MirrorPointRef point = build(folder, sourcePaths, name, stamp);
  std::lock_guard<std::mutex> lk(cacheMu);
  // The clock is read after the build, so a slow walk does not use up the point's 30 seconds.
  storeLocked(folder, point, clock.Now());
  return point;
}

}  // namespace vw::mirror

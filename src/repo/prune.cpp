// Removing points and the blobs no point uses; the repository's size.
#include <chrono>
#include <set>

#include "base/text.h"
#include "base/winpath.h"
#include "platform/fs.h"
#include "repo/pointio.h"
#include "repo/repo.h"

namespace vw::repo {

namespace fsys = vw::platform;

namespace {

// Leftovers of interrupted writes are removed only once this old, so a
// write in progress is never taken for one.
constexpr std::chrono::hours kLeftoverAge{12};

bool isPointFile(const std::string& fn, std::string_view ext, std::string& name) {
  if (!HasSuffix(fn, ext) || fn.find(".tmp") != std::string::npos) return false;
  name = fn.substr(0, fn.size() - ext.size());
  return validPointName(name);
}

void walkData(const std::string& dir, const BlobSet& used, int64_t cutoffNs, PruneResult& res) {
  auto& fs = fsys::fs();
  auto list = fs.ReadDir(dir);
  if (!list) return;  // errors of the walk are passed over
  for (const auto& f : *list) {
    const std::string path = winpath::Join(dir, f.name);
    if (f.isDir && !f.isLink) {
      walkData(path, used, cutoffNs, res);
      continue;
    }
    if (f.name.find(".tmp") != std::string::npos) {
      if (f.mtimeNs < cutoffNs) (void)fs.Remove(path);
      continue;
    }
    if (f.name.size() != 64) continue;
    auto id = BlobId::FromHex(f.name);
    if (id && used.Contains(*id)) continue;
    if (fs.Remove(path)) {
      res.Blobs++;
      res.Bytes += f.size;
    }
  }
}

int64_t treeSize(const std::string& dir) {
  auto list = fsys::fs().ReadDir(dir);
  if (!list) return 0;
  int64_t total = 0;
  for (const auto& f : *list) {
    if (f.isDir && !f.isLink) {
      total += treeSize(winpath::Join(dir, f.name));
    } else {
      total += f.size;
    }
  }
  return total;
}

// Every blob named by a point file. A file list whose ".sum" is missing is
// a leftover of a backup interrupted between its two writes: it protects its
// blobs until it is old enough for Prune to remove it, and from then on it
// counts for nothing, so a damaged leftover cannot stop pruning for good.
// Any other point file that cannot be read is an error.
Result<BlobSet> usedBlocks(const Repo& r, int64_t cutoffNs) {
  BlobSet used;
  auto list = fsys::fs().ReadDir(r.pointsDir());
  if (!list) {
    if (fsys::IsNotExist(list.error())) {
      used.Seal();
      return used;
    }
    return Fail(list.error());
  }
  std::set<std::string> names;
  for (const auto& f : *list) names.insert(f.name);
  for (const auto& f : *list) {
    std::string name;
    if (!isPointFile(f.name, ".hbp", name)) continue;
    if (!names.count(name + ".sum") && f.mtimeNs < cutoffNs) continue;
    Point p;
    Status st = pointio::LoadPointFile(r, winpath::Join(r.pointsDir(), f.name), "point:" + name, p);
    if (!st) {
      return Fail(Error::WrapText(
          "restore point " + name + " cannot be read: " + st.error().message(), st.error()));
    }
    BlobSet ids;
    for (const auto& e : p.Entries)
      for (const auto& id : e.C) ids.Add(id);
    ids.Seal();
    used.Merge(ids);
  }
  used.Seal();
  return used;
}

}  // namespace

Result<BlobSet> Repo::UsedBlocks() const {
  return usedBlocks(*this, clock_->Now().Add(-kLeftoverAge).UnixNano());
}

Result<PruneResult> Repo::Prune() const {
  const int64_t cutoff = clock_->Now().Add(-kLeftoverAge).UnixNano();
  VW_ASSIGN(BlobSet used, usedBlocks(*this, cutoff));
  PruneResult res;
  walkData(dataDir(), used, cutoff, res);

  auto& fs = fsys::fs();
  if (auto list = fs.ReadDir(pointsDir())) {
    std::set<std::string> names;
    for (const auto& f : *list) names.insert(f.name);
    for (const auto& f : *list) {
      if (!HasSuffix(f.name, ".hbp")) continue;
      const std::string base = f.name.substr(0, f.name.size() - 4);
      if (names.count(base + ".sum")) continue;
      if (f.mtimeNs < cutoff) (void)fs.Remove(winpath::Join(pointsDir(), f.name));
    }
  }
  return res;
}

Result<PruneResult> Repo::Forget(const std::vector<std::string>& names, const ForgetLog& log) const {
  if (names.empty()) return PruneResult{};
  for (const auto& name : names) {
    if (!validPointName(name)) continue;
    VW_TRY(deletePoint(name));
    if (log) log("Removed old restore point " + name);
  }
  // The points must be gone for good before their blobs go: after a power
  // cut, a point that comes back must find every blob it names.
  VW_TRY(fsys::fs().SyncDir(pointsDir()));
  return Prune();
}

int64_t Repo::StorageSize() const { return treeSize(dir_); }

}  // namespace vw::repo

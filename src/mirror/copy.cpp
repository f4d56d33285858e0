/*
 * Copies files through a temporary neighbour of the destination, and walks, compares and prunes
 * folder trees. copyToTemp does the reading and writing; copyPlain adds the flush and the rename,
 * and moveToVersions falls back on copyPlain when a direct rename fails. copyToTemp and copyPlain
 * each derive the temporary name from dst, so two copies to one destination must not run at once.
 * removeEmptyDirs gathers its folders through walkTree.
 */
#include "mirror/copy.h"

#include <algorithm>
#include <vector>

#include "base/winpath.h"
#include "platform/durable.h"
#include "repo/errors.h"

namespace vw::mirror {

namespace {

constexpr int64_t kTimeSlackNs = 2'000'000'000;

// Closes and deletes an unfinished temporary file.
void discard(std::unique_ptr<platform::WriteFile>& out, const std::string& tmp) {
  // The handle goes before the delete, since Windows normally refuses to delete an open file. Both
  // results are dropped because the caller already has an error to report.
  if (out) (void)out->Close();
  out.reset();
  (void)platform::fs().Remove(tmp);
}

}  // namespace

CopyResult copyToTemp(const Context& ctx, const std::string& src, const std::string& dst, int64_t mtimeNs,
                      const ByteStep& step) {
  auto& fs = platform::fs();
  auto in = fs.OpenRead(src);
  // The source is opened first, so an unreadable one leaves no new folder or temporary file
  // behind.
  if (!in) return tl::unexpected<CopyFailure>(CopyFailure{in.error(), false});

  if (auto st = fs.MkdirAll(winpath::Parent(dst), 0755); !st) return copyWriteErr(st.error());
  const std::string tmp = dst + std::string(kTempSuffix);
  auto created = fs.Create(tmp, platform::CreateMode::kTruncate, 0666);
  if (!created) return copyWriteErr(created.error());
  std::unique_ptr<platform::WriteFile> out = std::move(*created);

  std::vector<char> buf(kCopyBlock);
  int64_t total = 0;
  for (;;) {
    if (ctx.Done()) {
      discard(out, tmp);
      return tl::unexpected<CopyFailure>(CopyFailure{repo::ErrStopped, false});
    }
    auto n = (*in)->Read(buf.data(), buf.size());
    if (!n) {
      discard(out, tmp);
      return tl::unexpected<CopyFailure>(CopyFailure{n.error(), false});
    }
    // A read of 0 bytes is the end of the file; an empty source therefore yields an empty copy and
    // a total of 0.
    if (*n == 0) break;
    if (auto st = out->Write(std::string_view(buf.data(), *n)); !st) {
      discard(out, tmp);
      return copyWriteErr(st.error());
    }
    total += static_cast<int64_t>(*n);
    if (step) step(static_cast<int64_t>(*n));
  }
  // Closing can still report a failed write, so the copy counts only after it. discard is not used
  // here because it would close the file a second time.
  if (auto st = out->Close(); !st) {
    out.reset();
    (void)fs.Remove(tmp);
    return copyWriteErr(st.error());
  }
  // The times are set once the handle is gone, so that no later write can change them. A failure
  // to set them does not fail the copy.
  out.reset();
  (void)fs.SetTimes(tmp, mtimeNs, mtimeNs);
  return total;
}

CopyResult copyPlain(const Context& ctx, const std::string& src, const std::string& dst, int64_t mtimeNs,
                     const ByteStep& step) {
  auto copied = copyToTemp(ctx, src, dst, mtimeNs, step);
  if (!copied) return copied;
  auto& fs = platform::fs();
  const std::string tmp = dst + std::string(kTempSuffix);
  // The copy must be on the disk before it takes the old file's place; one
  // file is flushed on its own, not with its whole volume.
  platform::VolumeFlush flush(winpath::Parent(dst));
  flush.ForcePerFile();
  if (auto st = flush.Files({tmp}); !st) {
    (void)fs.Remove(tmp);
    return copyWriteErr(st.error());
  }
  // The rename replaces the old file in one step. When it fails, the
  // temporary file is the only complete new copy and stays.
  if (auto st = fs.Rename(tmp, dst); !st) {
    return tl::unexpected<CopyFailure>(CopyFailure{st.error(), true, true});
  }
  return copied;
}

Status moveToVersions(const std::string& file, const std::string& target) {
  auto& fs = platform::fs();
  VW_TRY(fs.MkdirAll(winpath::Parent(target), 0755));
  // Whatever made the rename fail, the copy is tried next. The original is deleted last, so a
  // failure before that leaves it in place.
  if (fs.Rename(file, target)) return Ok();
  VW_ASSIGN(platform::FileInfo fi, fs.Lstat(file));
  auto copied = copyPlain(Context::Background(), file, target, fi.mtimeNs, nullptr);
  if (!copied) return Fail(copied.error().Err);
  return fs.Remove(file);
}

bool sameFile(const platform::FileInfo& a, const platform::FileInfo& b) {
  if (!a.isRegular || !b.isRegular || a.isLink || b.isLink) return false;
  if (a.size != b.size) return false;
  // Larger minus smaller, so the order of the two files does not matter. Times of 10 s and 12 s
  // give exactly the slack and match; one nanosecond more does not.
  const int64_t d = a.mtimeNs > b.mtimeNs ? a.mtimeNs - b.mtimeNs : b.mtimeNs - a.mtimeNs;
  return d <= kTimeSlackNs;
}

void walkTree(const std::string& dir, const WalkVisit& visit) {
  auto list = platform::fs().ReadDir(dir);
  if (!list) return;
  for (const platform::FileInfo& fi : *list) {
    const std::string path = winpath::Join(dir, fi.name);
    visit(path, fi);
    if (fi.isDir && !fi.isLink) walkTree(path, visit);
  }
}

void removeEmptyDirs(const std::string& dir) {
  // Folders are collected first and deleted after the walk, so no listing changes under it.
  std::vector<std::string> dirs;
  walkTree(dir, [&](const std::string& path, const platform::FileInfo& fi) {
    if (fi.isDir && !fi.isLink) dirs.push_back(path);
  });
  // A parent's path is shorter than its children's, so deepest first empties
  // nested folders in one pass.
  std::stable_sort(dirs.begin(), dirs.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const auto& d : dirs) (void)platform::fs().Remove(d);
}

}  // namespace vw::mirror

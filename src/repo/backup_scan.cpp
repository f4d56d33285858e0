/*
 * Walks the source folders with several threads and gathers files, empty folders and failures into
 * one result. AddSource queues the top folders, and Run starts workers that each take a folder,
 * list it and queue its subfolders for whichever thread is free. The queue and its pending count
 * are shared under one lock, while findings go to a record per thread and are merged after the
 * join. Every source must be added before Run, because the workers read the labels without a lock.
 */
#include "repo/backup_scan.h"

#include <algorithm>
#include <thread>

#include "base/fullpath.h"
#include "base/text.h"
#include "base/winpath.h"
#include "platform/fs.h"
#include "platform/winsys.h"
#include "repo/backup_labels.h"
#include "repo/friendly.h"

namespace vw::repo {

WalkCtx::WalkCtx(Context ctx, const std::vector<std::string>& excludes,
                 const std::vector<std::string>& skipPaths, Warn warn)
    : ctx_(std::move(ctx)), excludes_(excludes), warn_(std::move(warn)), sysDrive_(platform::systemDrive()) {
  // Full forms on both sides: a destination written "\\tmp\\src\\bk" is
  // still passed over in a source written "C:\\tmp\\src".
  for (const auto& s : skipPaths) {
    if (!TrimSpace(s).empty()) skipKeys_.push_back(foldCase(winpath::OnDrive(s, sysDrive_)));
  }
}

bool WalkCtx::isSkipPath(const std::string& shown) const {
  if (skipKeys_.empty()) return false;
  // Whole paths are compared, so only the folder itself matches; what lies below it is never
  // reached because the folder isn't queued.
  const std::string key = foldCase(winpath::OnDrive(shown, sysDrive_));
  for (const auto& k : skipKeys_) {
    if (k == key) return true;
  }
  return false;
}

void WalkCtx::AddSource(const std::string& readRoot, const std::string& shownRoot,
                        const std::string& label, uint32_t source) {
  // Sources may be added in any order: index 2 first makes room for three labels.
  if (labels_.size() <= source) labels_.resize(source + 1);
  labels_[source] = label;
  push(Folder{readRoot, shownRoot, "", source});
}

void WalkCtx::push(Folder f) {
  std::lock_guard<std::mutex> lk(mu_);
  queue_.push_back(std::move(f));
  ++pending_;
  cv_.notify_one();
}

void WalkCtx::Run(int threads) {
  // Sized before any thread starts, so the references the workers hold stay valid, and at least
  // one entry exists for the calling thread.
  std::vector<Found> found(static_cast<size_t>(std::max(threads, 1)));
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < found.size(); ++t) helpers.emplace_back([this, &found, t] { worker(found[t]); });
  worker(found[0]);
  for (auto& h : helpers) h.join();

  size_t n = Items.size();
  for (const Found& f : found) n += f.items.size();
  Items.reserve(n);
  for (Found& f : found) {
    for (auto& it : f.items) Items.push_back(std::move(it));
    Skipped += f.skipped;
    TotalBytes += f.total;
    for (auto& p : f.failed) Failed.push_back(std::move(p));
  }
}

void WalkCtx::worker(Found& out) {
  for (;;) {
    Folder f;
    {
      std::unique_lock<std::mutex> lk(mu_);
      cv_.wait(lk, [&] { return !queue_.empty() || pending_ == 0; });
      if (queue_.empty()) return;  // nothing queued, nothing being listed
      f = std::move(queue_.back());
      queue_.pop_back();
    }
    walk(f, out);
    // Counted down only after walk has queued the subfolders, so zero means that no more can come.
    // A top folder with two subfolders takes the count from 1 to 3, then to 2 here. At zero all
    // waiting threads must wake to return.
    std::lock_guard<std::mutex> lk(mu_);
    if (--pending_ == 0) cv_.notify_all();
  }
}

void WalkCtx::walk(const Folder& f, Found& out) {
  // After a cancel the workers still empty the queue through here, which brings the count to zero
  // and lets them end.
  if (ctx_.Done()) return;
  const std::string& label = labels_[f.source];
  auto& fs = platform::fs();
  auto list = fs.ReadDir(f.readDir, platform::ListNames::kAll);
  if (!list) {
    warn_("Cannot open folder " + f.shownDir + ": " + FriendlyErr(list.error()));
    ++out.skipped;
    out.failed.push_back(f.rel.empty() ? label : label + "/" + f.rel);
    return;
  }
  bool content = false;
  for (const platform::FileInfo& fi : *list) {
    if (ctx_.Done()) return;
    if (fi.isLink || (!fi.isDir && !fi.isRegular)) continue;
    const std::string childRel = f.rel.empty() ? fi.name : f.rel + "/" + fi.name;
    if (excludes_.Match(childRel, fi.name)) continue;
    if (const std::string why = winpath::NameFault(fi.name); !why.empty()) {
      // Taken as it is, it could not be restored; under a repaired name it
      // would be restored as another file. Its previous copy is kept.
      warn_((fi.isDir ? "Cannot open folder " : "Skipped ") + winpath::JoinName(f.shownDir, fi.name) + ": " + why);
      ++out.skipped;
      out.failed.push_back(label + "/" + childRel);
      continue;
    }
    const std::string shown = winpath::Join(f.shownDir, fi.name);
    if (fi.isDir) {
      if (isSkipPath(shown)) continue;
      // A subfolder counts as content even if it turns out empty.
      push(Folder{winpath::Join(f.readDir, fi.name), shown, childRel, f.source});
      content = true;
      continue;
    }
    const std::string pointPath = label + "/" + childRel;
    auto st = fs.Lstat(winpath::Join(f.readDir, fi.name));
    if (!st) {
      warn_("Cannot read " + shown + ": " + FriendlyErr(st.error()));
      ++out.skipped;
      out.failed.push_back(pointPath);
      continue;
    }
    // Replaced by a link or a folder since the listing: not a file any more.
    if (st->isLink || !st->isRegular) continue;
    ScanItem item;
    item.E.P = pointPath;
    item.E.S = st->size;
    item.E.M = st->mtimeNs;
    item.Source = f.source;
    out.total += st->size;
    out.items.push_back(std::move(item));
    content = true;
  }
  // Reached with no content also when every entry was excluded, skipped or failed; the folder is
  // then recorded like an empty one. A source's top folder never gets an item.
  if (!content && !f.rel.empty()) {
    ScanItem item;
    item.E.P = label + "/" + f.rel;
    item.E.Dir = true;
    item.Source = f.source;
    out.items.push_back(std::move(item));
  }
}

std::string readPath(const std::string& readRoot, const std::string& label,
                     const std::string& pointPath) {
  std::string_view below(pointPath);
  // Drops the label and its slash: with label "docs", "docs/a/b.txt" loses five characters and
  // becomes "a\\b.txt" below readRoot. The min covers a point path that is the label alone, which
  // gives readRoot with a closing separator.
  below.remove_prefix(std::min(below.size(), label.size() + 1));
  std::string out = readRoot;
  if (out.empty() || !winpath::IsSeparator(out.back())) out += '\\';
  for (char c : below) out += c == '/' ? '\\' : c;
  return out;
}

}  // namespace vw::repo

#include "mirror/run.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <unordered_set>

#include "base/text.h"
#include "base/winpath.h"
#include "mirror/copy.h"
#include "mirror/versions.h"
#include "platform/durable.h"
#include "platform/fs.h"
#include "repo/backup_exclude.h"
#include "repo/backup_labels.h"
#include "repo/errors.h"
#include "repo/friendly.h"
#include "repo/progress_throttle.h"

namespace vw::mirror {

namespace {

using repo::FriendlyErr;
using repo::foldCase;

constexpr auto kReportEvery = std::chrono::milliseconds(400);

// A copy written to its temporary name, waiting for its batch's flush.
struct PendingCopy {
  std::string tmp;
  std::string dest;
  std::string rel;
  bool hadOld = false;  // the previous copy went to the version folder
  int64_t bytes = 0;
};

struct WorkItem {
  std::string read;  // the file to read
  std::string rel;   // label\path below the source
  platform::FileInfo info;
};

class MirrorRun {
 public:
  MirrorRun(const Context& ctx, const MirrorOptions& opts, MirrorCounts& counts, const Clock& clock)
      : ctx_(ctx),
        mirrorDir_(opts.MirrorDir),
        keepDays_(opts.KeepDays),
        progress_(opts.Progress, kReportEvery),
        excludes_(opts.Excludes),
        logFn_(opts.Log),
        n_(counts),
        clock_(clock) {
    for (const auto& s : opts.SkipPaths) {
      if (!TrimSpace(s).empty()) skipKeys_.insert(foldCase(winpath::Clean(s)));
    }
  }

  Status Run(const std::vector<repo::Source>& sources);

 private:
  void scanSource(const repo::Source& src);
  void walk(const std::string& readDir, const std::string& shownDir, const std::string& rel);
  Status copyAll();
  Status copyOne(const WorkItem& f);
  Status commitCopies();
  void abandonCopies(size_t from);
  bool clearParents(const std::string& rel);
  bool moveFolderAside(const std::string& rel);
  bool moveAside(const std::string& rel);
  void sweep();
  void tidyVersionFolder();

  void log(const char* level, const std::string& msg) const {
    if (logFn_) logFn_(level, msg);
  }
  void report(bool force) { progress_.Offer(prog_, force); }
  std::string currentPath(const std::string& rel) const { return winpath::Join(current_, rel); }
  std::string versionPath(const std::string& rel) const { return winpath::Join(versionDir_, rel); }
  bool inFailedFolder(const std::string& lowerRel) const {
    for (const auto& f : failed_) {
      if (lowerRel == f || (lowerRel.size() > f.size() && lowerRel.compare(0, f.size(), f) == 0 &&
                            lowerRel[f.size()] == '\\'))
        return true;
    }
    return false;
  }

  const Context& ctx_;
  const std::string mirrorDir_;
  const int keepDays_;
  repo::ProgressThrottle progress_;
  const repo::ExcludeSet excludes_;
  const LogFunc& logFn_;
  MirrorCounts& n_;
  const Clock& clock_;

  std::unordered_set<std::string> skipKeys_;  // skip paths, cleaned and lower-cased
  std::string current_;
  std::string versionDir_;
  bool movedAny_ = false;

  int64_t missing_ = 0;
  std::unordered_set<std::string> present_;   // labels (lower case) of sources found this run
  std::unordered_set<std::string> seen_;      // relative paths (lower case) that keep their copy
  std::vector<std::string> failed_;           // relative paths (lower case) of unlistable folders
  std::unordered_set<std::string> checkedDirs_;  // folders of Current known to be folders
  std::vector<WorkItem> work_;
  std::vector<PendingCopy> pending_;
  int64_t pendingBytes_ = 0;
  std::unique_ptr<platform::VolumeFlush> flush_;

  repo::Progress prog_;
};

Status MirrorRun::Run(const std::vector<repo::Source>& sources) {
  const Time start = clock_.Now();
  current_ = winpath::Join(mirrorDir_, kCurrentDir);
  versionDir_ = winpath::Join({mirrorDir_, kVersionsDir, mirrorStamp(start)});
  if (auto st = platform::fs().MkdirAll(current_, 0755); !st)
    return Fail("cannot write to the backup location: " + FriendlyErr(st.error()));

  prog_.Phase = "Scanning files";
  report(true);
  for (const auto& src : sources) {
    if (ctx_.Done()) break;
    scanSource(src);
  }
  n_.Problems += missing_;
  if (ctx_.Done()) return Fail(repo::ErrStopped);
  if (missing_ == static_cast<int64_t>(sources.size()))
    return Fail("none of the folders to back up were found");

  Status copied = copyAll();
  if (!copied) {
    tidyVersionFolder();
    return copied;
  }

  prog_.Phase = "Finishing";
  prog_.Current.clear();
  report(true);
  sweep();
  removeEmptyDirs(current_);
  tidyVersionFolder();
  pruneMirror(mirrorDir_, keepDays_, clock_);
  return Ok();
}

void MirrorRun::scanSource(const repo::Source& src) {
  const std::string root = src.ReadRoot.empty() ? src.Path : src.ReadRoot;
  auto st = platform::fs().Stat(root);
  if (!st || !st->isDir) {
    log("error", "Folder not found: " + src.Path);
    ++missing_;
    return;
  }
  present_.insert(foldCase(src.Label));
  walk(root, src.Path, src.Label);
}

void MirrorRun::walk(const std::string& readDir, const std::string& shownDir, const std::string& rel) {
  if (ctx_.Done()) return;
  auto& fs = platform::fs();
  auto list = fs.ReadDir(readDir, platform::ListNames::kAll);
  if (!list) {
    log("warn", "Cannot open folder " + shownDir + ": " + FriendlyErr(list.error()));
    failed_.push_back(foldCase(rel));
    ++n_.Problems;
    return;
  }
  for (const platform::FileInfo& fi : *list) {
    if (ctx_.Done()) return;
    // Links, junctions and other reparse points are never followed or copied.
    if (fi.isLink) continue;
    const std::string childRel = rel + "\\" + fi.name;
    if ((!fi.isDir && !fi.isRegular) || excludes_.Match(childRel, fi.name)) continue;
    if (const std::string why = winpath::NameFault(fi.name); !why.empty()) {
      // No copy could be restored under this name: the entry is reported,
      // and its copy from earlier runs stays as it is.
      if (fi.isDir) {
        log("warn", "Cannot open folder " + winpath::JoinName(shownDir, fi.name) + ": " + why);
        failed_.push_back(foldCase(childRel));
      } else {
        log("warn", "Skipped " + childRel + ": " + why);
        seen_.insert(foldCase(childRel));
      }
      ++n_.Problems;
      continue;
    }
    const std::string shown = winpath::Join(shownDir, fi.name);
    const std::string read = winpath::Join(readDir, fi.name);
    if (fi.isDir) {
      if (skipKeys_.count(foldCase(winpath::Clean(shown)))) continue;
      walk(read, shown, childRel);
      continue;
    }
    auto st = fs.Lstat(read);
    if (!st) {
      // Its copy stays as it is: without the file's details the run cannot
      // tell a changed file from a deleted one.
      log("warn", "Cannot read " + shown + ": " + FriendlyErr(st.error()));
      ++n_.Problems;
      seen_.insert(foldCase(childRel));
      continue;
    }
    // Replaced by a link or a folder since the listing: not a file any more.
    if (st->isLink || !st->isRegular) continue;
    seen_.insert(foldCase(childRel));
    n_.TotalBytes += st->size;
    work_.push_back(WorkItem{read, childRel, *st});
  }
}

Status MirrorRun::copyAll() {
  n_.Files = static_cast<int64_t>(work_.size());
  prog_ = repo::Progress{};
  prog_.Phase = "Copying";
  prog_.FilesTotal = n_.Files;
  prog_.BytesTotal = n_.TotalBytes;
  report(true);
  flush_ = std::make_unique<platform::VolumeFlush>(current_);
  for (const WorkItem& f : work_) {
    if (ctx_.Done()) break;
    prog_.Current = f.rel;
    report(false);
    if (Status st = copyOne(f); !st) {
      abandonCopies(0);
      return st;
    }
  }
  // Copies made before a stop are complete: they go in place too.
  VW_TRY(commitCopies());
  if (ctx_.Done()) return Fail(repo::ErrStopped);
  return Ok();
}

// Makes the waiting copies durable, renames them over their destinations
// and makes the names durable. A failure fails the run; copies not yet in
// place are dropped and the previous copies they replaced come back.
Status MirrorRun::commitCopies() {
  if (pending_.empty()) return Ok();
  auto& fs = platform::fs();
  auto failed = [&](const Error& err) {
    return Fail("cannot write to the backup drive: " + FriendlyErr(err));
  };
  std::vector<std::string> tmps;
  for (const auto& p : pending_) tmps.push_back(p.tmp);
  if (Status st = flush_->Files(tmps); !st) {
    abandonCopies(0);
    return failed(st.error());
  }
  std::vector<std::string> dirs;
  for (size_t i = 0; i < pending_.size(); ++i) {
    const PendingCopy& p = pending_[i];
    if (Status st = fs.Rename(p.tmp, p.dest); !st) {
      // The temporary file is the only complete new copy and stays; the
      // previous copy comes back under the name.
      if (p.hadOld) (void)moveToVersions(versionPath(p.rel), p.dest);
      abandonCopies(i + 1);
      return failed(st.error());
    }
    dirs.push_back(winpath::Parent(p.dest));
    n_.BytesCopied += p.bytes;
    if (p.hadOld) {
      ++n_.Changed;
    } else {
      ++n_.New;
    }
  }
  pending_.clear();
  pendingBytes_ = 0;
  std::sort(dirs.begin(), dirs.end());
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  if (Status st = flush_->Folders(dirs); !st) return failed(st.error());
  return Ok();
}

void MirrorRun::abandonCopies(size_t from) {
  for (size_t i = from; i < pending_.size(); ++i) {
    const PendingCopy& p = pending_[i];
    (void)platform::fs().Remove(p.tmp);
    if (p.hadOld) (void)moveToVersions(versionPath(p.rel), p.dest);
  }
  pending_.clear();
  pendingBytes_ = 0;
}

Status MirrorRun::copyOne(const WorkItem& f) {
  auto& fs = platform::fs();
  const std::string dest = currentPath(f.rel);
  bool hadOld = false;
  auto old = fs.Lstat(dest);
  if (old) {
    if (sameFile(*old, f.info)) {
      ++prog_.FilesDone;
      prog_.BytesDone += f.info.size;
      return Ok();
    }
    if (old->isDir && !old->isLink) {
      // The source's folder of this name became a file.
      if (!moveFolderAside(f.rel)) return Ok();
    } else {
      if (!moveAside(f.rel)) return Ok();
      hadOld = true;
    }
  } else if (!platform::IsNotExist(old.error())) {
    // The copy may be there: writing blindly could replace it unversioned.
    log("warn", "Skipped " + f.rel + ": " + FriendlyErr(old.error()));
    ++n_.Problems;
    return Ok();
  } else if (!clearParents(f.rel)) {
    return Ok();
  }

  const int64_t before = prog_.BytesDone;
  auto copied = copyToTemp(ctx_, f.read, dest, f.info.mtimeNs, [&](int64_t n) {
    prog_.BytesDone += n;
    report(false);
  });
  ++prog_.FilesDone;
  if (!copied) {
    if (hadOld) (void)moveToVersions(versionPath(f.rel), dest);
    const CopyFailure& err = copied.error();
    if (ctx_.Done() || Is(err.Err, repo::ErrStopped)) return Fail(repo::ErrStopped);
    if (err.WriteSide) return Fail("cannot write to the backup drive: " + FriendlyErr(err.Err));
    log("warn", "Skipped " + f.rel + ": " + FriendlyErr(err.Err));
    ++n_.Problems;
    prog_.BytesDone = before + f.info.size;
    return Ok();
  }
  pending_.push_back(PendingCopy{dest + std::string(kTempSuffix), dest, f.rel, hadOld, *copied});
  pendingBytes_ += *copied;
  if (pending_.size() >= kCopyBatchFiles || pendingBytes_ >= kCopyBatchBytes) return commitCopies();
  return Ok();
}

// Moves the copy at rel in Current to the version folder; logs and counts a
// problem when it cannot.
bool MirrorRun::moveAside(const std::string& rel) {
  movedAny_ = true;
  if (auto st = moveToVersions(currentPath(rel), versionPath(rel)); !st) {
    log("warn", "Skipped " + rel + ": " + FriendlyErr(st.error()));
    ++n_.Problems;
    return false;
  }
  return true;
}

// A folder in Current where the source now has a file: its copies belong to
// files that are gone, so they move aside as removed and the folder goes.
bool MirrorRun::moveFolderAside(const std::string& rel) {
  const std::string dir = currentPath(rel);
  std::optional<Error> failure;
  walkTree(dir, [&](const std::string& path, const platform::FileInfo& fi) {
    if (failure || (fi.isDir && !fi.isLink)) return;
    if (HasSuffix(fi.name, kTempSuffix)) {
      (void)platform::fs().Remove(path);
      return;
    }
    const std::string sub = rel + path.substr(dir.size());
    movedAny_ = true;
    if (auto st = moveToVersions(path, versionPath(sub)); !st) {
      failure = st.error();
    } else {
      ++n_.Removed;
    }
  });
  if (!failure) {
    removeEmptyDirs(dir);
    if (auto st = platform::fs().Remove(dir); !st) failure = st.error();
  }
  if (failure) {
    log("warn", "Skipped " + rel + ": " + FriendlyErr(*failure));
    ++n_.Problems;
    return false;
  }
  return true;
}

// Makes sure no folder on the way to rel's copy is a file: a source file
// replaced by a folder of the same name leaves its old copy in the way.
bool MirrorRun::clearParents(const std::string& rel) {
  std::string prefix;
  size_t pos = 0;
  while ((pos = rel.find('\\', pos)) != std::string::npos) {
    prefix = rel.substr(0, pos);
    ++pos;
    const std::string key = foldCase(prefix);
    if (checkedDirs_.count(key)) continue;
    auto st = platform::fs().Lstat(currentPath(prefix));
    if (!st) {
      // Missing (copyPlain creates it) or unknown (copyPlain reports it).
      return true;
    }
    if (st->isDir && !st->isLink) {
      checkedDirs_.insert(key);
      continue;
    }
    movedAny_ = true;
    if (auto moved = moveToVersions(currentPath(prefix), versionPath(prefix)); !moved) {
      log("warn", "Skipped " + rel + ": " + FriendlyErr(moved.error()));
      ++n_.Problems;
      return false;
    }
    ++n_.Removed;
    return true;
  }
  return true;
}

void MirrorRun::sweep() {
  std::vector<std::string> gone;
  walkTree(current_, [&](const std::string& path, const platform::FileInfo& fi) {
    if ((fi.isDir && !fi.isLink) || HasSuffix(fi.name, kTempSuffix)) return;
    const std::string rel = path.substr(current_.size() + 1);
    const std::string lower = foldCase(rel);
    const std::string label = lower.substr(0, lower.find('\\'));
    if (!present_.count(label) || seen_.count(lower) || inFailedFolder(lower)) return;
    gone.push_back(rel);
  });
  for (const auto& rel : gone) {
    movedAny_ = true;
    if (moveToVersions(currentPath(rel), versionPath(rel))) ++n_.Removed;
  }
}

// A copy moved aside and then back leaves empty folders behind; a version
// folder exists only when it holds something.
void MirrorRun::tidyVersionFolder() {
  if (!movedAny_) return;
  removeEmptyDirs(versionDir_);
  (void)platform::fs().Remove(versionDir_);
}

}  // namespace

Status RunMirror(const Context& ctx, const MirrorOptions& opts, MirrorCounts* counts, const Clock& clock) {
  *counts = MirrorCounts{};
  MirrorRun run(ctx, opts, *counts, clock);
  return run.Run(opts.Sources);
}

}  // namespace vw::mirror

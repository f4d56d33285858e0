// The backup run: previous point, scan, parallel storing, carry-over of what
// could not be reached, counts, and the new point.
#include "repo/backup.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/text.h"
#include "platform/fs.h"
#include "repo/bad_blocks.h"
#include "repo/backup_pool.h"
#include "repo/backup_progress.h"
#include "repo/backup_saver.h"
#include "repo/backup_scan.h"
#include "repo/friendly.h"
#include "repo/repo.h"

namespace vw::repo {

namespace {

constexpr uint32_t kNoPrevious = UINT32_MAX;
constexpr size_t kQueueRoom = 64;
constexpr int kMaxAutoWorkers = 4;

// One worker's counts; written by that worker only, read after all ended.
struct WorkerStat {
  int64_t NewFiles = 0;
  int64_t Changed = 0;
  int64_t Skipped = 0;
  int64_t NewBlobs = 0;
  int64_t ReadBytes = 0;
  int64_t Stored = 0;
};

// The run's failure: the first one recorded wins and stops the workers.
class RunFailure {
 public:
  explicit RunFailure(Context workers) : workers_(std::move(workers)) {}
  void Record(Error e) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (!err_) err_ = std::move(e);
    }
    workers_.Cancel();
  }
  std::optional<Error> Get() const {
    std::lock_guard<std::mutex> lk(mu_);
    return err_;
  }

 private:
  Context workers_;
  mutable std::mutex mu_;  // guards err_
  std::optional<Error> err_;
};

bool byPath(const Entry& a, const Entry& b) { return a.P < b.P; }

std::string_view firstSegment(std::string_view p) { return p.substr(0, p.find('/')); }

// Whether p equals one of the sorted paths or lies below one of them.
bool underAny(const std::vector<std::string>& sorted, std::string_view p) {
  if (sorted.empty()) return false;
  for (;;) {
    if (std::binary_search(sorted.begin(), sorted.end(), p)) return true;
    const size_t slash = p.rfind('/');
    if (slash == std::string_view::npos) return false;
    p = p.substr(0, slash);
  }
}

// Names in use in the points folder, from every file in it (also point
// files without their ".sum" and leftovers of interrupted writes), so that a
// new point never replaces any of them.
std::set<std::string> takenNames(const Repo& r, const std::vector<Summary>& listed) {
  std::set<std::string> taken;
  for (const auto& s : listed) taken.insert(s.Name);
  if (auto files = platform::fs().ReadDir(r.pointsDir())) {
    for (const auto& f : *files) taken.insert(f.name.substr(0, f.name.find('.')));
  }
  return taken;
}

// Stores one scanned item of the run, each item once, on the workers: an
// unchanged file takes over the previous point's blobs unread, a new or
// changed file is read and stored, and one that cannot be read is skipped
// (its previous copy kept when there is one). A write failure stops the run.
class ItemStorer {
 public:
  ItemStorer(const Repo& r, const Context& ctx, const BackupOptions& opts, const std::vector<std::string>& readRoots,
             std::vector<ScanItem>& items, const std::vector<uint32_t>& prevIdx, std::optional<Point>& prev,
             std::vector<uint8_t>& taken, const BlobSet& bad, KnownBlobs& known, BlobCommitter& commit,
             BackupPool& pool, BackupProgress& progress, RunFailure& failure)
      : r_(r), ctx_(ctx), opts_(opts), readRoots_(readRoots), items_(items), prevIdx_(prevIdx), prev_(prev),
        taken_(taken), bad_(bad), known_(known), commit_(commit), pool_(pool), progress_(progress),
        failure_(failure) {}

  void operator()(size_t i, WorkerStat& stat) {
    ScanItem& it = items_[i];
    if (it.E.Dir) {
      taken_[i] = 1;
      return;
    }
    Entry* pe = prevIdx_[i] != kNoPrevious ? &prev_->Entries[prevIdx_[i]] : nullptr;
    if (pe && pe->Dir) pe = nullptr;
    if (pe && pe->S == it.E.S && pe->M == it.E.M && !usesBad(*pe)) {
      // Unchanged: neither opened nor read. The previous entry is not
      // needed any more, so its blob list moves over.
      it.E.C = std::move(pe->C);
      taken_[i] = 1;
      progress_.Update([&](Progress& p) {
        p.FilesDone++;
        p.BytesDone += it.E.S;
      });
      return;
    }
    progress_.Update([&](Progress& p) { p.Current = it.E.P; });
    int64_t counted = 0;
    const Source& src = opts_.Sources[it.Source];
    StoreResult res = storeFile(r_, ctx_, readPath(readRoots_[it.Source], src.Label, it.E.P),
                                opts_.Compress, known_, commit_,
                                [&](int64_t n) {
                                  counted += n;
                                  progress_.Update([n](Progress& p) { p.BytesDone += n; });
                                },
                                &pool_, it.E.S);
    if (!res.Err) {
      it.E.S = res.Read;
      it.E.C = std::move(res.Ids);
      taken_[i] = 1;
      (pe ? stat.Changed : stat.NewFiles)++;
      stat.ReadBytes += res.Read;
      stat.Stored += res.Stored;
      stat.NewBlobs += res.NewBlobs;
      progress_.Update([&](Progress& p) {
        p.FilesDone++;
        p.NewStored += res.Stored;
      });
      return;
    }
    if (ctx_.Done()) return;
    if (res.WriteFailed) {
      failure_.Record(
          Error::WrapText("cannot write to the backup drive: " + FriendlyErr(*res.Err), *res.Err));
      return;
    }
    stat.Skipped++;
    const int64_t rest = std::max<int64_t>(0, it.E.S - counted);
    const std::string shown = displayPath(opts_.Sources, it.E.P);
    if (pe) {
      // A copy: the carry-over after the workers still looks the previous
      // entry up by its path, and must find it in the new point, not count
      // it removed.
      it.E = *pe;
      taken_[i] = 1;
      log("Skipped " + shown + ": " + FriendlyErr(*res.Err) + " (the previous backup copy is kept)");
    } else {
      log("Skipped " + shown + ": " + FriendlyErr(*res.Err));
    }
    progress_.Update([&](Progress& p) {
      p.FilesDone++;
      p.BytesDone += rest;
    });
  }

 private:
  // Whether the entry names a blob that a check found missing or damaged.
  bool usesBad(const Entry& e) const {
    return bad_.Size() > 0 && std::any_of(e.C.begin(), e.C.end(), [&](const BlobId& id) { return bad_.Contains(id); });
  }
  void log(const std::string& msg) const {
    if (opts_.Log) opts_.Log("warn", msg);
  }

  const Repo& r_;
  const Context& ctx_;  // the workers' context
  const BackupOptions& opts_;
  const std::vector<std::string>& readRoots_;
  std::vector<ScanItem>& items_;
  const std::vector<uint32_t>& prevIdx_;  // each item's entry in the previous point
  std::optional<Point>& prev_;
  std::vector<uint8_t>& taken_;  // one byte per item: no shared words
  const BlobSet& bad_;
  KnownBlobs& known_;
  BlobCommitter& commit_;
  BackupPool& pool_;
  BackupProgress& progress_;
  RunFailure& failure_;
};

// The new point: every item taken, then, from the previous point, what
// could not be reached this time (a source not found, a folder that could
// not be listed). removed counts the previous point's other files.
Point assemblePoint(std::vector<ScanItem>& items, const std::vector<uint8_t>& taken, std::optional<Point>& prev,
                    std::vector<std::string> failed, const std::set<std::string, std::less<>>& missing,
                    int64_t& removed) {
  Point point;
  size_t n = 0;
  for (uint8_t t : taken) n += t;
  point.Entries.reserve(n);
  for (size_t i = 0; i < items.size(); ++i) {
    if (taken[i]) point.Entries.push_back(std::move(items[i].E));
  }
  std::vector<ScanItem>().swap(items);
  if (!prev) return point;
  std::sort(failed.begin(), failed.end());
  const size_t takenCount = point.Entries.size();
  std::vector<Entry> carried;
  for (Entry& e : prev->Entries) {
    const auto begin = point.Entries.begin();
    const bool inNew = std::binary_search(begin, begin + static_cast<std::ptrdiff_t>(takenCount), e, byPath);
    if (inNew) continue;
    const bool missingSource = missing.count(firstSegment(e.P)) > 0;
    if (missingSource || underAny(failed, e.P)) {
      carried.push_back(std::move(e));
      continue;
    }
    if (!e.Dir) ++removed;
  }
  for (auto& e : carried) point.Entries.push_back(std::move(e));
  std::sort(point.Entries.begin(), point.Entries.end(), byPath);
  return point;
}

// The run's counts: the workers' and the scan's, and the new point's files,
// folders and size.
void addCounts(Summary& sum, const std::vector<WorkerStat>& stats, int64_t scanSkipped, const Point& point) {
  sum.Skipped = scanSkipped;
  for (const WorkerStat& s : stats) {
    sum.NewFiles += s.NewFiles;
    sum.Changed += s.Changed;
    sum.Skipped += s.Skipped;
    sum.ReadBytes += s.ReadBytes;
    sum.NewStored += s.Stored;
    sum.NewBlocks += s.NewBlobs;
  }
  for (const Entry& e : point.Entries) {
    if (e.Dir) {
      sum.Folders++;
    } else {
      sum.Files++;
      sum.TotalSize += e.S;
    }
  }
}

int autoWorkers() {
  const int n = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(n, 1, kMaxAutoWorkers);
}

}  // namespace

Result<Summary> Repo::Backup(const Context& ctx, BackupOptions opts) const {
  const Time started = clock().Now();
  auto log = [&opts](const char* level, const std::string& msg) {
    if (opts.Log) opts.Log(level, msg);
  };

  BackupProgress progress(opts.Progress, opts.ProgressEvery);
  progress.Update([](Progress& p) {
    p = Progress{};
    p.Phase = "Scanning files";
  });
  progress.Report();
  progress.Start();

  // The newest point: unchanged files are taken over from it. It is read
  // while the sources are scanned.
  std::vector<Summary> listed;
  std::optional<Point> prev;
  if (auto l = ListPoints(); l) {
    listed = std::move(*l);
  } else if (Is(l.error(), ErrNeedPassword) || Is(l.error(), ErrWrongPassword)) {
    return Fail(l.error());
  }
  std::thread loader;
  if (!listed.empty()) {
    loader = std::thread([&] {
      if (auto p = LoadPoint(listed.back().Name); p) {
        prev = std::move(*p);
        if (!std::is_sorted(prev->Entries.begin(), prev->Entries.end(), byPath))
          std::sort(prev->Entries.begin(), prev->Entries.end(), byPath);
      } else {
        log("warn", "Previous restore point could not be read; all files will be checked again.");
      }
    });
  }

  // Scan.
  const int nWorkers = opts.Workers >= 1 ? opts.Workers : autoWorkers();
  Summary sum;
  sum.Started = started;
  sum.Computer = opts.Computer;
  sum.Job = opts.Job;
  sum.Snapshot = opts.Snapshot;
  std::vector<std::string> readRoots(opts.Sources.size());
  std::set<std::string, std::less<>> missing;  // labels of sources not found
  size_t nMissing = 0;
  WalkCtx walk(ctx, opts.Excludes, opts.SkipPaths,
               [&log](const std::string& msg) { log("warn", msg); });
  for (size_t i = 0; i < opts.Sources.size(); ++i) {
    const Source& src = opts.Sources[i];
    sum.Sources.push_back(SourceInfo{src.Path, src.Label});
    readRoots[i] = src.ReadRoot.empty() ? src.Path : src.ReadRoot;
    auto st = platform::fs().Stat(readRoots[i]);
    if (!st || !st->isDir) {
      log("error", "Folder not found: " + src.Path);
      missing.insert(src.Label);
      ++nMissing;
      continue;
    }
    walk.AddSource(readRoots[i], src.Path, src.Label, static_cast<uint32_t>(i));
  }
  walk.Run(nWorkers);
  if (loader.joinable()) loader.join();
  if (ctx.Done()) return Fail(ErrStopped);
  if (nMissing == opts.Sources.size())
    return Fail("none of the folders to back up were found");

  BlobSet prevBlobs;
  if (prev) {
    for (const Entry& e : prev->Entries) {
      for (const BlobId& id : e.C) prevBlobs.Add(id);
    }
  }
  // Blobs a check found missing or damaged are stored again from the files
  // that still hold their content.
  BlobSet bad;
  if (auto listed = readBadBlocks(*this)) {
    bad = std::move(*listed);
  } else {
    log("warn", "The list of damaged blocks cannot be read (" + FriendlyErr(listed.error()) +
                    "); files are not checked against it.");
  }
  const bool anyBad = bad.Size() > 0;
  KnownBlobs known(std::move(prevBlobs), bad);

  std::vector<ScanItem>& items = walk.Items;
  std::sort(items.begin(), items.end(),
            [](const ScanItem& a, const ScanItem& b) { return a.E.P < b.E.P; });
  {
    int64_t files = 0;
    for (const auto& it : items) files += it.E.Dir ? 0 : 1;
    progress.Update([&](Progress& p) {
      p = Progress{};
      p.Phase = "Backing up";
      p.FilesTotal = files;
      p.BytesTotal = walk.TotalBytes;
    });
  }

  // Each item's entry in the previous point, by a merge of the two sorted
  // lists.
  std::vector<uint32_t> prevIdx(items.size(), kNoPrevious);
  if (prev) {
    const auto& pe = prev->Entries;
    for (size_t i = 0, j = 0; i < items.size() && j < pe.size();) {
      const int c = items[i].E.P.compare(pe[j].P);
      if (c < 0) {
        ++i;
      } else if (c > 0) {
        ++j;
      } else {
        prevIdx[i++] = static_cast<uint32_t>(j++);
      }
    }
  }

  // Store.
  const Context workCtx = ctx.WithCancel();
  RunFailure failure(workCtx);
  std::vector<uint8_t> taken(items.size(), 0);  // one byte per item: no shared words
  std::vector<WorkerStat> stats(static_cast<size_t>(nWorkers));
  BackupPool pool(kQueueRoom);
  BlobCommitter commit(*this);
  if (opts.FlushPerFile) commit.ForcePerFile();

  ItemStorer storeItem(*this, workCtx, opts, readRoots, items, prevIdx, prev, taken, bad, known, commit, pool,
                       progress, failure);

  std::vector<std::thread> workers;
  workers.reserve(static_cast<size_t>(nWorkers));
  for (int w = 0; w < nWorkers; ++w) {
    workers.emplace_back([&, w] {
      WorkerStat& stat = stats[static_cast<size_t>(w)];
      while (auto i = pool.NextItem()) {
        if (workCtx.Done()) continue;  // drain without work
        try {
          storeItem(*i, stat);
        } catch (const std::exception& e) {
          failure.Record(Error::New(std::string("internal error while backing up: ") + e.what()));
        } catch (...) {
          failure.Record(Error::New("internal error while backing up: unknown fault"));
        }
      }
    });
  }
  for (size_t i = 0; i < items.size(); ++i) pool.PushItem(i);
  pool.CloseItems();
  for (auto& t : workers) t.join();

  if (auto f = failure.Get()) return Fail(*f);
  if (ctx.Done()) return Fail(ErrStopped);
  // The last blobs go to the disk while the point is put together.
  commit.CommitNow();

  int64_t removed = 0;
  Point point = assemblePoint(items, taken, prev, std::move(walk.Failed), missing, removed);
  prev.reset();
  sum.Removed = removed;
  addCounts(sum, stats, walk.Skipped, point);
  sum.Status = (sum.Skipped > 0 || nMissing > 0) ? "warn" : "ok";
  if (nMissing > 0)
    sum.Note = std::to_string(nMissing) + " folder(s) not found; their previous backup is kept";

  progress.Update([](Progress& p) {
    p.Phase = "Saving restore point";
    p.Current.clear();
  });
  progress.Report();

  sum.Name = newPointName(started, takenNames(*this, listed));
  sum.Finished = clock().Now();
  static_cast<Summary&>(point) = sum;
  auto pointFailed = [](const Error& e) {
    return Fail(Error::WrapText("cannot save the restore point: " + FriendlyErr(e), e));
  };
  auto files = PreparePoint(point);
  if (!files) return pointFailed(files.error());
  // Every new blob durable under its name before a point can name it.
  if (Status st = commit.Finish(); !st)
    return Fail(Error::WrapText("cannot write to the backup drive: " + FriendlyErr(st.error()),
                                st.error()));
  if (Status st = WritePoint(*files); !st) return pointFailed(st.error());

  if (anyBad) {
    const BlobSet stored = known.StoredBad();
    if (stored.Size() > 0) {
      if (Status st = forgetBadBlocks(*this, stored); !st) {
        log("warn", "Damaged blocks were stored again, but their list could not be updated: " +
                        FriendlyErr(st.error()));
      } else {
        log("info", "Stored again " + std::to_string(stored.Size()) +
                        " data block(s) that a check found missing or damaged");
      }
    }
  }
  return sum;
}

}  // namespace vw::repo

#include "mirror/restore.h"

#include <algorithm>
#include <map>
#include <unordered_set>

#include "base/text.h"
#include "base/winpath.h"
#include "mirror/copy.h"
#include "platform/durable.h"
#include "platform/fs.h"
#include "repo/errors.h"
#include "repo/friendly.h"
#include "repo/restore_select.h"

namespace vw::mirror {

namespace {

// A file to restore and where it goes.
struct Item {
  const repo::Entry* entry;
  std::string dest;
};

// A copy written to its temporary name, waiting for its batch's flush.
struct Pending {
  std::string writeTo;
  bool claimed;
  int64_t bytes;
};

// Copies written and not yet in place, made durable together: one flush of
// each volume for their contents, the renames, one more for the names. A
// copy counts as restored once its name is durable.
class Batch {
 public:
  Batch(repo::RestoreResult& res, const repo::RestoreLogFunc& log) : res_(res), log_(log) {}

  void Add(Pending p) {
    bytes_ += p.bytes;
    dests_.insert(ToLowerAscii(p.writeTo));
    list_.push_back(std::move(p));
  }
  // Whether dest is written in this batch already: a later copy to it must
  // wait for this one to be in place (it would take its temporary name).
  bool Holds(const std::string& dest) const { return dests_.count(ToLowerAscii(dest)) > 0; }
  bool Full() const { return list_.size() >= kCopyBatchFiles || bytes_ >= kCopyBatchBytes; }

  void Commit() {
    auto& fs = platform::fs();
    std::map<platform::VolumeFlush*, std::vector<const Pending*>> byVolume;
    for (const Pending& p : list_) byVolume[&flushes_.For(p.writeTo)].push_back(&p);
    for (auto& [flush, list] : byVolume) {
      std::vector<std::string> tmps;
      for (const Pending* p : list) tmps.push_back(p->writeTo + std::string(kTempSuffix));
      if (Status st = flush->Files(tmps); !st) {
        for (const Pending* p : list) failed(*p, st.error());
        continue;
      }
      std::vector<const Pending*> placed;
      std::vector<std::string> dirs;
      for (const Pending* p : list) {
        if (Status st = fs.Rename(p->writeTo + std::string(kTempSuffix), p->writeTo); !st) {
          failed(*p, st.error());
          continue;
        }
        placed.push_back(p);
        dirs.push_back(winpath::Parent(p->writeTo));
      }
      std::sort(dirs.begin(), dirs.end());
      dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
      if (Status st = flush->Folders(dirs); !st) {
        // The copies are in place but may not stay there.
        for (const Pending* p : placed) fail(p->writeTo, st.error());
        continue;
      }
      for (const Pending* p : placed) {
        ++res_.Restored;
        res_.Bytes += p->bytes;
      }
    }
    list_.clear();
    dests_.clear();
    bytes_ = 0;
  }

 private:
  // A restore leaves nothing of a failed file behind, not even the complete
  // copy a failed rename keeps.
  void failed(const Pending& p, const Error& err) {
    auto& fs = platform::fs();
    (void)fs.Remove(p.writeTo + std::string(kTempSuffix));
    if (p.claimed) (void)fs.Remove(p.writeTo);
    fail(p.writeTo, err);
  }
  void fail(const std::string& writeTo, const Error& err) {
    ++res_.Failed;
    if (log_) log_("warn", "Could not restore " + writeTo + ": " + repo::FriendlyRestoreErr(err));
  }

  repo::RestoreResult& res_;
  const repo::RestoreLogFunc& log_;
  platform::VolumeFlushes flushes_;
  std::vector<Pending> list_;
  std::unordered_set<std::string> dests_;  // lower-cased writeTo of list_
  int64_t bytes_ = 0;
};

// The files the paths select, in order, and how many were taken. Entries
// the selection refuses (a name Windows cannot hold, an original folder that
// is not known) are reported through refused.
std::vector<Item> select(const repo::Point& p, const std::vector<std::string>& paths, const std::string& target,
                         repo::RefusalLog& refused, size_t& taken) {
  std::vector<Item> out;
  taken = repo::RestoreSelection(p, paths, target)
              .Walk(
                  false,
                  [&](const repo::RestoreSelection::Taken& t, const std::string& dest) {
                    out.push_back(Item{&p.Entries[t.entry], dest});
                  },
                  [&](const repo::RestoreSelection::Taken& t, repo::Refusal why) { refused.Add(t, why); });
  return out;
}

}  // namespace

repo::RestoreOutcome restoreMirror(const Context& ctx, const std::string& sourceDir, const repo::Point& p,
                                   const repo::RestoreOptions& opts, const Clock& clock) {
  const auto& progress = opts.Progress;
  const auto& log = opts.Log;
  repo::RestoreOutcome out;
  repo::RestoreResult& res = out.Result;
  res.Target = opts.Target;
  repo::RefusalLog refused(p, log);
  size_t taken = 0;
  const std::vector<Item> work = select(p, opts.Paths, opts.Target, refused, taken);
  res.Failed = refused.Finish();
  if (taken == 0) {
    out.Err = Error::New("nothing to restore");
    return out;
  }

  repo::Progress prog;
  prog.Phase = "Restoring";
  prog.FilesTotal = static_cast<int64_t>(work.size());
  for (const Item& t : work) prog.BytesTotal += t.entry->S;
  auto report = [&] {
    if (progress) progress(prog);
  };
  auto& fs = platform::fs();
  Batch batch(res, log);

  for (const Item& t : work) {
    if (ctx.Done()) {
      out.Err = repo::ErrStopped;
      break;
    }
    const repo::Entry& e = *t.entry;
    prog.Current = t.dest;
    report();

    // A second entry for one destination sees what the first one left.
    if (batch.Holds(t.dest)) batch.Commit();
    std::string writeTo = t.dest;
    bool claimed = false;
    auto have = fs.Lstat(t.dest);
    std::optional<Error> failure;
    if (have) {
      const bool same = have->isRegular && !have->isLink && have->size == e.S && have->mtimeNs == e.M;
      if (same || opts.Mode == repo::ConflictMode::kSkip) {
        ++res.Skipped;
        ++prog.FilesDone;
        continue;
      }
      if (opts.Mode != repo::ConflictMode::kOverwrite) {
        auto name = repo::claimKeepBothName(t.dest, clock.Now());
        if (name) {
          writeTo = std::move(*name);
          claimed = true;
        } else {
          failure = name.error();
        }
      }
    } else if (!platform::IsNotExist(have.error())) {
      // Writing blindly could replace a file the user has there.
      failure = have.error();
    }

    if (!failure) {
      auto copied = copyToTemp(ctx, winpath::Join(sourceDir, winpath::FromSlash(e.P)), writeTo, e.M,
                               [&](int64_t n) { prog.BytesDone += n; });
      if (copied) {
        ++prog.FilesDone;
        batch.Add(Pending{writeTo, claimed, *copied});
        if (batch.Full()) batch.Commit();
        continue;
      }
      failure = copied.error().Err;
      if (claimed) (void)fs.Remove(writeTo);
    }
    ++prog.FilesDone;
    ++res.Failed;
    if (log) log("warn", "Could not restore " + writeTo + ": " + repo::FriendlyRestoreErr(*failure));
  }
  // Copies written before a stop go in place too.
  batch.Commit();
  // A stop during the last file counts that file as failed; with nothing
  // left to do, the restore ends with its counts and no error.
  prog.Current.clear();
  report();
  return out;
}

}  // namespace vw::mirror

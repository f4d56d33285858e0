#include "mirror/restore.h"

#include "base/winpath.h"
#include "mirror/copy.h"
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

  for (const Item& t : work) {
    if (ctx.Done()) {
      out.Err = repo::ErrStopped;
      break;
    }
    const repo::Entry& e = *t.entry;
    prog.Current = t.dest;
    report();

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
      auto copied = copyPlain(ctx, winpath::Join(sourceDir, winpath::FromSlash(e.P)), writeTo, e.M,
                              [&](int64_t n) { prog.BytesDone += n; });
      if (copied) {
        ++prog.FilesDone;
        ++res.Restored;
        res.Bytes += *copied;
        continue;
      }
      failure = copied.error().Err;
      // A restore leaves nothing of a failed file behind, not even the
      // complete copy a failed rename keeps.
      if (copied.error().TempKept) (void)fs.Remove(writeTo + std::string(kTempSuffix));
      if (claimed) (void)fs.Remove(writeTo);
    }
    ++prog.FilesDone;
    ++res.Failed;
    if (log) log("warn", "Could not restore " + writeTo + ": " + repo::FriendlyRestoreErr(*failure));
  }
  // A stop during the last file counts that file as failed; with nothing
  // left to do, the restore ends with its counts and no error.
  prog.Current.clear();
  report();
  return out;
}

}  // namespace vw::mirror

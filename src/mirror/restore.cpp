#include "mirror/restore.h"

#include <string_view>

#include "base/winpath.h"
#include "mirror/copy.h"
#include "platform/fs.h"
#include "repo/browse.h"
#include "repo/errors.h"
#include "repo/friendly.h"

namespace vw::mirror {

namespace {

struct Taken {
  const repo::Entry* entry;
  std::string dest;
};

std::string_view trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// path is req or lies below it; everything is below the empty path.
bool under(std::string_view path, std::string_view req) {
  if (req.empty()) return true;
  if (path.size() < req.size() || path.compare(0, req.size(), req) != 0) return false;
  return path.size() == req.size() || path[req.size()] == '/';
}

// Where entry e, taken by the selected path whose parent is parent, goes;
// empty when it may not be restored.
std::string destinationOf(const repo::Point& p, const repo::Entry& e, std::string_view parent,
                          const std::string& target) {
  if (!repo::safeRel(e.P)) return "";
  if (target.empty()) return repo::OriginalPath(p, e.P);
  std::string_view rel = e.P;
  if (!parent.empty() && rel.size() > parent.size() && rel.compare(0, parent.size(), parent) == 0 &&
      rel[parent.size()] == '/')
    rel.remove_prefix(parent.size() + 1);
  if (!repo::safeRel(rel)) return "";
  return winpath::Join(target, winpath::FromSlash(rel));
}

std::vector<Taken> select(const repo::Point& p, const std::vector<std::string>& paths, const std::string& target) {
  std::vector<std::string_view> reqs;
  if (paths.empty()) reqs.push_back("");
  for (const auto& path : paths) reqs.push_back(trimSlashes(path));
  std::vector<bool> took(p.Entries.size(), false);
  std::vector<Taken> out;
  for (std::string_view req : reqs) {
    const size_t slash = req.rfind('/');
    const std::string_view parent = slash == std::string_view::npos ? std::string_view() : req.substr(0, slash);
    for (size_t i = 0; i < p.Entries.size(); ++i) {
      const repo::Entry& e = p.Entries[i];
      if (took[i] || e.Dir || !under(e.P, req)) continue;
      std::string dest = destinationOf(p, e, parent, target);
      if (dest.empty()) continue;
      took[i] = true;
      out.push_back(Taken{&e, std::move(dest)});
    }
  }
  return out;
}

}  // namespace

repo::RestoreOutcome restoreMirror(const Context& ctx, const std::string& sourceDir, const repo::Point& p,
                                   const std::vector<std::string>& paths, const std::string& target,
                                   const std::string& mode, const ProgressFunc& progress, const LogFunc& log,
                                   const Clock& clock) {
  repo::RestoreOutcome out;
  repo::RestoreResult& res = out.Result;
  res.Target = target;
  const std::vector<Taken> work = select(p, paths, target);
  if (work.empty()) {
    out.Err = Error::New("nothing to restore");
    return out;
  }

  repo::Progress prog;
  prog.Phase = "Restoring";
  prog.FilesTotal = static_cast<int64_t>(work.size());
  for (const Taken& t : work) prog.BytesTotal += t.entry->S;
  auto report = [&] {
    if (progress) progress(prog);
  };
  auto& fs = platform::fs();

  for (const Taken& t : work) {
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
      if (same || mode == repo::kModeSkip) {
        ++res.Skipped;
        ++prog.FilesDone;
        continue;
      }
      if (mode != repo::kModeOverwrite) {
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
    if (log) log("warn", "Could not restore " + writeTo + ": " + repo::FriendlyErr(*failure));
  }
  // A stop during the last file counts that file as failed; with nothing
  // left to do, the restore ends with its counts and no error.
  prog.Current.clear();
  report();
  return out;
}

}  // namespace vw::mirror

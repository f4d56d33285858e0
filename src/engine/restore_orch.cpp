// Restore orchestration (contract in restore_orch.h).
#include "engine/restore_orch.h"

#include <algorithm>

#include "base/fullpath.h"
#include "base/text.h"
#include "base/winpath.h"
#include "engine/format.h"
#include "engine/history.h"
#include "engine/manager.h"
#include "engine/network.h"
#include "mirror/point.h"
#include "mirror/restore.h"
#include "mirror/versions.h"
#include "platform/fs.h"
#include "platform/winsys.h"
#include "repo/browse.h"
#include "repo/errors.h"
#include "repo/friendly.h"
#include "repo/restore.h"

namespace vw::engine {

namespace {

constexpr const char* kConfigFile = "morvane-backup.json";
// Folders whose path after the typed path holds more backslashes are not
// entered by the folder search.
constexpr size_t kSearchDepth = 3;

std::string str(int64_t n) { return std::to_string(n); }

bool endsInSeparator(std::string_view p) { return !p.empty() && (p.back() == '\\' || p.back() == '/'); }

// Collects into found the folders below typed that hold the configuration file. The search also
// goes on beneath a folder that matched, so nested backups are all reported. Links are skipped,
// which keeps the recursion from running in circles or leaving the tree.
void searchBelow(const std::string& typed, const std::string& folder, std::vector<std::string>& found) {
  auto entries = platform::fs().ReadDir(folder);
  if (!entries) return;  // a folder that cannot be read is passed over
  const std::string prefix = endsInSeparator(folder) ? folder : folder + "\\";
  for (const auto& e : *entries) {
    if (e.isLink) continue;
    const std::string path = prefix + e.name;
    if (e.isDir) {
      const std::string_view rest = std::string_view(path).substr(typed.size());
      // For "D:\Data" the part after it begins with a backslash, so "\a\b\c" (three) is entered
      // and "\a\b\c\d" (four) is not. For "D:\" that backslash belongs to the typed path, and the
      // search reaches one level deeper, to "a\b\c\d".
      if (static_cast<size_t>(std::count(rest.begin(), rest.end(), '\\')) > kSearchDepth) continue;
      searchBelow(typed, path, found);
    } else if (e.name == kConfigFile) {
      found.push_back(folder);
    }
  }
}

// The mirror folder a point's files are copied from.
std::string mirrorSource(const std::string& mirror, const std::string& pointName) {
  if (pointName == kCurrentPoint) return winpath::Join(mirror, mirror::kCurrentDir);
  return winpath::Join({mirror, mirror::kVersionsDir, pointName});
}

}  // namespace

void OpenedFolders::Add(const std::string& id, extRepo folder) {
  std::lock_guard<std::mutex> lk(mu_);
  folders_[id] = std::move(folder);
}

std::optional<extRepo> OpenedFolders::Find(std::string_view id) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = folders_.find(id);
  if (it == folders_.end()) return std::nullopt;
  // Returns a copy, so the caller can use it after the lock is released and while other folders
  // are added.
  return it->second;
}

// A path that is itself a repository is returned alone, without looking below it. Blank input
// gives an empty list, which OpenExternal reports as not being a repository.
std::vector<std::string> findRepoFolders(const std::string& typed) {
  const std::string path = TrimSpace(typed);
  if (path.empty()) return {};
  if (repo::Exists(path)) return {path};
  std::vector<std::string> found;
  searchBelow(path, path, found);
  return found;
}

Result<RepoRef> Manager::cachedOpen(const std::string& folder, const std::string& password) {
  return repoCache_.Open(folder, password);
}

// Turns a job id or the id of an opened folder into something readable; an opened folder wins when
// both are given. On success either r is set, or r is null and both mirror and job are set.
// Points, point and Versions test only r and then dereference job, so that rule must hold for
// every new return here.
Result<resolved> Manager::resolve(std::string_view jobID, std::string_view extID) {
  const Settings settings = store_->Get();

  if (!extID.empty()) {
    std::optional<extRepo> ext = opened_.Find(extID);
    if (!ext) return Fail(kMsgOpenAgain);
    // The connection stays open for the requests that follow.
    prepareNetwork({ext->Dir}, nullptr, settings);
    // Asking the cache each time, with the password kept in the entry, lets the folder be opened
    // again after its cached repository has expired.
    auto r = cachedOpen(ext->Dir, ext->Password);
    if (!r) return Fail(r.error());
    resolved out;
    out.r = *r;
    out.name = (*r)->Cfg().JobName;
    return out;
  }

  // The pointer leads into the local settings copy, which is why the job is copied into the result
  // before returning.
  const Job* job = settings.FindJob(jobID);
  if (!job) return Fail("backup job not found");
  prepareNetwork({job->Dest}, nullptr, settings);
  auto dest = resolveDest(*job, nullptr);
  if (!dest) {
    return Fail("backup location not available: " + job->Dest + ". Connect the backup drive and try again.");
  }
  const std::string dir = job->RepoDir(*dest);

  resolved out;
  out.job = *job;
  out.name = job->Name;
  if (job->Type == JobType::Mirror) {
    // The folder of the current state serves as the sign that a mirror backup exists; without it
    // the user is told there is no backup yet.
    if (!platform::IsDir(winpath::Join(dir, mirror::kCurrentDir))) return Fail(kMsgNoBackupYet);
    out.mirror = dir;
    return out;
  }

  // An unreadable stored password is tried as none: the repository then
  // answers with its own message.
  std::string password;
  if (job->Encrypt) {
    if (auto pw = platform::unprotect(job->PassEnc)) password = std::move(*pw);
  }
  auto r = cachedOpen(dir, password);
  if (!r) {
    // For a configured job, a missing repository means that no backup has been made so far. Other
    // errors, such as a wrong password, pass through unchanged.
    if (Is(r.error(), repo::ErrNotRepo)) return Fail(kMsgNoBackupYet);
    return Fail(r.error());
  }
  out.r = *r;
  return out;
}

Result<OpenedFolder> Manager::OpenExternal(std::string_view path, std::string_view password) {
  const std::string typed = TrimSpace(path);
  // The connection must come before the search, which reads the folder.
  prepareNetwork({typed}, nullptr, store_->Get());

  const std::vector<std::string> found = findRepoFolders(typed);
  if (found.empty()) return Fail(repo::ErrNotRepo);
  // Several matches are an error that names them all, so the user chooses which one to open.
  if (found.size() > 1) {
    return Fail("this folder has " + str(static_cast<int64_t>(found.size())) +
                " backups; open one of them: " + Join(found, " ; "));
  }
  const std::string& dir = found.front();
  const std::string pw(password);
  auto r = cachedOpen(dir, pw);
  if (!r) return Fail(r.error());

  // The id comes last, once the repository has opened with this password, so a failed attempt
  // leaves no entry behind.
  auto id = newID();
  if (!id) return Fail(id.error());
  opened_.Add(*id, extRepo{dir, pw, clock_.Now()});
  return OpenedFolder{*id, *r};
}

Result<PointList> Manager::Points(std::string_view jobID, std::string_view extID) {
  auto res = resolve(jobID, extID);
  if (!res) return Fail(res.error());

  if (res->r) {
    auto list = res->r->ListPoints();
    if (!list) return Fail(list.error());
    return PointList{std::move(*list), kPointsVersioned};
  }

  // Read first, so a mirror whose current state can't be read fails as a whole instead of listing
  // only its versions.
  auto current = mirror::mirrorPoint(res->mirror, res->job->Sources, kCurrentPoint, clock_);
  if (!current) return Fail(current.error());
  PointList out;
  out.Kind = kPointsMirror;
  for (const auto& stamp : mirror::listMirrorVersions(res->mirror)) {
    repo::Summary s;
    s.Name = stamp;
    // A stamp that can't be parsed is still listed, with its start time left at the default.
    if (auto t = mirror::parseMirrorStamp(stamp)) s.Started = *t;
    s.Status = kStatusOK;
    s.Note = kMirrorVersionNote;
    out.Points.push_back(std::move(s));
  }
  // The cast copies only the summary part of the point and leaves its file entries behind.
  repo::Summary cur = static_cast<const repo::Summary&>(**current);
  cur.Name = kCurrentPoint;
  cur.Status = kStatusOK;
  cur.Note = kMirrorCurrentNote;
  out.Points.push_back(std::move(cur));
  return out;
}

Result<ResolvedPoint> Manager::point(std::string_view jobID, std::string_view extID,
                                     const std::string& name) {
  auto res = resolve(jobID, extID);
  if (!res) return Fail(res.error());
  if (res->r) {
    auto p = repo::CachedPoint(*res->r, name);
    if (!p) return Fail(p.error());
    return ResolvedPoint{std::move(*res), std::move(*p)};
  }
  // The job's sources are needed here because a mirror point is built from the folder tree, and
  // job is set whenever r is null.
  auto p = mirror::mirrorPoint(res->mirror, res->job->Sources, name, clock_);
  if (!p) return Fail(p.error());
  return ResolvedPoint{std::move(*res), std::move(*p)};
}

Result<std::vector<repo::Version>> Manager::Versions(std::string_view jobID, std::string_view extID,
                                                     std::string_view path) {
  auto res = resolve(jobID, extID);
  if (!res) return Fail(res.error());
  if (res->r) return repo::Versions(*res->r, path);

  std::vector<std::string> names{kCurrentPoint};
  auto stamps = mirror::listMirrorVersions(res->mirror);
  // The stamps are added in reverse, after the current state. If the listing gives A, B, the order
  // here is current, B, A, whereas Points returns A, B, current.
  names.insert(names.end(), stamps.rbegin(), stamps.rend());
  std::vector<repo::Version> out;
  for (const auto& name : names) {
    auto p = mirror::mirrorPoint(res->mirror, res->job->Sources, name, clock_);
    // A version that can't be read is left out, so one damaged folder doesn't hide the others.
    if (!p) continue;
    // Mirror points are in walk order, not sorted by path: look at each.
    for (const auto& e : (*p)->Entries) {
      if (e.P != path) continue;
      repo::Version v;
      v.Point = name;
      v.Taken = (*p)->Started;
      v.Size = e.S;
      v.ModTime = Time::LocalFromUnixNano(e.M);
      out.push_back(std::move(v));
    }
  }
  return out;
}

Result<std::string> Manager::StartRestore(std::string_view jobID, std::string_view extID,
                                          const std::string& pointName, const std::string& target,
                                          const std::vector<std::string>& paths,
                                          repo::ConflictMode mode) {
  // The point and the target are checked before a task exists, so these errors go straight to the
  // caller and leave no task or history record.
  auto rp = point(jobID, extID, pointName);
  if (!rp) return Fail(rp.error());
  if (!target.empty()) {
    // A relative target would land in the service's working folder.
    if (!winpath::IsFull(target)) return Fail("Please choose a full path to restore to, like D:\\Restored.");
    if (auto st = platform::fs().MkdirAll(target, 0755); !st) {
      return Fail("cannot use that folder: " + repo::FriendlyRestoreErr(st.error()));
    }
  }

  // The job and name are read from rp here, before its contents are moved into the lambda below.
  NewTask nt = rp->Res.job ? tasks_.newTask(kKindRestore, &*rp->Res.job)
                           : tasks_.newTask(kKindRestore, "", rp->Res.name + " (opened backup)");
  const TaskRef task = nt.task;
  const Context ctx = nt.ctx;
  // The caller's references end when this method returns, so the values are captured by copy. The
  // captured result also holds the repository, which therefore stays open even if the cache drops
  // it during a long restore.
  taskRoutines_.Go([this, task, ctx, found = std::move(*rp), pointName, target, paths, mode] {
    runGuarded(task, [&] { runRestore(ctx, task, found.Res, found.Point, pointName, target, paths, mode); });
  });
  return task->ID;
}

void Manager::runRestore(const Context& ctx, const TaskRef& task, const resolved& res,
                         const std::shared_ptr<const repo::Point>& pt, const std::string& pointName,
                         const std::string& target, const std::vector<std::string>& paths,
                         repo::ConflictMode mode) {
  RunRecord rec;
  rec.ID = task->ID;
  rec.JobID = task->JobID;
  {
    const engine::Task now = tasks_.Snapshot(task);
    rec.JobName = now.JobName;
    rec.Started = now.Started;
  }
  rec.Kind = kKindRestore;
  rec.Trigger = "manual";
  rec.Point = pointName;
  // Marks free space as not measured; zero would read as a full drive.
  rec.DestFree = -1;

  const LogStep log = tasks_.logStep(task);
  const std::string where = target.empty() ? "original locations" : target;
  log("info", "Restoring from restore point " + pointName + " to " + where);

  repo::RestoreOptions opts;
  opts.Paths = paths;
  opts.Target = target;
  opts.Mode = mode;
  opts.Progress = [&](const repo::Progress& p) { tasks_.setProgress(task, p); };
  opts.Log = [&](const std::string& level, const std::string& msg) { log(level, msg); };
  // Both kinds of restore return the same outcome, with counts beside an optional error, so the
  // code below records the counts of a stopped or failed restore too.
  repo::RestoreOutcome out = res.r ? repo::Restore(*res.r, ctx, *pt, opts)
                                   : mirror::restoreMirror(ctx, mirrorSource(res.mirror, pointName), *pt, opts, clock_);

  const repo::RestoreResult& rr = out.Result;
  rec.Finished = clock_.Now();
  rec.Files = rr.Restored;
  rec.TotalSize = rr.Bytes;

  std::string status;
  std::string message;
  // A stop also arrives as an error, so it has to be recognised before the general case or it
  // would be recorded as a failure.
  if (out.Err && Is(*out.Err, repo::ErrStopped)) {
    status = kStatusCancelled;
    message = kMsgRestoreStopped;
  } else if (out.Err) {
    status = kStatusError;
    message = out.Err->message();
  } else {
    status = kStatusOK;
    message = "Restored " + str(rr.Restored) + " file(s) (" + humanBytes(rr.Bytes) + ") to " + where + ".";
    if (rr.Skipped > 0) message += " " + str(rr.Skipped) + " already up to date or skipped.";
    if (rr.Failed > 0) {
      // Files that failed turn an otherwise completed restore into a warning: 98 restored and 2
      // failed gives "warn", with both numbers in the message. Skipped files leave it "ok".
      status = kStatusWarn;
      message += " " + str(rr.Failed) + " file(s) could not be restored.";
    }
  }
  log(status == kStatusOK ? "info" : "warn", message);

  rec.Status = status;
  rec.Message = message;
  // The log is taken after the closing message was added, so the history holds that line too. The
  // record is written before the task is finished, so whoever sees the task end can already find
  // it in the history.
  appendHistory(rec, tasks_.taskLog(task));
  tasks_.finishTask(task, status, message, rr.ToJSON());
}

}  // namespace vw::engine

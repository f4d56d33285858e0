/*
 * Turns a backup request into a background task, carries the job through its steps and records how
 * it ended. StartBackup copies the job for a routine running runBackup, which waits for a slot and
 * then has doBackup build one BackupRun. That object hands the job to the image, mirror or
 * versioned path; steps share one RunRecord and may end the run early by returning an outcome.
 * What the steps acquired is given back from the object's destructor, so the clean-ups are over
 * before completeRun updates the job's state and finishes the task.
 */
#include "engine/backup_run.h"

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/text.h"
#include "base/winpath.h"
#include "engine/format.h"
#include "engine/handoff.h"
#include "engine/history.h"
#include "engine/jobstates.h"
#include "engine/manager.h"
#include "engine/network.h"
#include "engine/report.h"
#include "mirror/run.h"
#include "platform/drives.h"
#include "platform/fs.h"
#include "platform/winsys.h"
#include "repo/bad_blocks.h"
#include "repo/backup.h"
#include "repo/browse.h"
#include "repo/errors.h"
#include "repo/friendly.h"
#include "repo/lock.h"
#include "repo/repo.h"
#include "repo/retention.h"
#include "repo/verify.h"

namespace vw::engine {

// The list is built on the first call and lives as long as the process, so the reference stays
// valid. Run copies it before appending the job's patterns; the shared list itself is never
// changed.
const std::vector<std::string>& defaultExcludes() {
  static const std::vector<std::string> v = {
      "*.tmp",       "~$*",          "Thumbs.db",    "desktop.ini",
      "$RECYCLE.BIN", "System Volume Information", "*.qmbtmp", "*.qmbrestore",
      "hiberfil.sys", "pagefile.sys", "swapfile.sys",
  };
  return v;
}

// The encoding is repaired before the length is measured, because replacing bytes can change it.
// Exactly 2000 bytes pass unchanged; the three-byte ellipsis comes on top of the limit, so a cut
// text can reach 2003 bytes.
std::string commandOutput(std::string_view out) {
  std::string valid = Utf8Valid(out);
  if (valid.size() <= kCommandOutputMax) return valid;
  return std::string(Utf8Cut(valid, kCommandOutputMax)) + "\xE2\x80\xA6";
}

namespace {

// Opens a repository, waiting a moment while another run that just claimed
// its configuration is still putting it in place.
Result<std::unique_ptr<repo::Repo>> openSettled(const std::string& dir, const std::string& password) {
  // Tries up to 51 times with 50 pauses of 20 ms, about one second besides the opens themselves;
  // attempt 50 returns whatever it got. The two password errors return at once, since waiting
  // cannot cure them.
  for (int attempt = 0;; attempt++) {
    auto r = repo::Repo::Open(dir, password);
    if (r || attempt >= 50 || Is(r.error(), repo::ErrWrongPassword) || Is(r.error(), repo::ErrNeedPassword)) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string str(int64_t n) { return std::to_string(n); }

// Runs a user's command through cmd.exe and logs it with its output;
// returns its failure.
std::optional<Error> runUserCommand(const Context& ctx, const std::string& line, const LogStep& log) {
  log("info", "Running: " + line);
  // The limit is layered on the caller's context: the command before the backup runs under the
  // task's context, the one after it under a fresh context that has only this limit.
  auto out = platform::runCommand(ctx.WithTimeout(kCommandLimit), line);
  // Output is logged whether or not the command failed, and the failure is returned separately so
  // that each caller decides if it counts as a warning.
  if (!out.output.empty()) log("info", "Output: " + commandOutput(out.output));
  return out.err;
}

// One doBackup: the steps share the run's state here, and the clean-ups
// registered by the steps run when the run object goes, in reverse order,
// however the steps ended (an escaping failure included).
class BackupRun {
 public:
  // Job, record, log step and settings are held by reference and must outlive the object. doBackup
  // keeps it as a local, inside the call that owns them.
  BackupRun(Manager& m, const Context& ctx, const TaskRef& task, const Job& job, RunRecord& rec,
            const LogStep& log, const Settings& settings)
      : m_(m), ctx_(ctx), runCtx_(ctx.WithCancel()), task_(task), job_(job), rec_(rec), log_(log),
        settings_(settings) {}
  // The clean-ups run in the destructor's body, while the members they use are still alive.
  // Without this call the thread in refresher_ would still be joinable when destroyed, which
  // terminates the process.
  ~BackupRun() { runCleanups(); }
  BackupRun(const BackupRun&) = delete;
  BackupRun& operator=(const BackupRun&) = delete;

  RunOutcome Run();

 private:
  void plain(std::string_view level, const std::string& msg) { log_(level, msg); }
  // An "error" line counts the same as a "warn" line: either one turns a mirror or versioned run
  // that finishes into a warning. The refresh thread logs through here too, hence the atomic
  // counter.
  void counted(std::string_view level, const std::string& msg) {
    if (level != "info") warnings_.fetch_add(1);
    log_(level, msg);
  }
  // The returned step captures this, so it must not be called once the run object is gone.
  LogStep countedStep() {
    return [this](std::string_view level, std::string_view msg) { counted(level, std::string(msg)); };
  }
  // Sends a fresh Progress, so the counters that go with a new phase are defaults and not those of
  // the step before.
  void phase(const std::string& p) {
    repo::Progress pr;
    pr.Phase = p;
    m_.taskTable().setProgress(task_, pr);
  }
  // Register a step as soon as there is something to undo. The newest runs first, so a clean-up
  // may rely on whatever earlier steps set up.
  void onCleanup(std::function<void()> fn) { cleanups_.push_back(std::move(fn)); }
  void runCleanups();

  // The steps of Run, in their order. A step that ends the run returns its
  // outcome.
  // With the job's abort option, a failed command before the backup ends
  // the run before anything else, the command after the backup included.
  std::optional<RunOutcome> runCommandBefore();
  // The command after the backup is the last clean-up, under a context of
  // its own so that a stopped run still runs it.
  void runCommandAfterAtEnd();
  // Shares of the sources and the destination; their warnings are not
  // counted.
  void connectShares();
  std::vector<repo::Source> labelledSources() const;
  // The job's SQL Server dumps, backed up as one more source; a failure
  // ends the run only when the job has no other source.
  std::optional<RunOutcome> addSQLDumps(std::vector<repo::Source>& sources);
  // Open-file snapshots, one per drive; a drive whose snapshot failed is
  // read live.
  void readFromSnapshots(std::vector<repo::Source>& sources);

  RunOutcome mirrorRun(const std::string& dir, const std::vector<repo::Source>& sources,
                       const std::vector<std::string>& excludes, const std::vector<std::string>& skip);
  RunOutcome versionedRun(const std::string& dest, const std::string& dir,
                          const std::vector<repo::Source>& sources,
                          const std::vector<std::string>& excludes, const std::vector<std::string>& skip);
  // The steps of versionedRun.
  // Opens the repository in dir, or creates it there when there is none;
  // its encryption must be the job's.
  Result<std::unique_ptr<repo::Repo>> openOrCreate(const std::string& dir, const std::string& password,
                                                   const std::string& computer);
  // Takes the repository's lock, renewed until the run ends; the renewal
  // stops before the release (clean-ups run in reverse).
  Status lockRepo(const std::string& computer);
  void recordPoint(const repo::Summary& sum);
  // Applies the job's retention; the bytes freed.
  int64_t removeOldPoints();
  void checkNewPoint(const std::string& name);
  // The backup's size: carried forward when known, measured otherwise.
  void recordSize(const repo::Summary& sum, int64_t freed);
  RunOutcome versionedOutcome(const repo::Summary& sum);

  void startLockRefresh();
  // Whether the repository's lock still names this run; an unreadable lock
  // file counts as still ours (the other holder would have rewritten it).
  bool lockStillOurs();

  Manager& m_;
  const Context ctx_;     // the task's context
  const Context runCtx_;  // ctx_, also ended when the lock is lost
  const TaskRef task_;
  const Job& job_;
  RunRecord& rec_;
  const LogStep& log_;
  const Settings& settings_;

  std::atomic<int> warnings_{0};
  // Stays true once set. It lets versionedRun tell a lost lock from a user's stop, since both end
  // runCtx_.
  std::atomic<bool> lockLost_{false};
  // Declared before lock_, so the repository is destroyed after the lock that was taken from it.
  std::unique_ptr<repo::Repo> repo_;
  std::unique_ptr<repo::RepoLock> lock_;
  std::mutex lockMu_;  // serialises Refresh between the routine and the run
  // Started by lockRepo only, so mirror and image runs leave it empty.
  std::thread refresher_;
  std::vector<std::function<void()>> cleanups_;
};

void BackupRun::runCleanups() {
  while (!cleanups_.empty()) {
    // The step leaves the list before it is called: one that throws is not tried again, and the
    // loop still ends.
    auto fn = std::move(cleanups_.back());
    cleanups_.pop_back();
    // A destructor is noexcept by default, so an exception leaving this loop would end the
    // process. That is why the logging in the handler has a try of its own.
    try {
      fn();
    } catch (...) {
      // A clean-up never changes how the run ended; the next ones still run.
      try {
        plain("warn", "Internal error during clean-up: " + failureValue(std::current_exception()));
      } catch (...) {
      }
    }
  }
}

// The order of the steps carries meaning: shares are connected before the destination is looked
// for, and the destination is known before anything costly, such as dumps or snapshots, is made.
RunOutcome BackupRun::Run() {
  if (auto stop = runCommandBefore()) return *stop;
  runCommandAfterAtEnd();
  connectShares();

  phase("Checking backup location");
  auto found = resolveDest(job_, [this](std::string_view l, std::string_view msg) { plain(l, std::string(msg)); });
  if (!found) {
    // Nothing was resolved, so the configured location is recorded and the record still tells
    // where the backup was meant to go.
    rec_.Dest = job_.Dest;
    // completeRun treats this status apart from an error: it can give the attempt back and keep a
    // repeated miss quiet.
    return {kStatusMissed, "Backup location not available: " + job_.Dest +
                               ". Connect the drive / network; the backup will run again automatically."};
  }
  const std::string dest = *found;
  rec_.Dest = dest;

  const std::string dir = job_.RepoDir(dest);
  if (auto st = platform::fs().MkdirAll(dir, 0755); !st) {
    return {kStatusError, "Cannot write to the backup location: " + repo::FriendlyErr(st.error())};
  }

  // Image jobs are the disk-image code's.
  if (job_.Type == JobType::Image) {
    // The handler gets the plain log as well as the counting one. Returning from here still runs
    // the clean-ups registered so far: the share disconnect and the command after the backup.
    auto image = imageJobs();
    if (!image) return {kStatusError, kImageNotAvailable};
    return image->Run(m_, ctx_, task_, job_, dest, dir, rec_, log_, countedStep());
  }

  std::vector<repo::Source> sources = labelledSources();
  // Dumps come before snapshots so that their folder is in the list readFromSnapshots goes
  // through; lying under the data folder, it is left to be read live there.
  if (auto stop = addSQLDumps(sources)) return *stop;
  if (job_.UseVSS) readFromSnapshots(sources);

  std::vector<std::string> excludes = defaultExcludes();
  excludes.insert(excludes.end(), job_.Excludes.begin(), job_.Excludes.end());
  // Skipping the destination keeps a source that contains it, such as a whole drive, from copying
  // the backup into itself.
  const std::vector<std::string> skip = {dest, platform::dataDir()};

  if (job_.Type == JobType::Mirror) return mirrorRun(dir, sources, excludes, skip);
  return versionedRun(dest, dir, sources, excludes, skip);
}

// An empty result means the run goes on. Without PreAbort a failed command costs one counted
// warning, so a mirror or versioned backup that then succeeds still ends as "warn".
std::optional<RunOutcome> BackupRun::runCommandBefore() {
  if (job_.PreCmd.empty()) return std::nullopt;
  phase("Running command before backup");
  auto err = runUserCommand(ctx_, job_.PreCmd,
                            [this](std::string_view l, std::string_view msg) { plain(l, std::string(msg)); });
  if (err) {
    counted("warn", "Command before backup failed: " + err->message());
    if (job_.PreAbort) return RunOutcome{kStatusError, kMsgPreAbort};
  }
  return std::nullopt;
}

void BackupRun::runCommandAfterAtEnd() {
  if (job_.PostCmd.empty()) return;
  // The outcome is already built when this runs, so a failing command can only be logged, not
  // change the result.
  onCleanup([this] {
    auto err = runUserCommand(Context(), job_.PostCmd,
                              [this](std::string_view l, std::string_view msg) { plain(l, std::string(msg)); });
    if (err) plain("warn", "Command after backup failed: " + err->message());
  });
}

// Sources and destination go to prepareNetwork as one list, and the single step it returns becomes
// the clean-up for all of them.
void BackupRun::connectShares() {
  std::vector<std::string> paths = job_.Sources;
  paths.push_back(job_.Dest);
  DisconnectStep disconnect = prepareNetwork(
      paths, [this](std::string_view l, std::string_view msg) { plain(l, std::string(msg)); }, settings_);
  onCleanup(std::move(disconnect));
}

// Labels are matched to paths by index, so this relies on UniqueLabels giving one label per path
// in the same order.
std::vector<repo::Source> BackupRun::labelledSources() const {
  std::vector<repo::Source> sources;
  auto labels = repo::UniqueLabels(job_.Sources);
  for (size_t i = 0; i < job_.Sources.size(); ++i) {
    repo::Source s;
    s.Path = job_.Sources[i];
    s.Label = labels[i];
    sources.push_back(std::move(s));
  }
  return sources;
}

std::optional<RunOutcome> BackupRun::addSQLDumps(std::vector<repo::Source>& sources) {
  if (!job_.SQL) return std::nullopt;
  phase("Backing up SQL Server databases");
  auto sql = sqlBackupFunc();
  if (!sql) return RunOutcome{kStatusError, kSQLNotAvailable};
  // One folder per job ID, so jobs running side by side do not share it. It is emptied first
  // because files left by a run that was killed would otherwise be backed up as current dumps.
  const std::string dumpDir = winpath::Join({platform::dataDir(), "sql", job_.ID});
  (void)platform::fs().RemoveAll(dumpDir);
  // Registered before the dump starts, so partly written files are removed too. As a clean-up it
  // runs only after the backup has read the folder.
  onCleanup([dumpDir] { (void)platform::fs().RemoveAll(dumpDir); });
  SQLDumps dumps = sql(ctx_, *job_.SQL, dumpDir, [this](const std::string& msg) { plain("info", msg); });
  // An error and finished files can come together: the error is counted, and the files that were
  // dumped are still added as a source below.
  if (dumps.Err) counted("error", dumps.Err->message());
  if (!dumps.Files.empty()) {
    repo::Source s;
    s.Path = dumpDir;
    s.Label = "SQL Server databases";
    sources.push_back(std::move(s));
  } else if (job_.Sources.empty()) {
    return RunOutcome{kStatusError,
                      "SQL Server backup failed: " + (dumps.Err ? dumps.Err->message() : std::string())};
  }
  return std::nullopt;
}

void BackupRun::readFromSnapshots(std::vector<repo::Source>& sources) {
  phase("Creating snapshot for open files");
  auto snaps = snapshots();
  // Shared with the clean-up, which is registered while the map is still empty and later sees
  // every drive added to it. A failure halfway through the loop therefore still deletes the
  // snapshots already made.
  auto made = std::make_shared<std::map<std::string, Snapshot>>();
  onCleanup([snaps, made] {
    for (auto& [drive, s] : *made) snaps->Delete(s);
  });
  // Drives whose snapshot failed. Three folders on one such drive lead to one attempt and one
  // warning, not three.
  std::set<std::string> failed;
  const std::string data = platform::dataDir();
  for (auto& src : sources) {
    const std::string vol = winpath::VolumeName(src.Path);
    // Only a volume of the form "C:" passes. Other sources, network shares among them, keep no
    // ReadRoot.
    if (vol.size() != 2 || vol[1] != ':') continue;
    // Upper case makes "c:" and "C:" the same key, so both use one snapshot.
    const std::string drive = ToUpperAscii(vol);
    if (failed.count(drive)) continue;
    if (!snaps->VolumeOK(drive)) continue;
    if (HasPrefix(src.Path, data)) continue;
    auto it = made->find(drive);
    if (it == made->end()) {
      auto s = snaps->Create(ctx_, drive);
      if (!s) {
        counted("warn", "Open-file snapshot of " + drive + " failed (" + s.error().message() +
                            "); files open in programs may be skipped.");
        failed.insert(drive);
        continue;
      }
      plain("info", "Snapshot of drive " + drive + " created (open files will be copied too)");
      it = made->emplace(drive, *s).first;
    }
    // For D:\Docs the two characters "D:" are cut and "\Docs" is appended to the snapshot's link.
    // Path and Label stay as they were; only the place to read from changes.
    src.ReadRoot = it->second.Link + src.Path.substr(2);
  }
  // True as soon as one drive has a snapshot, even if another failed. versionedRun passes it on in
  // its options, so it has to be set before that.
  rec_.Snapshot = !made->empty();
}

// The counts come back through c, while the returned status only tells whether the mirror ran
// through. There is no repository lock here that could be lost, so ctx_ is used in place of
// runCtx_.
RunOutcome BackupRun::mirrorRun(const std::string& dir, const std::vector<repo::Source>& sources,
                                const std::vector<std::string>& excludes,
                                const std::vector<std::string>& skip) {
  mirror::MirrorCounts c;
  mirror::MirrorOptions opts;
  opts.MirrorDir = dir;
  opts.Sources = sources;
  opts.KeepDays = job_.KeepDays;
  opts.Excludes = excludes;
  opts.SkipPaths = skip;
  opts.Progress = [this](const repo::Progress& p) { m_.taskTable().setProgress(task_, p); };
  opts.Log = [this](const std::string& l, const std::string& msg) { counted(l, msg); };
  auto st = mirror::RunMirror(ctx_, opts, &c, m_.clock());
  if (!st) {
    if (Is(st.error(), repo::ErrStopped)) return {kStatusCancelled, kMsgMirrorStopped};
    return {kStatusError, st.error().message()};
  }
  rec_.Files = c.Files;
  rec_.NewFiles = c.New;
  rec_.Changed = c.Changed;
  rec_.Removed = c.Removed;
  rec_.Skipped = c.Problems;
  rec_.TotalSize = c.TotalBytes;
  rec_.ReadBytes = c.BytesCopied;
  rec_.NewStored = c.BytesCopied;
  rec_.DestFree = platform::diskSpace(rec_.Dest).free;
  const int warnings = warnings_.load();
  rec_.Warnings = warnings;

  std::string text;
  if (c.New > 0 || c.Changed > 0 || c.Removed > 0) {
    text = str(c.New) + " new, " + str(c.Changed) + " changed, " + str(c.Removed) + " removed (" +
           humanBytes(c.BytesCopied) + " copied).";
  } else {
    text = "No changes (" + str(c.Files) + " files checked).";
  }
  if (c.Problems > 0 || warnings > 0) {
    // The same trouble may be both counted by the mirror and logged as a warning, so the larger
    // number is shown and not the sum: 3 problems and 3 warnings read as 3, while 2 and 5 read as
    // 5.
    return {kStatusWarn, "Done with " + str(std::max<int64_t>(c.Problems, warnings)) + " problem(s). " + text};
  }
  return {kStatusOK, "Done. " + text};
}

void BackupRun::startLockRefresh() {
  // Both lambdas hold a copy and rely on copies sharing the cancelled state. It is independent of
  // the task's context, so a stopped run keeps renewing its lock while the backup is still winding
  // down.
  const Context stop;
  const auto every = m_.lockRefreshInterval();
  refresher_ = std::thread([this, stop, every] {
    try {
      // WaitFor is both the pause and the stop signal: it turns true when the clean-up cancels, so
      // the thread need not sit out the interval.
      while (!stop.WaitFor(every)) {
        if (!lockStillOurs()) {
          // Set before the cancel. The other way round, versionedRun could see the backup end with
          // the flag still false and report a user's stop.
          lockLost_ = true;
          counted("error", "The lock of this backup was taken over by another backup; stopping.");
          runCtx_.Cancel();
          return;
        }
      }
    } catch (...) {
      // Renewing is best effort; the run itself goes on.
    }
  });
  // Joining guarantees that no Refresh is under way when the next clean-up releases the lock.
  onCleanup([this, stop] {
    stop.Cancel();
    if (refresher_.joinable()) refresher_.join();
  });
}

// Asking also renews the lock. Only an answer of false means it is lost; an error makes !r true
// and counts as ours. Callers set lockLost_ themselves, and once it is set no further Refresh is
// tried.
bool BackupRun::lockStillOurs() {
  std::lock_guard<std::mutex> lk(lockMu_);
  if (lockLost_) return false;
  auto r = lock_->Refresh();
  return !r || *r;
}

RunOutcome BackupRun::versionedRun(const std::string& dest, const std::string& dir,
                                   const std::vector<repo::Source>& sources,
                                   const std::vector<std::string>& excludes,
                                   const std::vector<std::string>& skip) {
  std::string password;
  if (job_.Encrypt) {
    // A password that cannot be decrypted and one that is empty are treated alike, so an encrypted
    // job never gets to open or create a repository with an empty password.
    auto pw = platform::unprotect(job_.PassEnc);
    if (!pw || pw->empty()) return {kStatusError, kMsgPasswordMissing};
    password = std::move(*pw);
  }

  const std::string computer = platform::computerName();
  if (auto r = openOrCreate(dir, password, computer); !r) {
    return {kStatusError, "Cannot open the backup: " + r.error().message()};
  } else {
    repo_ = std::move(*r);
  }
  if (auto st = lockRepo(computer); !st) return {kStatusError, st.error().message()};

  repo::BackupOptions opts;
  opts.Sources = sources;
  opts.Excludes = excludes;
  opts.SkipPaths = skip;
  opts.Compress = job_.Compress;
  opts.Workers = 0;
  opts.Computer = computer;
  opts.Job = job_.Name;
  opts.Snapshot = rec_.Snapshot;
  opts.Progress = [this](const repo::Progress& p) { m_.taskTable().setProgress(task_, p); };
  opts.Log = [this](const std::string& l, const std::string& msg) { counted(l, msg); };
  auto sum = repo_->Backup(runCtx_, std::move(opts));
  if (!sum) {
    // Tested before ErrStopped, because losing the lock cancels runCtx_ and the backup may then
    // report a stop as well.
    if (lockLost_) return {kStatusError, kMsgLockLost};
    if (Is(sum.error(), repo::ErrStopped)) return {kStatusCancelled, kMsgStopped};
    return {kStatusError, sum.error().message()};
  }
  recordPoint(*sum);

  // Old points are removed only while the lock is still this run's: another
  // holder may be writing a point that needs the blobs a prune would take.
  if (!lockStillOurs()) {
    lockLost_ = true;
    return {kStatusError, kMsgLockLostAfterSave};
  }
  // Pruning goes before the check, so the check looks at the blocks the new point needs as they
  // are after the removal.
  const int64_t freed = removeOldPoints();
  if (job_.Verify) checkNewPoint(sum->Name);
  recordSize(*sum, freed);

  // Measured after the pruning, so space it gave back is included.
  rec_.DestFree = platform::diskSpace(dest).free;
  // A negative value means the free space is not known and is not compared. The limit is
  // 2147483648 bytes, and exactly that much gives no warning. This must come before
  // versionedOutcome, which reads the warning count.
  if (rec_.DestFree >= 0 && rec_.DestFree < kLowSpaceBytes) {
    counted("warn", "Backup drive is almost full: only " + humanBytes(rec_.DestFree) + " free.");
  }
  return versionedOutcome(*sum);
}

Result<std::unique_ptr<repo::Repo>> BackupRun::openOrCreate(const std::string& dir, const std::string& password,
                                                          const std::string& computer) {
  // A placeholder: either Create or openSettled replaces it on every path.
  Result<std::unique_ptr<repo::Repo>> r = Fail("no repository");
  bool existing = repo::Exists(dir);
  if (!existing) {
    r = repo::Repo::Create(dir, password, computer, job_.Name, job_.ID, m_.clock());
    if (r) {
      plain("info", "New backup created in " + dir + " (first backup is a full backup)");
    } else if (repo::Exists(dir)) {
      // Another first backup made the repository here a moment ago: this
      // run uses it, as if it had been there before.
      existing = true;
    }
  }
  // Not an else branch, because a run that lost the race to create the repository has just set
  // existing and must open it here.
  if (existing) {
    r = openSettled(dir, password);
    if (r) {
      (*r)->SetClock(m_.clock());
      // A mismatch is refused in both directions, so a job set to encrypt never adds to a plain
      // repository.
      if (job_.Encrypt && !(*r)->Encrypted()) {
        r = Fail(
            "the existing backup in this location is not encrypted; choose a new location to start an "
            "encrypted backup");
      } else if (!job_.Encrypt && (*r)->Encrypted()) {
        r = Fail(repo::ErrNeedPassword);
      }
    }
  }
  return r;
}

Status BackupRun::lockRepo(const std::string& computer) {
  VW_ASSIGN(lock_, repo_->Lock(computer, "backup"));
  // Registered ahead of the step that stops the thread, so it runs after it. In the other order
  // the thread could still be renewing a lock already given up.
  onCleanup([this] { lock_->Release(); });
  startLockRefresh();
  return Ok();
}

void BackupRun::recordPoint(const repo::Summary& sum) {
  // Browsing must see the new point.
  repo::ForgetCache(repo_->Dir());
  // From here on the record names a saved point, so completeRun can still credit it if a later
  // step ends the run with an error.
  rec_.Point = sum.Name;
  rec_.Files = sum.Files;
  rec_.NewFiles = sum.NewFiles;
  rec_.Changed = sum.Changed;
  rec_.Removed = sum.Removed;
  rec_.Skipped = sum.Skipped;
  rec_.TotalSize = sum.TotalSize;
  rec_.ReadBytes = sum.ReadBytes;
  rec_.NewStored = sum.NewStored;
  plain("info", "Restore point " + sum.Name + " saved: " + str(sum.Files) + " files (" +
                    humanBytes(sum.TotalSize) + "), " + str(sum.NewFiles) + " new, " + str(sum.Changed) +
                    " changed, " + str(sum.Removed) + " removed, " + humanBytes(sum.NewStored) + " written");
}

// Returns 0 when the points cannot be listed, when retention keeps them all and when the removal
// fails. None of these ends the run, since the new point is already saved.
int64_t BackupRun::removeOldPoints() {
  int64_t freed = 0;
  phase("Removing old restore points");
  auto pts = repo_->ListPoints();
  if (!pts) return freed;
  auto split = repo::ApplyRetention(*pts, job_.Retention);
  if (split.Remove.empty()) return freed;
  auto res = repo_->Forget(split.Remove, [this](const std::string& msg) { plain("info", msg); });
  if (!res) {
    counted("warn", "Clean-up of old data failed: " + res.error().message());
  } else {
    freed = res->Bytes;
    plain("info", str(static_cast<int64_t>(split.Remove.size())) + " old restore point(s) removed, " +
                      humanBytes(res->Bytes) + " freed (" + str(res->Blobs) + " blocks)");
  }
  return freed;
}

void BackupRun::checkNewPoint(const std::string& name) {
  phase("Checking the new restore point");
  // Covers only the point just saved; false selects the quick depth, not the full one. A stop or a
  // lost lock during the check arrives as an error and is counted as a warning, because the point
  // exists by now.
  auto v = repo::Verify(*repo_, runCtx_, {name}, false, nullptr);
  if (v.Err) {
    counted("warn", "Check failed: " + v.Err->message());
  } else if (!v.Result.OK()) {
    counted("error", "Check found " + str(v.Result.Missing) + " missing block(s). Run a full check from the job menu.");
    // The next backup stores them again from the files that hold them.
    if (auto st = repo::rememberBadBlocks(*repo_, v.BadBlobs, v.CorruptBlobs); !st) {
      counted("warn", "The missing blocks could not be noted for the next backup: " + repo::FriendlyErr(st.error()));
    }
  } else {
    plain("info", "Check OK: " + str(v.Result.Blocks) + " blocks present");
  }
}

// With 1000 bytes known, 200 newly stored and 50 freed, the new size is 1150, without measuring
// the repository. A known size of zero or less counts as unknown and leads to a measurement.
void BackupRun::recordSize(const repo::Summary& sum, int64_t freed) {
  auto known = m_.jobStates().Size(job_.ID);
  int64_t size = 0;
  if (known && *known > 0) {
    size = *known + sum.NewStored - freed;
  } else {
    // The measured size already reflects what was stored and freed, so neither is applied again.
    size = repo_->StorageSize();
  }
  m_.jobStates().SetSize(job_.ID, size);
  rec_.RepoSize = size;
}

// Called last, because it takes the warning count as it stands; anything counted later would be
// missing from both record and message.
RunOutcome BackupRun::versionedOutcome(const repo::Summary& sum) {
  const int warnings = warnings_.load();
  rec_.Warnings = warnings;
  std::string text;
  if (sum.NewFiles > 0 || sum.Changed > 0 || sum.Removed > 0) {
    text = str(sum.Files) + " files protected; " + str(sum.NewFiles) + " new, " + str(sum.Changed) + " changed, " +
           str(sum.Removed) + " removed; " + humanBytes(sum.NewStored) + " written.";
  } else {
    text = "No changes; " + str(sum.Files) + " files protected.";
  }
  if (sum.Status == "warn" || warnings > 0) {
    // Shows the larger number, as skipped files may also have been logged: 1 warning and 4 skipped
    // files read as 4.
    return {kStatusWarn, "Done with " + str(std::max<int64_t>(warnings, sum.Skipped)) + " warning(s). " + text};
  }
  return {kStatusOK, "Done. " + text};
}

}  // namespace

// ---- Manager: starting, running and recording backups ------------------------

Result<std::string> Manager::StartBackup(std::string_view jobID, std::string_view trigger) {
  const Settings settings = store_->Get();
  const Job* found = settings.FindJob(jobID);
  if (!found) return Fail("backup job not found");
  // found points into the local settings, which end with this call, so the routine gets a copy of
  // the job. Later edits to the job do not reach a run already started.
  Job job = *found;
  const std::string trig(trigger);
  const Time now = clock_.Now();
  // The attempt is counted under the task table's lock, in the same step
  // as the start: a start that is refused counts nothing.
  auto nt = tasks_.startTask(kKindBackup, job.ID, job.Name, job.ID, errAlreadyRunning, [&](const TaskRef&) {
    // Starts by hand or from "central" leave the attempts of the scheduled slot alone.
    if (trig == "manual" || trig == "central") return;
    states_.Update(job.ID, [&](JobState& st) {
      const Time slot = job.Sched.LastSlot(now).value_or(Time{});
      // Attempts belong to one slot. After two tries for one day's slot the count is 2; the first
      // try for the next slot resets it to 0 and then makes it 1.
      if (!st.SlotFor.Equal(slot)) {
        st.SlotFor = slot;
        st.Attempts = 0;
      }
      st.Attempts++;
      st.LastTried = now;
    });
  });
  if (!nt) return Fail(nt.error());
  std::string id = nt->task->ID;
  // Everything is captured by value because the routine goes on after this call has returned; only
  // the manager itself must outlive it.
  routines_.Go([this, ctx = nt->ctx, task = nt->task, job = std::move(job), trig] {
    runBackup(ctx, task, job, trig);
  });
  return id;
}

void Manager::runBackup(const Context& ctx, const TaskRef& task, const Job& job, const std::string& trigger) {
  RunRecord rec;
  rec.ID = task->ID;
  rec.JobID = job.ID;
  rec.JobName = job.Name;
  rec.Kind = kKindBackup;
  rec.Trigger = trigger;
  // The task's start stands in until a slot is held and is then replaced, so waiting is not
  // counted as running time. A run stopped while waiting keeps this value.
  rec.Started = tasks_.Snapshot(task).Started;
  // Marks the free space as not measured; 0 would read as a full drive.
  rec.DestFree = -1;
  ReleaseStep release;
  // Turns true right before completeRun, so the handler below knows whether recording was already
  // tried and does not record the run a second time.
  bool recording = false;
  try {
    const Settings settings = store_->Get();
    repo::Progress waiting;
    waiting.Phase = "Waiting for another backup to finish";
    tasks_.setProgress(task, waiting);

    auto slot = acquireSlot(ctx, job.Name);
    if (!slot) {
      rec.Status = kStatusCancelled;
      rec.Message = kMsgNotStarted;
      recording = true;
      completeRun(task, job, rec);
      return;
    }
    release = *slot;
    const Time now = clock_.Now();
    tasks_.setStarted(task, now);
    rec.Started = now;

    const LogStep log = tasks_.logStep(task);
    log("info", "Backup started (" + trigger + ") on " + platform::computerName() + ", " + platform::osName());
    // The run object is gone when this returns, so lines logged by its clean-ups are in the task's
    // log before completeRun copies it.
    RunOutcome out = doBackup(ctx, task, job, rec, log, settings);
    rec.Status = out.Status;
    rec.Message = out.Message;
    recording = true;
    completeRun(task, job, rec);
  } catch (...) {
    const std::string msg = "Internal error: " + failureValue(std::current_exception());
    // The slot is freed before the recording is tried, so a second failure cannot keep it.
    // Emptying release then stops the last line from releasing it twice.
    if (release) release();
    release = nullptr;
    try {
      if (!recording) {
        rec.Status = kStatusError;
        rec.Message = msg;
        completeRun(task, job, rec);
      } else {
        // The failure hit the recording itself: the task must still end.
        tasks_.logTo(task, "error", msg);
        tasks_.finishTask(task, kStatusError, msg, rec.ToJSON());
      }
    } catch (...) {
      // Leaves out the record's JSON, since building or saving the record may be what failed.
      tasks_.finishTask(task, kStatusError, msg);
    }
  }
  // On the normal path the slot is held until the run is recorded, so a waiting backup starts only
  // after that.
  if (release) release();
}

// The outcome is built before the local run object is destroyed, so its clean-ups cannot alter it.
RunOutcome Manager::doBackup(const Context& ctx, const TaskRef& task, const Job& job, RunRecord& rec,
                             const LogStep& log, const Settings& settings) {
  BackupRun run(*this, ctx, task, job, rec, log, settings);
  return run.Run();
}

void Manager::completeRun(const TaskRef& task, const Job& job, RunRecord& rec) {
  rec.Finished = clock_.Now();
  const bool quiet = states_.Update(job.ID, [&](JobState& st) {
    // An immutable copy, so later changes to rec do not reach the stored state.
    st.LastRun = std::make_shared<const RunRecord>(rec);
    st.LastTried = rec.Started;
    bool q = false;
    // A run cut short after it saved its restore point (the lock taken
    // over, a failure in the clean-up after it) still leaves a good point.
    if (savedPoint(rec)) {
      st.LastSaved = st.LastRun;
      // The start counts, not the finish: changes made while the backup was running may not be in
      // the point.
      st.LastGood = rec.Started;
      st.Attempts = 0;
    } else if (rec.Status == kStatusMissed && rec.Trigger != "manual") {
      // Takes back the attempt counted by StartBackup, so an absent backup location does not use
      // up a try. The test keeps the count from going below zero.
      if (st.Attempts > 0) st.Attempts--;
      // Compared before MissedFor is overwritten. The first miss of a slot finds an older value
      // and is reported; the second finds the same slot and stays quiet. Without a slot a miss is
      // never quiet.
      q = !st.SlotFor.IsZero() && st.MissedFor.Equal(st.SlotFor);
      st.MissedFor = st.SlotFor;
    }
    return q;
  });

  // A quiet miss still has to end its task, but adds no history entry and sends no report.
  if (quiet) {
    tasks_.finishTask(task, rec.Status, rec.Message, rec.ToJSON());
    return;
  }

  const char* level = rec.Status == kStatusOK ? "info" : rec.Status == kStatusWarn ? "warn" : "error";
  // Logged before the log is copied, so the history and the report both contain the result line.
  tasks_.logTo(task, level, "Result: " + rec.Message);
  std::vector<LogLine> log = tasks_.taskLog(task);
  // Written before the task is finished, so whoever sees the task end can already find the run in
  // the history.
  appendHistory(rec, log);
  tasks_.finishTask(task, rec.Status, rec.Message, rec.ToJSON());

  // Works on copies in a routine of its own, so a slow report holds up neither the end of the task
  // nor the release of the slot.
  routines_.Go([this, job, rec, log = std::move(log), stop = stopping_] {
    try {
      // Read again, so report settings changed while the backup ran are the ones used.
      const Settings settings = store_->Get();
      notify(settings, job, rec, log, states_.State(job.ID).LastGood, clock_, stop);
    } catch (...) {
      // The run is recorded; a report that fails is the report's business.
    }
  });
}

}  // namespace vw::engine

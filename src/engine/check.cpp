// The check task (contract in check.h).
#include "engine/check.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "engine/handoff.h"
#include "engine/history.h"
#include "engine/manager.h"
#include "engine/network.h"
#include "platform/winsys.h"
#include "repo/bad_blocks.h"
#include "repo/errors.h"
#include "repo/friendly.h"
#include "repo/lock.h"
#include "repo/verify.h"

namespace vw::engine {

namespace {

std::string str(int64_t n) { return std::to_string(n); }

// Most point names a check's message lists.
constexpr size_t kNamedPoints = 5;

// What a check found wrong: points it could not read (named), then missing
// and damaged blocks.
std::string problemsText(const repo::VerifyResult& res) {
  std::vector<std::string> parts;
  if (!res.UnreadablePoints.empty()) {
    const auto& names = res.UnreadablePoints;
    std::string named;
    for (size_t i = 0; i < names.size() && i < kNamedPoints; ++i) named += (i ? ", " : "") + names[i];
    if (names.size() > kNamedPoints) named += ", \xE2\x80\xA6";
    parts.push_back(str(static_cast<int64_t>(names.size())) + " restore point(s) cannot be read (" + named +
                    ")");
  }
  if (res.Missing > 0 || res.Damaged > 0) {
    parts.push_back(str(res.Missing) + " missing and " + str(res.Damaged) + " damaged block(s) affecting " +
                    str(static_cast<int64_t>(res.BadFiles.size())) + " file(s)");
  }
  return Join(parts, "; ");
}

// Runs a step once when the scope ends, unless it already ran.
class Deferred {
 public:
  explicit Deferred(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~Deferred() { Run(); }
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;
  void Run() {
    if (auto fn = std::exchange(fn_, nullptr)) fn();
  }

 private:
  std::function<void()> fn_;
};

// Renews the check's repository lock every `every` until stopped. A lock
// that no longer names this holder cancels the check (lost() turns true);
// a renewal that fails for another reason is tried again next time.
class LockRenewer {
 public:
  LockRenewer(repo::RepoLock& lock, std::chrono::milliseconds every, Context check)
      : lock_(lock), check_(std::move(check)) {
    thread_ = std::thread([this, every] {
      while (!stop_.WaitFor(every)) {
        auto still = lock_.Refresh();
        if (still && !*still) {
          lost_ = true;
          check_.Cancel();
          return;
        }
      }
    });
  }
  ~LockRenewer() { Stop(); }
  LockRenewer(const LockRenewer&) = delete;
  LockRenewer& operator=(const LockRenewer&) = delete;

  void Stop() {
    stop_.Cancel();
    if (thread_.joinable()) thread_.join();
  }
  bool lost() const { return lost_.load(); }

 private:
  repo::RepoLock& lock_;
  Context check_;
  Context stop_;
  std::atomic<bool> lost_{false};
  std::thread thread_;
};

}  // namespace

Result<std::string> Manager::StartVerify(std::string_view jobID, CheckDepth depth) {
  const Settings settings = store_->Get();
  const Job* found = settings.FindJob(jobID);
  if (!found) return Fail(kMsgJobNotFound);
  if (found->Type == JobType::Mirror) return Fail(kMsgCheckMirror);
  const Job job = *found;

  auto nt = tasks_.startTask(kKindVerify, job.ID, job.Name, job.ID);
  if (!nt) return Fail(nt.error());
  const TaskRef task = nt->task;
  const Context ctx = nt->ctx;
  taskRoutines_.Go([this, task, ctx, job, depth] {
    runGuarded(task, [&] { runVerify(ctx, task, job, depth); });
  });
  return task->ID;
}

Result<JobRepo> Manager::openJobRepo(const Job& job, const LogStep& log, const Settings& settings) {
  DisconnectStep disconnect = prepareNetwork({job.Dest}, log, settings);
  auto dest = resolveDest(job, log);
  if (!dest) {
    disconnect();
    return Fail("backup location not available: " + job.Dest);
  }
  const std::string dir = job.RepoDir(*dest);

  // An unreadable stored password is tried as none: the repository then
  // answers with its own message.
  std::string password;
  if (job.Encrypt) {
    if (auto pw = platform::unprotect(job.PassEnc)) password = std::move(*pw);
  }

  auto r = repo::Repo::Open(dir, password);
  if (!r) {
    disconnect();
    if (Is(r.error(), repo::ErrNotRepo)) return Fail("no backup has been made yet in " + dir);
    return Fail(r.error());
  }
  (*r)->SetClock(clock_);
  return JobRepo{std::shared_ptr<repo::Repo>(std::move(*r)), dir, std::move(disconnect)};
}

void Manager::runVerify(const Context& ctx, const TaskRef& task, const Job& job, CheckDepth depth) {
  RunRecord rec;
  rec.ID = task->ID;
  rec.JobID = job.ID;
  rec.JobName = job.Name;
  rec.Kind = kKindVerify;
  rec.Trigger = "manual";
  rec.Started = tasks_.Snapshot(task).Started;
  rec.DestFree = -1;
  const LogStep log = tasks_.logStep(task);

  // Records the check and ends its task; result is the VerifyResult.
  auto record = [&](const std::string& status, const std::string& message) {
    rec.Finished = clock_.Now();
    rec.Status = status;
    rec.Message = message;
    appendHistory(rec, tasks_.taskLog(task));
  };

  if (job.Type == JobType::Image) {
    if (auto impl = imageJobs()) {
      impl->Verify(*this, ctx, task, job, rec, log);
      return;
    }
    log("error", kMsgImageCheckNotAvailable);
    record(kStatusError, kMsgImageCheckNotAvailable);
    tasks_.finishTask(task, kStatusError, kMsgImageCheckNotAvailable);
    return;
  }

  const Settings settings = store_->Get();
  auto opened = openJobRepo(job, log, settings);
  if (!opened) {
    record(kStatusError, opened.error().message());
    tasks_.finishTask(task, kStatusError, opened.error().message());
    return;
  }
  Deferred disconnect(opened->Disconnect);
  const repo::Repo& r = *opened->Repo;

  auto locked = r.Lock(platform::computerName(), "check");
  if (!locked) {
    record(kStatusError, locked.error().message());
    tasks_.finishTask(task, kStatusError, locked.error().message());
    return;
  }
  std::unique_ptr<repo::RepoLock> lock = std::move(*locked);
  const Context checkCtx = ctx.WithCancel();
  LockRenewer renewer(*lock, lockRefreshInterval(), checkCtx);

  const bool full = depth == CheckDepth::Full;
  log("info", full ? kLineFullCheck : kLineQuickCheck);
  repo::VerifyOutcome out = repo::Verify(r, checkCtx, {}, full, [&](const repo::Progress& p) {
    tasks_.setProgress(task, p);
  });
  renewer.Stop();

  const repo::VerifyResult& res = out.Result;
  std::string status;
  std::string message;
  if (renewer.lost()) {
    status = kStatusError;
    message = kMsgCheckLockLost;
  } else if (out.Err && Is(*out.Err, repo::ErrStopped)) {
    status = kStatusCancelled;
    message = kMsgCheckStopped;
  } else if (out.Err) {
    status = kStatusError;
    message = out.Err->message();
  } else if (!res.OK()) {
    for (const auto& e : out.PointErrors) log("error", e.message());
    for (const auto& f : res.BadFiles) log("error", "Affected: " + f);
    if (!out.BadBlobs.empty()) {
      // The next backup stores these blocks again from the files that
      // still hold their content.
      if (auto st = repo::rememberBadBlocks(r, out.BadBlobs, out.CorruptBlobs); st) {
        log("info", kLineBadBlocksNoted);
      } else {
        log("warn", "The damaged blocks could not be noted for the next backup: " +
                        repo::FriendlyErr(st.error()));
      }
    }
    status = kStatusError;
    message = "Problems found: " + problemsText(res) + ". Run a new backup to a healthy drive.";
  } else {
    status = kStatusOK;
    message = "Backup is healthy: " + str(res.Points) + " restore point(s), " + str(res.Files) +
              " files, " + str(res.Blocks) + " blocks checked.";
  }
  log(status == kStatusOK ? "info" : "error", message);

  record(status, message);
  // The lock goes before the task shows as finished, so a backup started
  // the moment the check ends does not find it busy.
  lock->Release();
  tasks_.finishTask(task, status, message, res.ToJSON());
  disconnect.Run();
}

}  // namespace vw::engine

// The job manager: the service's one owner of everything that runs.
//
// It is a facade over parts that each keep their own lock, and their own
// thread where they have one:
//   - the task table (task_table.h): every backup, check, restore and
//     recovery build as a Task, and the table of active work (one task per
//     job at a time);
//   - the job states (jobstates.h): each job's scheduling state and the
//     known backup sizes, with their files "states.json" and "sizes.json";
//   - the scheduler (scheduler.h), with its thread;
//   - the parallel backup slots and the single disk-task slot (slots.h);
//   - the cache of opened repositories (repo_cache.h) and the folders
//     opened by path (restore_orch.h);
//   - the routines of backup runs and their reports, and those of checks
//     and restores (routines.h), each on a thread of its own.
// The manager itself holds no lock: the backup, check and restore routines
// below work through the parts.
//
// Lock order: the task table's lock, then the job states' lock or the
// running-marker lock; the run-history lock and the settings store's lock
// are never taken under either. The slots are waited on with no lock held,
// and every wait ends with the task's context.
//
// Stop order (Stop and the destructor): the scheduler first, so that
// nothing new starts; then every task and report is cancelled; then the
// checks and restores are waited for (they use the repository cache and
// the folders opened by path), then the backup runs and their reports
// (they use the slots, the task table and the job states); only then do
// the parts go.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "engine/check.h"
#include "engine/config.h"
#include "engine/jobstates.h"
#include "engine/outcome.h"
#include "engine/repo_cache.h"
#include "engine/restore_orch.h"
#include "engine/routines.h"
#include "engine/scheduler.h"
#include "engine/slots.h"
#include "engine/state.h"
#include "engine/task.h"
#include "engine/task_table.h"
#include "repo/restore.h"
#include "repo/types.h"

namespace vw::engine {

// The value of a failure that escaped a task body, as "Internal error: "
// shows it: the exception's text, else its type.
std::string failureValue(std::exception_ptr failure);

class Manager {
 public:
  Manager(std::shared_ptr<Store> store, Clock& clock);
  // Stops (see the stop order above) and waits for every routine.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // ---- Parts ----------------------------------------------------------
  TaskTable& taskTable() { return tasks_; }
  const TaskTable& taskTable() const { return tasks_; }
  JobStates& jobStates() { return states_; }
  const JobStates& jobStates() const { return states_; }
  // The service starts its thread (Scheduler::Start); Stop ends it.
  engine::Scheduler& scheduler() { return scheduler_; }

  // The service's stop: ends the scheduler's thread, cancels every task
  // and report, and waits until no task runs or limit passes. The routines
  // may still be ending when it returns; the destructor waits for them.
  void Stop(std::chrono::milliseconds limit);

  // The failure that escaped a task's routine: logs "Internal error: " and
  // the failure's value, then the stack lines, at "error"; when the task
  // still runs, records the run (trigger "manual") in the history and
  // finishes the task "error".
  void recoverTask(const TaskRef& task, std::exception_ptr failure);
  // Runs a check's or restore's routine with recoverTask as its last step.
  void runGuarded(const TaskRef& task, const std::function<void()>& body);

  // ---- Slots -----------------------------------------------------------
  // One of the max_parallel backup slots; waits until one is free or ctx
  // ends (then ctx's error).
  Result<ReleaseStep> acquireSlot(const Context& ctx, const std::string& desc);
  // The single disk-task slot of image captures and recovery builds. When
  // it is taken, logs at "info" whom it waits for, then waits until it is
  // free or ctx ends. The release step frees it; call it once.
  Result<ReleaseStep> acquireHeavy(const Context& ctx, const std::string& desc, const LogStep& log);

  std::shared_ptr<Store> store() const { return store_; }
  Clock& clock() const { return clock_; }
  int parallelSlots() const { return sem_.Capacity(); }

  // ---- Backup runs (backup_run.cpp) ------------------------------------
  // Starts a backup of the job on a routine of its own and returns its
  // task's id at once. "backup job not found", or errAlreadyRunning when
  // the job has an active task of any kind. Triggers other than "manual"
  // and "central" count an attempt for the schedule's latest slot.
  Result<std::string> StartBackup(std::string_view jobID, std::string_view trigger);
  // The routine of a backup task: waits for a parallel slot (cancellable),
  // runs doBackup and records the run; a failure that escapes becomes an
  // "error" run "Internal error: ...".
  void runBackup(const Context& ctx, const TaskRef& task, const Job& job, const std::string& trigger);
  // The backup pipeline; fills rec and returns the run's status and
  // message. log appends to the task's log.
  RunOutcome doBackup(const Context& ctx, const TaskRef& task, const Job& job, RunRecord& rec,
                      const LogStep& log, const Settings& settings);
  // Records a finished run (job state, history, run log, task) and hands
  // it to the report sender; a repeated "missed" run of one slot only
  // finishes its task.
  void completeRun(const TaskRef& task, const Job& job, RunRecord& rec);
  // Waits until every backup routine and report started so far has ended.
  void waitRoutines() { routines_.Wait(); }
  // How often a running backup renews its repository lock (300 seconds).
  void setLockRefreshInterval(std::chrono::milliseconds d) { lockRefreshMs_ = d.count(); }
  std::chrono::milliseconds lockRefreshInterval() const {
    return std::chrono::milliseconds(lockRefreshMs_.load());
  }

  // ---- Checks and restores (check.cpp, restore_orch.cpp) ------------------
  // Starts a check of the job (a full one reads all stored data) on a
  // routine of its own and returns its task's id at once. "backup job not
  // found"; "checking is available for versioned backups" for a mirror
  // job; errAlreadyRunning when the job has an active task of any kind.
  Result<std::string> StartVerify(std::string_view jobID, CheckDepth depth);
  // Reaches and opens a job's repository for checking: shares, destination
  // ("backup location not available: <destination>"), stored password,
  // Open ("no backup has been made yet in <folder>" for a folder without a
  // repository; other errors unchanged). On failure the shares are already
  // disconnected.
  Result<JobRepo> openJobRepo(const Job& job, const LogStep& log, const Settings& settings);

  // The repository in folder through the cache of opened repositories.
  Result<RepoRef> cachedOpen(const std::string& folder, const std::string& password);
  // A job (by id) or a folder opened by path (by extID, which wins when not
  // empty) as an open repository or a mirror folder.
  Result<resolved> resolve(std::string_view jobID, std::string_view extID);
  // Opens the backup folder at path (or the single one found up to three
  // levels below it) with password and registers it under a new id.
  Result<OpenedFolder> OpenExternal(std::string_view path, std::string_view password);
  // The restore points, oldest first, and the kind ("versioned", "mirror").
  Result<PointList> Points(std::string_view jobID, std::string_view extID);
  // One restore point for browsing, searching and restoring.
  Result<ResolvedPoint> point(std::string_view jobID, std::string_view extID,
                              const std::string& name);
  // The versions of the file at a point path, newest first.
  Result<std::vector<repo::Version>> Versions(std::string_view jobID, std::string_view extID,
                                              std::string_view path);
  // Starts a restore of paths (point paths; empty: the whole point) of the
  // named point into target (created when missing; empty: the original
  // places) with the conflict mode, on a routine of its own; returns the
  // task's id at once.
  Result<std::string> StartRestore(std::string_view jobID, std::string_view extID,
                                   const std::string& pointName, const std::string& target,
                                   const std::vector<std::string>& paths, repo::ConflictMode mode);
  // Waits until every check and restore routine started so far has ended.
  void waitTaskRoutines() { taskRoutines_.Wait(); }

 private:
  void runVerify(const Context& ctx, const TaskRef& task, const Job& job, CheckDepth depth);
  void runRestore(const Context& ctx, const TaskRef& task, const resolved& res,
                  const std::shared_ptr<const repo::Point>& pt, const std::string& pointName,
                  const std::string& target, const std::vector<std::string>& paths,
                  repo::ConflictMode mode);

  const std::shared_ptr<Store> store_;
  Clock& clock_;

  TaskTable tasks_;
  JobStates states_;
  Slots sem_;    // parallel backup slots
  Slots heavy_;  // the single disk-task slot
  RepoCache repoCache_{clock_};
  OpenedFolders opened_;
  std::atomic<int64_t> lockRefreshMs_{300000};

  // Cancelled by Stop: ends what runs beside the tasks (e-mail reports),
  // so the stop never waits on a mail server that stays silent.
  Context stopping_ = Context::Background().WithCancel();
  Routines routines_;      // backup runs and reports
  Routines taskRoutines_;  // checks and restores
  engine::Scheduler scheduler_;
};

// Builds the manager: reads "states.json" and "sizes.json", and makes
// max_parallel slots (at least 1).
std::shared_ptr<Manager> NewManager(std::shared_ptr<Store> store, Clock& clock = systemClock());

}  // namespace vw::engine

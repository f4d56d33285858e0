// The job manager: the service's one owner of everything that runs.
//
// Every backup, check, restore and recovery build is a Task in the manager's
// task table, with a cancellable context, a progress record, a log and, at
// the end, a status, a message and a result. The manager also keeps each
// job's scheduling state ("states.json"), the known backup sizes
// ("sizes.json"), the table of active work (one task per job at a time),
// the parallel backup slots and the single disk-task slot.
//
// Lock: mu_ guards every table below and every mutable field of every
// task. Callers get copies. Methods ending in Locked expect mu_ held.
// Lock order: mu_ may be held while the running-marker lock is taken (logTo
// appends to the marker), never the reverse; the run-history lock and the
// settings store's lock are never taken while mu_ is held. The slots are
// waited on with no lock held, and every wait ends with the task's context.
//
// A TaskRef is the handle a task's own routine works through. Its ID, Kind
// and JobID never change after creation and may be read without the lock;
// every other field is read through Task()/Tasks() copies.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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
#include "engine/slots.h"
#include "engine/state.h"
#include "engine/task.h"
#include "repo/restore.h"
#include "repo/types.h"

namespace vw::engine {

// "this backup is already running": the refusal of a start while the job
// has an active task of any kind. Callers test it by identity.
extern const Error errAlreadyRunning;

// The value of a failure that escaped a task body, as "Internal error: "
// shows it: the exception's text, else its type.
std::string failureValue(std::exception_ptr failure);

// Active-table key of the recovery build.
inline constexpr const char* kRecoveryKey = "recovery";

using TaskRef = std::shared_ptr<Task>;
// A log step: level ("info", "warn", "error") and message.
using LogStep = std::function<void(std::string_view level, std::string_view msg)>;

// A new task and its context (cancelled by Cancel and StopAll).
struct NewTask {
  TaskRef task;
  Context ctx;
};

class Manager {
 public:
  Manager(std::shared_ptr<Store> store, Clock& clock);
  // Stops in this order, whatever the order of the members: waits for the
  // check and restore routines (they use the repository cache and the
  // folders opened by path), then for the backup runs and their reports
  // (they use the slots, the task table and the job states); only then do
  // the tables go.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Runs fn under the manager's lock, for the short table work of the
  // Locked methods. fn must not wait, log to a task or take the history or
  // settings lock.
  template <typename F>
  auto withLock(F&& fn) {
    std::lock_guard<std::mutex> lk(mu_);
    return fn();
  }

  // ---- Job states and sizes -------------------------------------------
  // A copy of the job's state; zero when it has none.
  JobState State(std::string_view jobID) const;
  // The known size of the job's backup; nullopt when unknown.
  std::optional<int64_t> Size(std::string_view jobID) const;
  SizeTable Sizes() const;

  // The job's state in the table, created empty when missing.
  JobState& stateLocked(const std::string& jobID);
  std::optional<int64_t> sizeLocked(std::string_view jobID) const;
  void setSizeLocked(const std::string& jobID, int64_t bytes);
  // Writes "states.json" and "sizes.json". Failures are ignored: the
  // tables in memory stay right and are written again at the next save.
  void saveStatesLocked();

  // ---- Tasks -----------------------------------------------------------
  // Registers a running task (no entry in the active table). With a job,
  // its id and name are the task's.
  NewTask newTask(std::string_view kind, const Job* job);
  NewTask newTask(std::string_view kind, std::string_view jobID, std::string_view jobName);

  // The one way to start work that must run alone per key (a job's id, or
  // kRecoveryKey): under one hold of the lock, refuses with busy when the
  // key has an active task, else registers the new task and enters it in
  // the active table; then runs thenLocked (still under the lock) for the
  // starter's own table updates. Two starts of one key never both succeed.
  Result<NewTask> startTask(std::string_view kind, std::string_view jobID,
                            std::string_view jobName, const std::string& activeKey,
                            const Error& busy = errAlreadyRunning,
                            const std::function<void(const TaskRef&)>& thenLocked = {});

  // Appends a log line (and to the running marker while the task runs).
  // A log over 2000 lines is cut to its first 200 and last 1500.
  void logTo(const TaskRef& task, std::string_view level, std::string_view msg);
  // A log step bound to the task.
  LogStep logStep(const TaskRef& task);
  // Replaces the task's progress.
  void setProgress(const TaskRef& task, const repo::Progress& p);
  // Replaces the task's start time (a backup that got its parallel slot).
  void setStarted(const TaskRef& task, const Time& t);
  // Sets the task's job name (a restore of a folder opened by path).
  void setJobName(const TaskRef& task, std::string_view name);
  // Ends the task: its marker goes, it is no longer running, and the
  // active-table entry that names it is removed.
  void finishTask(const TaskRef& task, std::string_view status, std::string_view message,
                  std::optional<Json> result = std::nullopt);

  // Copies without logs, latest start first.
  std::vector<engine::Task> Tasks() const;
  // A copy with its log.
  std::optional<engine::Task> Task(std::string_view id) const;
  // True when a running task was told to stop.
  bool Cancel(std::string_view id);
  // The running task of a job (or of kRecoveryKey).
  std::optional<engine::Task> ActiveTask(std::string_view jobID) const;
  bool hasActiveLocked(std::string_view key) const;
  // Cancels every running task and waits until none runs or limit passes.
  void StopAll(std::chrono::milliseconds limit);
  std::vector<LogLine> taskLog(const TaskRef& task) const;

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

  // Log lines kept per task, and the shape of a cut.
  static constexpr size_t kLogMax = 2000;
  static constexpr size_t kLogHead = 200;
  static constexpr size_t kLogTail = 1500;

 private:
  NewTask makeTask(std::string_view kind, std::string_view jobID, std::string_view jobName);
  void registerLocked(const TaskRef& t);

  const std::shared_ptr<Store> store_;
  Clock& clock_;

  mutable std::mutex mu_;  // guards everything below and every task's fields
  std::condition_variable taskEnded_;  // signalled when a task finishes
  StateTable states_;
  SizeTable sizes_;
  std::map<std::string, TaskRef, std::less<>> tasks_;
  std::map<std::string, std::string, std::less<>> active_;  // key -> task id

  Slots sem_;    // parallel backup slots
  Slots heavy_;  // the single disk-task slot

  // ==== Scheduler and backup runs (scheduler.cpp, backup_run.cpp) ========
 public:
  // Runs tick at once, then every 30 seconds, until stop ends.
  void Scheduler(const Context& stop);
  // One round of the scheduler: starts every job that is due and has no
  // active task ("retry" when the slot already had an attempt).
  void tick();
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

 private:
  std::atomic<int64_t> lockRefreshMs_{300000};
  // Cancelled by StopAll: ends what runs beside the tasks (e-mail reports),
  // so the stop never waits on a mail server that stays silent.
  Context stopping_ = Context::Background().WithCancel();
  Routines routines_;  // backup runs and reports; waited for by ~Manager
  // ==== end of scheduler and backup runs ==================================

  // ==== Checks and restores (check.cpp, restore_orch.cpp) ================
 public:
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

  std::map<std::string, extRepo, std::less<>> ext_;  // folders opened by path; guarded by mu_
  RepoCache repoCache_{clock_};
  Routines taskRoutines_;  // checks and restores; waited for first by ~Manager
  // ==== end of checks and restores ========================================
};

// Builds the manager: reads "states.json" and "sizes.json", and makes
// max_parallel slots (at least 1).
std::shared_ptr<Manager> NewManager(std::shared_ptr<Store> store, Clock& clock = systemClock());

}  // namespace vw::engine

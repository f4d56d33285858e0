// The task table: every backup, check, restore and recovery build of the
// service as a Task, and the table of active work (one task per key at a
// time, the key being a job's id or kRecoveryKey).
//
// A task is registered running, with a cancellable context of its own and a
// running marker on disk (crash.h); its routine then works through the
// table (logTo, setProgress, ...) and ends it with finishTask. Finished
// tasks stay listed for a day after they end.
//
// Lock: mu_ guards the tables and every mutable field of every task; callers
// get copies. Lock order: mu_ is taken before the running-marker lock
// (logTo appends to the marker) and before the job states' lock (the
// callback of startTask may update a job's state), never after either; the
// run-history lock and the settings store's lock are never taken while mu_
// is held. Cancel callbacks run with no lock held.
//
// A TaskRef is the handle a task's own routine works through. Its ID, Kind
// and JobID never change after creation and may be read without the lock;
// every other field is read through Task()/Tasks() copies or Snapshot().
#pragma once

#include <chrono>
#include <condition_variable>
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
#include "base/json.h"
#include "engine/config.h"
#include "engine/task.h"
#include "repo/types.h"

namespace vw::engine {

// "this backup is already running": the refusal of a start while the job
// has an active task of any kind. Callers test it by identity.
extern const Error errAlreadyRunning;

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

class TaskTable {
 public:
  explicit TaskTable(const Clock& clock) : clock_(clock) {}
  TaskTable(const TaskTable&) = delete;
  TaskTable& operator=(const TaskTable&) = delete;

  // Registers a running task (no entry in the active table). With a job,
  // its id and name are the task's.
  NewTask newTask(std::string_view kind, const Job* job);
  NewTask newTask(std::string_view kind, std::string_view jobID, std::string_view jobName);

  // The one way to start work that must run alone per key (a job's id, or
  // kRecoveryKey): under one hold of the lock, refuses with busy when the
  // key has an active task, else registers the new task and enters it in
  // the active table; then runs thenLocked (still under the lock) for the
  // starter's own updates, which may take the job states' lock. Two starts
  // of one key never both succeed.
  Result<NewTask> startTask(std::string_view kind, std::string_view jobID, std::string_view jobName,
                            const std::string& activeKey, const Error& busy = errAlreadyRunning,
                            const std::function<void(const TaskRef&)>& thenLocked = {});

  // Appends a log line (and to the running marker while the task runs).
  // A log over kLogMax lines is cut to its first kLogHead and last kLogTail.
  void logTo(const TaskRef& task, std::string_view level, std::string_view msg);
  // A log step bound to the task; the table must outlive it.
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
  // A copy of the task behind the handle, with its log.
  engine::Task Snapshot(const TaskRef& task) const;
  // True when a running task was told to stop.
  bool Cancel(std::string_view id);
  // The running task of a job (or of kRecoveryKey).
  std::optional<engine::Task> ActiveTask(std::string_view key) const;
  bool HasActive(std::string_view key) const;
  // Cancels every running task and waits until none runs or limit passes.
  // True when none runs.
  bool StopAll(std::chrono::milliseconds limit);
  std::vector<LogLine> taskLog(const TaskRef& task) const;

  // Log lines kept per task, and the shape of a cut.
  static constexpr size_t kLogMax = 2000;
  static constexpr size_t kLogHead = 200;
  static constexpr size_t kLogTail = 1500;

 private:
  NewTask makeTask(std::string_view kind, std::string_view jobID, std::string_view jobName);
  void registerLocked(const TaskRef& t);
  bool anyRunningLocked() const;

  const Clock& clock_;
  mutable std::mutex mu_;              // guards the tables and every task's fields
  std::condition_variable taskEnded_;  // signalled when a task finishes
  std::map<std::string, TaskRef, std::less<>> tasks_;
  std::map<std::string, std::string, std::less<>> active_;  // key -> task id
};

}  // namespace vw::engine

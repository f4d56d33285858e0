/*
 * Builds the manager's parts, stops them in order, hands out the slots and turns an exception that
 * escaped a task into a recorded error run. runGuarded catches the exception and passes it to
 * recoverTask, which logs it, appends the history record and then finishes the task.
 */
#include "engine/manager.h"

#include "base/text.h"
#include "engine/history.h"
#include "platform/diagnostics.h"

namespace vw::engine {

std::string failureValue(std::exception_ptr failure) {
  if (!failure) return "unknown failure";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    // Must be asked inside the handler, while the exception is still the current one; a thrown
    // int, for example, has no what() to show.
    const std::string type = platform::CurrentExceptionType();
    return type.empty() ? "unknown failure" : "exception of type " + type;
  }
}

Manager::Manager(std::shared_ptr<Store> store, Clock& clock)
    : store_(std::move(store)),
      clock_(clock),
      tasks_(clock_),
      sem_([&] {
        // Reads the member, as the parameter has already been moved from. A setting below 2, such
        // as 0, gives one slot.
        int n = store_ ? store_->Get().MaxParallel : 1;
        return n >= 2 ? n : 1;
      }()),
      heavy_(1),
      scheduler_(*store_, clock_, tasks_, states_, [this](const std::string& jobID, const std::string& trigger) {
        (void)StartBackup(jobID, trigger);
      }) {}

Manager::~Manager() {
  Stop(std::chrono::milliseconds(0));
  taskRoutines_.Wait();
  routines_.Wait();
}

void Manager::Stop(std::chrono::milliseconds limit) {
  scheduler_.Stop();
  stopping_.Cancel();
  (void)tasks_.StopAll(limit);
}

std::shared_ptr<Manager> NewManager(std::shared_ptr<Store> store, Clock& clock) {
  return std::make_shared<Manager>(std::move(store), clock);
}

void Manager::recoverTask(const TaskRef& task, std::exception_ptr failure) {
  if (!task) return;
  const std::string msg = "Internal error: " + failureValue(failure);
  tasks_.logTo(task, "error", msg);
  for (const auto& line : platform::StackLines()) {
    std::string l = TrimSpace(line);
    if (!l.empty()) tasks_.logTo(task, "error", l);
  }

  // Taken after the logging above, so the copied log that goes into the run log includes the error
  // and its stack lines.
  const engine::Task now = tasks_.Snapshot(task);
  // A task that has already finished gets the log lines but no second result.
  if (!now.Running) return;
  RunRecord rec;
  rec.ID = now.ID;
  rec.JobID = now.JobID;
  rec.JobName = now.JobName;
  rec.Kind = now.Kind;
  rec.Started = now.Started;
  rec.Trigger = "manual";
  rec.Finished = clock_.Now();
  rec.Status = kStatusError;
  rec.Message = msg;
  rec.DestFree = -1;
  // The history lock is never taken under the task table's lock.
  appendHistory(rec, now.Log);
  tasks_.finishTask(task, kStatusError, msg);
}

void Manager::runGuarded(const TaskRef& task, const std::function<void()>& body) {
  try {
    body();
  } catch (...) {
    recoverTask(task, std::current_exception());
  }
}

// ---- Slots ------------------------------------------------------------------

Result<ReleaseStep> Manager::acquireSlot(const Context& ctx, const std::string& desc) {
  return sem_.Acquire(ctx, desc);
}

Result<ReleaseStep> Manager::acquireHeavy(const Context& ctx, const std::string& desc,
                                          const LogStep& log) {
  std::string holder;
  // Trying first yields the holder's name for the log line. If the slot frees up before the
  // Acquire below, that call simply takes it.
  if (auto r = heavy_.TryAcquire(desc, &holder)) return *r;
  if (log) {
    log("info", "Waiting \xE2\x80\x93 another disk task is running (" + holder +
                    "). This starts by itself when it is finished.");
  }
  return heavy_.Acquire(ctx, desc);
}

}  // namespace vw::engine

// The scheduler: the service's one routine that starts backups by their
// schedules, on a thread of its own.
//
// Start runs one round at once and then one every kSchedulerTick until
// Stop. A round takes a copy of the settings and the time, and starts, in
// settings order, every job that has no active task and is due by its
// schedule (Due, schedule.h, with the settings' catch-up flag): with the
// trigger "retry" when the job's state already counts attempts for the
// schedule's latest slot, else "schedule". A start that is refused (the job
// was started meanwhile, or deleted) is passed over; the next round looks
// again.
//
// A round reads the active table and the job's state without holding
// either lock over the start: the start itself checks the active table
// again under the task table's lock, so a start by hand in between is
// refused there, never doubled.
//
// Stop ends the thread and waits for it, the round under way included, so
// once it returns the scheduler starts nothing more. The task table, the
// job states and the start function must outlive the Scheduler.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "engine/config.h"
#include "engine/jobstates.h"
#include "engine/task_table.h"

namespace vw::engine {

inline constexpr std::chrono::seconds kSchedulerTick{30};

class Scheduler {
 public:
  // Starts a backup of the job with the trigger; a refusal is the caller's
  // to ignore.
  using StartFn = std::function<void(const std::string& jobID, const std::string& trigger)>;

  Scheduler(const Store& store, const Clock& clock, const TaskTable& tasks, const JobStates& states,
            StartFn start);
  // Stops.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Starts the thread; does nothing while it runs or after Stop.
  void Start(std::chrono::milliseconds interval = kSchedulerTick);
  // Ends the thread and waits for it; later calls return at once.
  void Stop();
  // One round, on the caller's thread.
  void Tick();

 private:
  const Store& store_;
  const Clock& clock_;
  const TaskTable& tasks_;
  const JobStates& states_;
  const StartFn start_;

  std::mutex mu_;  // guards thread_ and stopped_ (Start and Stop)
  Context stop_;
  std::thread thread_;
  bool stopped_ = false;
};

}  // namespace vw::engine

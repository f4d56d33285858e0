/*
 * Runs the rounds on a background thread, with Due choosing the jobs and the start function
 * supplied by the owner doing the starting.
 */
#include "engine/scheduler.h"

#include "engine/schedule.h"

namespace vw::engine {

Scheduler::Scheduler(const Store& store, const Clock& clock, const TaskTable& tasks, const JobStates& states,
                     StartFn start)
    : store_(store), clock_(clock), tasks_(tasks), states_(states), start_(std::move(start)) {}

Scheduler::~Scheduler() { Stop(); }

void Scheduler::Start(std::chrono::milliseconds interval) {
  std::lock_guard<std::mutex> lk(mu_);
  if (stopped_ || thread_.joinable()) return;
  thread_ = std::thread([this, interval, stop = stop_] {
    do {
      Tick();
    } while (!stop.WaitFor(interval));
  });
}

void Scheduler::Stop() {
  std::thread t;
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopped_ = true;
    // Taking the thread out under the lock leaves exactly one caller to join it, and the join
    // itself runs without holding mu_.
    t = std::move(thread_);
  }
  stop_.Cancel();
  if (t.joinable()) t.join();
}

void Scheduler::Tick() {
  const Settings settings = store_.Get();
  const Time now = clock_.Now();
  for (const Job& job : settings.Jobs) {
    if (tasks_.HasActive(job.ID)) continue;
    const JobState st = states_.State(job.ID);
    if (!Due(job, st, now, settings.CatchUp)) continue;
    // Uses the same now as Due, so both judge the same slot even if the clock passes a new one
    // during the round.
    const auto slot = job.Sched.LastSlot(now);
    const bool retry = slot && st.SlotFor.Equal(*slot) && st.Attempts > 0;
    start_(job.ID, retry ? "retry" : "schedule");
  }
}

}  // namespace vw::engine

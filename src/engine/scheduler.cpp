#include "engine/scheduler.h"

#include "engine/manager.h"

namespace vw::engine {

void Manager::Scheduler(const Context& stop) {
  do {
    tick();
  } while (!stop.WaitFor(kSchedulerTick));
}

void Manager::tick() {
  const Settings settings = store_->Get();
  const Time now = clock_.Now();
  for (const Job& job : settings.Jobs) {
    bool active = false;
    JobState st;
    withLock([&] {
      active = hasActiveLocked(job.ID);
      st = stateLocked(job.ID);
    });
    if (active || !Due(job, st, now, settings.CatchUp)) continue;
    const auto slot = job.Sched.LastSlot(now);
    const bool retry = slot && st.SlotFor.Equal(*slot) && st.Attempts > 0;
    (void)StartBackup(job.ID, retry ? "retry" : "schedule");
  }
}

}  // namespace vw::engine

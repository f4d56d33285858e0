// The scheduler: Scheduler and tick of the Manager (declared in manager.h;
// scheduler.cpp).
//
// Scheduler runs one round at once and then one every kSchedulerTick until
// its stop context ends. A round takes a copy of the settings and the time,
// and starts, in settings order, every job that has no active task and is
// due by its schedule (Due, schedule.h, with the settings' catch-up flag):
// with the trigger "retry" when the job's state already counts attempts
// for the schedule's latest slot, else "schedule". A start that is refused
// (the job was started meanwhile, or deleted) is passed over; the next
// round looks again.
//
// The manager's lock is held only to read a job's state and whether it has
// an active task; StartBackup takes it again for the start itself, so a
// start by hand between the two is refused there, never doubled.
#pragma once

#include <chrono>

namespace vw::engine {

inline constexpr std::chrono::seconds kSchedulerTick{30};

}  // namespace vw::engine

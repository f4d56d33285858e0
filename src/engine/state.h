// The per-job scheduling state: the value side of "states.json", kept by the
// job manager and read by the due rule (schedule.h).
//
// Times that were never set are the zero Time ("never"). Slots are compared
// as instants (Time::Equal), never by their offset.
#pragma once

#include <memory>

#include "base/timeval.h"

namespace vw::engine {

// The run history's record; defined with the run history.
struct RunRecord;

struct JobState {
  // "last_run": the job's last finished run; omitted when none. Shared and
  // never changed in place: a new run replaces the pointer.
  std::shared_ptr<const RunRecord> LastRun;
  // "last_saved": the job's last run that saved a restore point (or, for
  // a mirror, ended ok or warn); omitted when none. What the job protects
  // is told from it, since a stopped or failed run protects nothing new.
  std::shared_ptr<const RunRecord> LastSaved;
  Time LastGood;   // "last_good": start of the last run that ended ok or warn
  Time LastTried;  // "last_tried": last scheduled start / start of the last finished run
  Time SlotFor;    // "slot_for": the slot Attempts counts for
  int Attempts = 0;  // "attempts"
  Time MissedFor;  // "missed_for": slot whose missed run was last recorded
};

}  // namespace vw::engine

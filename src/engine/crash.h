// Crash capture and running markers.
//
// Every running task keeps a marker file in the data folder's "running"
// folder: line 1 its head record, then one JSON line per log line. The
// marker goes when the task finishes. A process that dies in between leaves
// the marker behind, and the next start turns it into a failed "interrupted"
// run record. The process's fatal-error output (a fatal signal or an
// uncaught C++ exception) is written to "crash.log" in the data folder;
// nothing else ever writes there, so a non-empty crash log always means a
// crash. The next start turns it into a readable reason, keeps it as
// "crash-YYYYMMDD-HHMMSS.log" and starts a fresh, empty one.
//
// Contract:
//  - Every file failure of the marker operations is ignored: a marker that
//    cannot be written only means that an interruption of that task would
//    not be recorded.
//  - One process-wide lock serialises runningStart, runningLog and
//    runningEnd. The task table's lock may be held while it is taken,
//    never the reverse.
//  - Only task ids of the system's form (ValidRunID) name marker files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/timeval.h"
#include "engine/task.h"

namespace vw::engine {

// The "running" folder in the data folder.
std::string runningDir();

// Writes the task's marker with its head record (task id, job id, job name,
// kind, start time), replacing any older file of that name.
void runningStart(const Task& task);
// Appends one log line to the task's marker when the marker exists.
void runningLog(const Task& task, const Time& t, std::string_view level, std::string_view msg);
// Deletes the task's marker.
void runningEnd(const Task& task);

// The start-up step: turns leftover markers and a non-empty crash log into
// history records (a backup that had saved its restore point is recorded
// with it, and that run becomes its job's last good run in the state file,
// which no manager holds yet), moves the crash log aside, then creates "crash.log"
// anew and installs the fatal-signal and terminate handlers that write to
// it. Runs once, before any task exists; takes no lock.
void startCrashCapture();

// The reason line of crash output: the first line that begins with
// "panic:" or "fatal error:", trimmed; cut to 160 bytes (never inside a
// UTF-8 character) followed by "…" when longer; empty when there is none.
std::string crashReason(const std::vector<std::string>& lines);

// Removes the handlers and closes the crash log (tests, and a process that
// wants its default crash behaviour back).
void stopCrashCapture();

}  // namespace vw::engine

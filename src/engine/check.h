// The check task: StartVerify, openJobRepo and the check routine of the
// Manager (declared in manager.h; check.cpp).
//
// A check is a task of kind "verify" for one job, started from the
// console's job menu. A quick check confirms that every block the restore
// points need is present; a full check also reads and verifies all stored
// data. Versioned jobs are checked through the repository's Verify; image
// jobs are handed to the image check (handoff.h), which records and
// finishes the task itself; mirror jobs cannot be checked.
//
// The routine:
//   record (kind "verify", trigger "manual") -> shares and destination
//   (an unreachable destination is "error" here, never "missed") -> open
//   the repository (stored password) -> take its lock for "check", renewed
//   like a backup's lock (Manager::lockRefreshInterval, 300 seconds) ->
//   Verify of every point -> result line -> history record with the task's
//   log -> lock released -> task finished with the VerifyResult -> shares
//   disconnected.
// Every failure, also one before the check proper starts (no destination,
// no repository yet, wrong password, lock busy), ends "error" with a
// history record. A lock found taken over by someone else while the check
// runs stops the check with an error: what it would report from then on
// could be blocks the other holder pruned. Checks are never reported by
// e-mail.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "repo/repo.h"

namespace vw::engine {

// How deep a check goes: a quick one confirms that every block is present,
// a full one also reads and verifies it. The console's requests say "full".
enum class CheckDepth { Quick, Full };

// What openJobRepo hands back: the opened repository, the job's backup
// folder, and the step that closes the share connections it made (call it
// once, when the work is done).
struct JobRepo {
  std::shared_ptr<repo::Repo> Repo;
  std::string Dir;
  std::function<void()> Disconnect;
};

// Refusals and results of the check.
inline constexpr const char* kMsgCheckMirror = "checking is available for versioned backups";
inline constexpr const char* kMsgJobNotFound = "backup job not found";
inline constexpr const char* kMsgCheckStopped = "Check was stopped.";
inline constexpr const char* kMsgCheckLockLost =
    "The check was stopped because another backup took over the lock of this backup.";
inline constexpr const char* kMsgImageCheckNotAvailable =
    "Checking disk images is not available in this version.";
inline constexpr const char* kLineFullCheck = "Full check: reading all backup data";
inline constexpr const char* kLineQuickCheck = "Quick check: all data blocks present";
inline constexpr const char* kLineBadBlocksNoted =
    "The next backup reads the affected files again and stores their blocks anew.";

}  // namespace vw::engine

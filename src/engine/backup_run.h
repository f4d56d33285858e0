// The backup run: StartBackup, runBackup, doBackup and completeRun of the
// Manager (declared in manager.h; backup_run.cpp).
//
// A started backup is a task of the manager whose routine waits for one of
// the parallel slots and then runs the pipeline, in this order:
//   command before the backup (2 hours; with the job's abort option a
//   failure ends the run before anything else, the command after the
//   backup included) -> network shares -> destination (also on a drive whose
//   letter changed; not found ends "missed") -> backup folder -> image jobs
//   handed off -> SQL Server dumps -> open-file snapshots -> mirror store, or
//   the versioned repository: password, open or create, lock (renewed every
//   300 seconds), Backup, ForgetCache, retention and prune, quick check of
//   the new point, size, free space -> result text.
// Clean-ups run when the pipeline returns, however it returns, in reverse
// order: stop renewing the lock, release it, delete snapshots, remove the
// SQL Server dumps, disconnect shares, and last the command after the
// backup, under a context of its own (a cancelled run still runs it).
//
// Warnings: every line of a level other than "info" that the stores or the
// run's own checks log counts; share-connection warnings, the "drive found
// under another letter" line and the lines of the command after the backup
// do not.
//
// A repository lock found taken over by someone else while the run works
// (it can only happen after the run stalled past the lock's 2-hour stale
// age) stops the run with an error before it saves a point or removes old
// ones: a point saved then could name blobs that the other holder pruned.
//
// No lock of the manager's parts is held while a run works; the task table's
// and the job states' locks are taken only for short table updates. Command output is logged valid UTF-8, cut
// to 2000 bytes without splitting a character.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vw::engine {

// Patterns put in front of the job's own excludes in every file backup.
const std::vector<std::string>& defaultExcludes();

// Limit of the commands before and after the backup.
inline constexpr std::chrono::hours kCommandLimit{2};
// Bytes of a command's output that are logged.
inline constexpr size_t kCommandOutputMax = 2000;
// A destination with less free space than this is reported.
inline constexpr int64_t kLowSpaceBytes = int64_t{2} << 30;

// "Output: " line text of a command: invalid UTF-8 replaced, cut to its
// first kCommandOutputMax bytes (never inside a character) followed by "…"
// when longer.
std::string commandOutput(std::string_view out);

// Run results the system fixes.
inline constexpr const char* kMsgNotStarted = "Stopped before it started.";
inline constexpr const char* kMsgPreAbort = "The command before backup failed, so the backup was not run.";
inline constexpr const char* kMsgPasswordMissing =
    "The backup password is missing. Edit the job and enter it again.";
inline constexpr const char* kMsgMirrorStopped = "Backup was stopped.";
inline constexpr const char* kMsgStopped = "Backup was stopped. The previous restore points are safe.";
inline constexpr const char* kMsgLockLost =
    "The backup was stopped because another backup took over its lock. No restore point was saved.";
inline constexpr const char* kMsgLockLostAfterSave =
    "Another backup took over this backup's lock, so old restore points were not removed.";

}  // namespace vw::engine

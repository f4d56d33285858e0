// The repository lock file "lock": one line of JSON naming its holder
//   {"computer":"PC1","pid":4242,"since":"2024-03-05T14:30:00+01:00","what":"backup",
//    "process_start":"..."}
// It keeps two runs, also of two computers sharing a network destination,
// out of one repository. It is created exclusively; a lock file whose
// modification time is more than 2 hours old is stale and taken over, so a
// holder that works longer refreshes it (the backup run every 300 seconds).
// A lock left by a process of this computer that has ended (a power cut, a
// crash of the service) is stale at once: no process runs with its id, or
// the one that does started at another moment than "process_start" says
// (platform::ProbeProcess). Holders of other computers keep the 2-hour rule.
//
// A stale lock is taken over by moving it aside under a unique name and
// checking that what was moved is the very file judged stale (same content,
// same modification time); otherwise it is put back and the taker answers
// busy. Of two takers racing for one stale lock, only one can win.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/error.h"

namespace vw::repo {

class Repo;

// The holder recorded in the lock file.
struct LockInfo {
  std::string Computer;
  int64_t Pid = 0;
  std::string Since;  // RFC 3339, as written
  std::string What;   // "backup", "check"
  // platform::ProbeProcess's start of the holder; empty when unknown.
  std::string ProcessStart;
};

// A held lock. Destroying it releases it.
class RepoLock {
 public:
  ~RepoLock();
  RepoLock(const RepoLock&) = delete;
  RepoLock& operator=(const RepoLock&) = delete;

  // Removes the lock file, unless it names another holder by now (the
  // lock was judged stale and taken over); failures are ignored. Idempotent.
  void Release();

  // Renews the lock (its modification time becomes now) while the file
  // still names this holder (computer, process and start time): true.
  // False, without touching the file, when it is gone or names another
  // holder: the lock was taken over and the caller must stop before it
  // changes the repository. An error when the file cannot be read or its
  // time not set.
  Result<bool> Refresh();

  const LockInfo& Info() const { return info_; }
  const std::string& Path() const { return path_; }

 private:
  friend class Repo;
  RepoLock(std::string path, LockInfo info, const Clock& clock, bool wroteLine)
      : path_(std::move(path)), info_(std::move(info)), clock_(clock), wroteLine_(wroteLine) {}

  std::string path_;
  LockInfo info_;
  const Clock& clock_;
  bool wroteLine_;
  bool released_ = false;
};

// Age beyond which a lock file is stale.
inline constexpr int64_t kLockStaleSeconds = 7200;

}  // namespace vw::repo

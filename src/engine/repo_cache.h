// Opened repositories kept for reuse (cachedOpen).
//
// Opening an encrypted repository derives its keys from the password, which
// is slow on purpose, and the console asks for points, folders and versions
// of one backup many times in a row. So an opened Repo is kept, keyed by its
// folder in lower case and the password, and handed to every caller that
// asks for the same pair, until it has not been asked for during 15 minutes
// (900 seconds; an entry idle exactly that long is still used). The same
// folder opened with two passwords gives two entries. Entries live in memory
// only; nothing is closed when one goes (an open Repo holds no file handles).
//
// A Repo from the cache is shared by all callers and only read: the cache
// sets the Repo's clock to its own before sharing it.
//
// Lock: mu_ guards the table and is held only for the table work, never
// while a repository is opened. Two callers that miss at once both open the
// folder; the later one's entry stays. Expired entries are dropped at the
// next Open of any caller.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/timeval.h"
#include "repo/repo.h"

namespace vw::engine {

// A repository shared read-only by the console's requests and restore tasks.
using RepoRef = std::shared_ptr<const repo::Repo>;

class RepoCache {
 public:
  // Idle time after which an entry is dropped.
  static constexpr std::chrono::seconds kIdle{900};

  explicit RepoCache(const Clock& clock) : clock_(clock) {}
  RepoCache(const RepoCache&) = delete;
  RepoCache& operator=(const RepoCache&) = delete;

  // The repository in folder, opened with password (Repo::Open) on a miss.
  // Open's errors (not a repository, password needed or wrong, damaged,
  // newer version) come back unchanged and nothing is cached.
  Result<RepoRef> Open(const std::string& folder, const std::string& password);

  // Entries held now (expired ones included until the next Open).
  size_t Size() const;

 private:
  struct openedRepo {
    RepoRef repo;
    Time lastUse;
  };
  void dropExpiredLocked(const Time& now);

  const Clock& clock_;
  mutable std::mutex mu_;  // guards entries_
  std::map<std::string, openedRepo> entries_;
};

}  // namespace vw::engine

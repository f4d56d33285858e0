/*
 * Serves open repositories from a table and opens one on a miss, in two separate locked sections
 * with the slow opening between them.
 */
#include "engine/repo_cache.h"

#include "repo/browse.h"

namespace vw::engine {

namespace {

// The zero byte keeps pairs apart: without it folder "d:\a" with password "bc" and folder "d:\ab"
// with password "c" would share a key.
std::string cacheKey(const std::string& folder, const std::string& password) {
  std::string key = repo::lowerText(folder);
  key.push_back('\0');
  key += password;
  return key;
}

}  // namespace

void RepoCache::dropExpiredLocked(const Time& now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (now.Sub(it->second.lastUse) > kIdle) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

Result<RepoRef> RepoCache::Open(const std::string& folder, const std::string& password) {
  const std::string key = cacheKey(folder, password);
  {
    std::lock_guard<std::mutex> lk(mu_);
    const Time now = clock_.Now();
    dropExpiredLocked(now);
    if (auto it = entries_.find(key); it != entries_.end()) {
      it->second.lastUse = now;
      return it->second.repo;
    }
  }

  // Key derivation happens here, outside the lock.
  auto r = repo::Repo::Open(folder, password);
  if (!r) return Fail(r.error());
  (*r)->SetClock(clock_);
  RepoRef ref(std::move(*r));

  std::lock_guard<std::mutex> lk(mu_);
  // The time is read again, so a slow opening doesn't count as idle time.
  entries_[key] = openedRepo{ref, clock_.Now()};
  return ref;
}

size_t RepoCache::Size() const {
  std::lock_guard<std::mutex> lk(mu_);
  return entries_.size();
}

}  // namespace vw::engine

/*
 * Holds the program's replaceable parts in one process-wide registry: setters swap an
 * implementation in and getters hand out a copy, both under the registry's mutex. Callers use
 * their copy after the lock is released, so the work itself runs outside the mutex. The image and
 * SQL parts come back empty until set, while snapshots fall back to an implementation that refuses
 * every drive.
 */
#include "engine/handoff.h"

#include <mutex>

#include "platform/snapshot.h"

namespace vw::engine {

namespace {

// Until shadow copies are registered every drive is read live.
class NoSnapshots final : public Snapshots {
 public:
  bool VolumeOK(const std::string&) override { return false; }
  Result<Snapshot> Create(const Context&, const std::string&) override {
    return Fail("open-file snapshots are not available");
  }
  void Delete(const Snapshot&) override {}
};

class PlatformSnapshots final : public Snapshots {
 public:
  bool VolumeOK(const std::string& volume) override { return platform::snapVolumeOK(volume); }
  Result<Snapshot> Create(const Context& ctx, const std::string& volume) override {
    return platform::createSnapshot(ctx, volume);
  }
  void Delete(const Snapshot& s) override { platform::deleteSnapshot(&s); }
};

struct Registry {
  std::mutex mu;  // guards everything below
  std::shared_ptr<ImageJobs> image;
  SQLBackupFunc sql;
  SQLListFunc sqlList;
  std::shared_ptr<Snapshots> snaps;
};

// Built on first use, so a setter works even while other files' static objects are still being
// constructed.
Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

// A replaced implementation loses only the registry's reference; a run still holding a copy keeps
// it alive.
void SetImageJobs(std::shared_ptr<ImageJobs> impl) {
  auto& r = registry();
  std::lock_guard<std::mutex> lk(r.mu);
  r.image = std::move(impl);
}

std::shared_ptr<ImageJobs> imageJobs() {
  auto& r = registry();
  std::lock_guard<std::mutex> lk(r.mu);
  return r.image;
}

void SetSQLBackup(SQLBackupFunc fn) {
  auto& r = registry();
  std::lock_guard<std::mutex> lk(r.mu);
  r.sql = std::move(fn);
}

SQLBackupFunc sqlBackupFunc() {
  auto& r = registry();
  std::lock_guard<std::mutex> lk(r.mu);
  return r.sql;
}

void SetSQLList(SQLListFunc fn) {
  auto& r = registry();
  std::lock_guard<std::mutex> lk(r.mu);
  r.sqlList = std::move(fn);
}

SQLListFunc sqlListFunc() {
  auto& r = registry();
  std::lock_guard<std::mutex> lk(r.mu);
  return r.sqlList;
}

std::shared_ptr<Snapshots> platformSnapshots() { return std::make_shared<PlatformSnapshots>(); }

void SetSnapshots(std::shared_ptr<Snapshots> impl) {
  auto& r = registry();
  std::lock_guard<std::mutex> lk(r.mu);
  r.snaps = std::move(impl);
}

std::shared_ptr<Snapshots> snapshots() {
  auto& r = registry();
  std::lock_guard<std::mutex> lk(r.mu);
  // Stored on first need so that later calls share it; after SetSnapshots(nullptr) the next call
  // fills the slot again.
  if (!r.snaps) r.snaps = std::make_shared<NoSnapshots>();
  return r.snaps;
}

}  // namespace vw::engine

/*
 * Hands a copy of the progress record to the callback once per interval on its own thread, until
 * Stop sets a flag under tickMu_, wakes the wait and joins.
 */
#include "repo/backup_progress.h"

namespace vw::repo {

void BackupProgress::Start() {
  if (!fn_ || ticker_.joinable()) return;
  ticker_ = std::thread([this] { tick(); });
}

void BackupProgress::Stop() {
  {
    std::lock_guard<std::mutex> lk(tickMu_);
    stop_ = true;
  }
  tickCv_.notify_all();
  if (ticker_.joinable()) ticker_.join();
}

void BackupProgress::Report() {
  if (!fn_) return;
  const Progress copy = Snapshot();
  fn_(copy);
}

void BackupProgress::tick() {
  std::unique_lock<std::mutex> lk(tickMu_);
  for (;;) {
    if (tickCv_.wait_for(lk, interval_, [this] { return stop_; })) return;
    // Unlocked while the callback runs, so Stop can set stop_ meanwhile.
    lk.unlock();
    Report();
    lk.lock();
  }
}

}  // namespace vw::repo

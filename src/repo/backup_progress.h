// The progress record of one backup run and its ticker.
//
// Every change of the record is made under its lock; a report copies the
// record under the lock and calls the caller's callback with the copy
// outside it. The ticker thread reports every interval from Start until Stop
// (or destruction), so workers never call the callback themselves.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "repo/types.h"

namespace vw::repo {

class BackupProgress {
 public:
  using Func = std::function<void(const Progress&)>;
  BackupProgress(Func fn, std::chrono::milliseconds interval)
      : fn_(std::move(fn)), interval_(interval) {}
  ~BackupProgress() { Stop(); }
  BackupProgress(const BackupProgress&) = delete;
  BackupProgress& operator=(const BackupProgress&) = delete;

  // Starts the ticker (the first report comes one interval later).
  void Start();
  // Stops the ticker and waits for it; idempotent.
  void Stop();
  // Reports the record now, from the calling thread.
  void Report();

  // Changes the record under its lock: fn(Progress&).
  template <typename F>
  void Update(F&& fn) {
    std::lock_guard<std::mutex> lk(mu_);
    fn(rec_);
  }
  Progress Snapshot() const {
    std::lock_guard<std::mutex> lk(mu_);
    return rec_;
  }

 private:
  void tick();

  Func fn_;
  std::chrono::milliseconds interval_;
  mutable std::mutex mu_;  // guards rec_
  Progress rec_;

  std::mutex tickMu_;  // guards stop_
  std::condition_variable tickCv_;
  bool stop_ = false;
  std::thread ticker_;
};

}  // namespace vw::repo

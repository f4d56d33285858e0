// Progress reports of a worker loop, at most one per interval.
//
// The loops of a restore, a check and a mirror run change their progress
// record far more often than anyone can look at it. The loop asks Due()
// when it has changed the record, and hands it to Report() when due (or
// when it must go now: a new phase, the end). The interval is a steady-clock
// one, apart from any injected wall clock: it only spaces the reports.
//
// Not safe for concurrent use: one thread (the loop's) reports.
#pragma once

#include <chrono>
#include <functional>

#include "repo/types.h"

namespace vw::repo {

class ProgressThrottle {
 public:
  using Func = std::function<void(const Progress&)>;

  // fn may be empty (nobody listens); it must outlive the throttle.
  ProgressThrottle(const Func& fn, std::chrono::milliseconds every) : fn_(fn), every_(every) {}

  // Whether more than the interval has passed since the last report.
  bool Due() const { return std::chrono::steady_clock::now() - last_ > every_; }

  // Hands p to the callback now and starts the next interval.
  void Report(const Progress& p) {
    last_ = std::chrono::steady_clock::now();
    if (fn_) fn_(p);
  }

  // Report(p) when due or forced.
  void Offer(const Progress& p, bool force = false) {
    if (force || Due()) Report(p);
  }

 private:
  const Func& fn_;
  const std::chrono::milliseconds every_;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace vw::repo

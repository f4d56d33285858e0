// The injectable clock. Production code asks a Clock for the time so that
// schedules, throttles, expiries and names are tested at fixed times.
#pragma once

#include <mutex>

#include "base/timeval.h"

namespace vw {

class Clock {
 public:
  virtual ~Clock() = default;
  // The current time in local time.
  virtual Time Now() const = 0;
};

class SystemClock final : public Clock {
 public:
  Time Now() const override { return Time::NowLocal(); }
};

// The process-wide system clock.
Clock& systemClock();

// A clock that stands still until told to move; safe for concurrent use.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time t) : now_(t) {}
  Time Now() const override {
    std::lock_guard<std::mutex> lk(mu_);
    return now_;
  }
  void Set(Time t) {
    std::lock_guard<std::mutex> lk(mu_);
    now_ = t;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard<std::mutex> lk(mu_);
    now_ = now_.Add(d);
  }

 private:
  mutable std::mutex mu_;  // guards now_
  Time now_;
};

}  // namespace vw

#include "engine/routines.h"

#include <thread>

namespace vw::engine {

void Routines::Go(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    ++running_;
  }
  std::thread([this, fn = std::move(fn)]() mutable {
    try {
      fn();
    } catch (...) {
    }
    // What the routine captured goes before it counts as ended, so nothing
    // of it is touched once a waiter has returned.
    fn = nullptr;
    std::lock_guard<std::mutex> lk(mu_);
    if (--running_ == 0) ended_.notify_all();
  }).detach();
}

void Routines::Wait() {
  std::unique_lock<std::mutex> lk(mu_);
  ended_.wait(lk, [this] { return running_ == 0; });
}

int Routines::Running() const {
  std::lock_guard<std::mutex> lk(mu_);
  return running_;
}

}  // namespace vw::engine

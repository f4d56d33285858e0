#include "engine/slots.h"

#include <algorithm>
#include <atomic>

namespace vw::engine {

Slots::Slots(int capacity) : capacity_(capacity < 1 ? 1 : capacity), st_(std::make_shared<State>()) {}

ReleaseStep Slots::takeLocked(const std::string& desc) {
  uint64_t ticket = st_->nextTicket++;
  st_->holders.emplace_back(ticket, desc);
  auto released = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<State> weak = st_;
  return [weak, ticket, released] {
    if (released->exchange(true)) return;
    auto st = weak.lock();
    if (!st) return;
    {
      std::lock_guard<std::mutex> lk(st->mu);
      auto& h = st->holders;
      h.erase(std::remove_if(h.begin(), h.end(), [&](auto& p) { return p.first == ticket; }), h.end());
    }
    st->cv.notify_all();
  };
}

std::optional<ReleaseStep> Slots::TryAcquire(const std::string& desc, std::string* holder) {
  std::lock_guard<std::mutex> lk(st_->mu);
  if (static_cast<int>(st_->holders.size()) < capacity_) return takeLocked(desc);
  if (holder) *holder = st_->holders.empty() ? "" : st_->holders.front().second;
  return std::nullopt;
}

Result<ReleaseStep> Slots::Acquire(const Context& ctx, const std::string& desc) {
  // A cancel wakes the waiters; the callback keeps the state alive because
  // it may still run after it was removed.
  std::shared_ptr<State> st = st_;
  uint64_t cb = ctx.OnCancel([st] {
    std::lock_guard<std::mutex> lk(st->mu);
    st->cv.notify_all();
  });
  std::unique_lock<std::mutex> lk(st->mu);
  for (;;) {
    // A task that was stopped does not start its work, even when a slot
    // came free at the same moment.
    if (auto err = ctx.Err()) {
      lk.unlock();
      ctx.RemoveCallback(cb);
      return Fail(*err);
    }
    if (static_cast<int>(st->holders.size()) < capacity_) {
      ReleaseStep r = takeLocked(desc);
      lk.unlock();
      ctx.RemoveCallback(cb);
      return r;
    }
    // A deadline fires no callback: wake for it on our own.
    if (auto dl = ctx.Deadline()) {
      st->cv.wait_until(lk, *dl);
    } else {
      st->cv.wait(lk);
    }
  }
}

std::vector<std::string> Slots::Holders() const {
  std::lock_guard<std::mutex> lk(st_->mu);
  std::vector<std::string> out;
  for (const auto& h : st_->holders) out.push_back(h.second);
  return out;
}

}  // namespace vw::engine

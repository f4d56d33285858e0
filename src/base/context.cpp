/*
 * Keeps each context's state in one mutex-guarded block shared by its handles. A child copies its
 * parent's deadline when made, while cancellation travels down through the parent's list of weak
 * pointers. Waiters sleep on the condition variable, which a cancel notifies; a passed deadline
 * sets no flag and is found by comparing with the clock.
 */
#include "base/context.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace vw {

const Error ErrCanceled = Error::Fixed("context canceled");
const Error ErrDeadlineExceeded = Error::Fixed("context deadline exceeded");

struct Context::State {
  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  bool cancelled = false;
  std::optional<Clock::time_point> deadline;
  std::vector<std::weak_ptr<State>> children;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t nextId = 1;

  // Takes the children and callbacks out under the lock and runs them after releasing it, since
  // the mutex is not recursive and a callback may call back into this context. The flag makes a
  // second call return early, so each callback runs at most once.
  void cancel() {
    std::vector<std::weak_ptr<State>> kids;
    std::map<uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard<std::mutex> lk(mu);
      if (cancelled) return;
      cancelled = true;
      kids.swap(children);
      cbs.swap(callbacks);
    }
    cv.notify_all();
    for (auto& w : kids) {
      if (auto k = w.lock()) k->cancel();
    }
    for (auto& [id, fn] : cbs) fn();
  }

  bool expiredLocked() const { return deadline && Clock::now() >= *deadline; }
};

Context::Context() : state_(std::make_shared<State>()) {}

Context Context::WithCancel() const {
  auto child = std::make_shared<State>();
  bool parentDone = false;
  {
    std::lock_guard<std::mutex> lk(state_->mu);
    child->deadline = state_->deadline;
    if (state_->cancelled) {
      parentDone = true;
    } else {
      // Drop dead children now and then so long-lived parents don't grow.
      auto& ch = state_->children;
      ch.erase(std::remove_if(ch.begin(), ch.end(), [](auto& w) { return w.expired(); }), ch.end());
      ch.push_back(child);
    }
  }
  // Runs outside the parent's lock; a child of a cancelled parent was not listed there, so it must
  // be cancelled here.
  if (parentDone) child->cancel();
  return Context(child);
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context c = WithCancel();
  std::lock_guard<std::mutex> lk(c.state_->mu);
  if (!c.state_->deadline || deadline < *c.state_->deadline) c.state_->deadline = deadline;
  return c;
}

void Context::Cancel() const { state_->cancel(); }

bool Context::Done() const {
  std::lock_guard<std::mutex> lk(state_->mu);
  return state_->cancelled || state_->expiredLocked();
}

std::optional<Error> Context::Err() const {
  std::lock_guard<std::mutex> lk(state_->mu);
  if (state_->cancelled) return ErrCanceled;
  if (state_->expiredLocked()) return ErrDeadlineExceeded;
  return std::nullopt;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard<std::mutex> lk(state_->mu);
  return state_->deadline;
}

void Context::Wait() const {
  std::unique_lock<std::mutex> lk(state_->mu);
  while (!state_->cancelled && !state_->expiredLocked()) {
    if (state_->deadline) {
      state_->cv.wait_until(lk, *state_->deadline);
    } else {
      state_->cv.wait(lk);
    }
  }
}

bool Context::WaitFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  std::unique_lock<std::mutex> lk(state_->mu);
  while (!state_->cancelled && !state_->expiredLocked()) {
    auto t = until;
    if (state_->deadline && *state_->deadline < t) t = *state_->deadline;
    // The loop condition is tested first, so a context that has ended by then gives true even when
    // the timeout has passed too.
    if (Clock::now() >= until) return false;
    state_->cv.wait_until(lk, t);
  }
  return true;
}

uint64_t Context::OnCancel(std::function<void()> fn) const {
  std::unique_lock<std::mutex> lk(state_->mu);
  if (state_->cancelled) {
    lk.unlock();
    fn();
    // Ids start at 1, so 0 never matches a stored callback.
    return 0;
  }
  uint64_t id = state_->nextId++;
  state_->callbacks.emplace(id, std::move(fn));
  return id;
}

void Context::RemoveCallback(uint64_t id) const {
  std::lock_guard<std::mutex> lk(state_->mu);
  // Finds nothing once a cancel has taken the callbacks out; fn may then still run after this
  // returns.
  state_->callbacks.erase(id);
}

}  // namespace vw

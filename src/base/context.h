// Cancellation signal of a task, with an optional deadline.
//
// A Context is a cheap handle on shared state. Child contexts end when their
// parent ends; cancelling a child leaves the parent running. Long operations
// check Done() between units of work and report the end through Err().
// Wait/WaitFor block until the context ends (or the timeout passes) and are
// the way background loops sleep so that a stop wakes them at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace vw {

// "context canceled" and "context deadline exceeded".
extern const Error ErrCanceled;
extern const Error ErrDeadlineExceeded;

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends unless cancelled.
  Context();
  static Context Background() { return Context(); }

  // A child that ends with this one or when cancelled itself.
  Context WithCancel() const;
  // A child that also ends at the deadline (the earlier of its parent's and
  // the given one).
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration d) const { return WithDeadline(Clock::now() + d); }

  // Ends this context and all its children. Safe to call more than once and
  // from any thread.
  void Cancel() const;

  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once done, nullopt while running.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until done.
  void Wait() const;
  // Blocks until done or until d passes; true when done.
  bool WaitFor(Clock::duration d) const;

  // Calls fn once when the context is cancelled (at once if it already is).
  // Deadlines are noticed by Done/Wait; a callback is not run by a timer.
  // Returns an id for RemoveCallback.
  uint64_t OnCancel(std::function<void()> fn) const;
  void RemoveCallback(uint64_t id) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace vw

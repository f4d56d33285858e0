// Counting slots with a cancellable wait: the parallel backup slots and the
// single disk-task slot.
//
// Each taken slot carries a description of its holder, so that a waiter can
// say whom it waits for. A wait ends when a slot comes free or the caller's
// context ends (then with the context's error); no lock of the caller may be
// held while waiting. Release steps are idempotent: calling one twice frees
// one slot.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vw::engine {

// Gives the slot back; safe to call more than once.
using ReleaseStep = std::function<void()>;

class Slots {
 public:
  explicit Slots(int capacity);
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;

  // Takes a slot without waiting. On failure returns nullopt and sets
  // *holder (when given) to the description of the oldest current holder,
  // read in the same step.
  std::optional<ReleaseStep> TryAcquire(const std::string& desc, std::string* holder = nullptr);
  // Waits for a slot or for ctx to end.
  Result<ReleaseStep> Acquire(const Context& ctx, const std::string& desc);

  int Capacity() const { return capacity_; }
  // Descriptions of the current holders, oldest first.
  std::vector<std::string> Holders() const;

 private:
  struct State {
    std::mutex mu;  // guards holders
    std::condition_variable cv;
    std::vector<std::pair<uint64_t, std::string>> holders;  // ticket, description
    uint64_t nextTicket = 1;
  };
  ReleaseStep takeLocked(const std::string& desc);

  const int capacity_;
  std::shared_ptr<State> st_;
};

}  // namespace vw::engine

// Routines of the job manager that outlive the call that started them: a
// backup run (StartBackup) and the report of a finished run.
//
// Each routine runs on a thread of its own. Wait blocks until every routine
// started so far has ended (also those they started themselves before
// ending), and the destructor waits the same way, so no routine can outlive
// the manager it works for. An exception that escapes a routine is dropped:
// routines catch their own failures and this is only the last guard.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

namespace vw::engine {

class Routines {
 public:
  Routines() = default;
  Routines(const Routines&) = delete;
  Routines& operator=(const Routines&) = delete;
  ~Routines() { Wait(); }

  void Go(std::function<void()> fn);
  void Wait();
  // Routines started and not yet ended.
  int Running() const;

 private:
  mutable std::mutex mu_;  // guards running_
  std::condition_variable ended_;
  int running_ = 0;
};

}  // namespace vw::engine

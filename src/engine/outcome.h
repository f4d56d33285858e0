// How a run ended, as the job engine records it: one run status ("ok",
// "warn", "error", "missed", "cancelled"; task.h) and one message line.
#pragma once

#include <string>

namespace vw::engine {

struct RunOutcome {
  std::string Status;
  std::string Message;
};

}  // namespace vw::engine

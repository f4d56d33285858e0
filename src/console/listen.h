// Opening the console's listening socket at start-up, with retries while
// its port is busy (an earlier instance still stopping, another program).
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "platform/net.h"

namespace vw::console {

// How often, and how far apart, the console tries to listen.
struct ListenRetry {
  int attempts = 30;
  std::chrono::milliseconds interval{1000};
};

// Waits for d; true when the wait was cut short by a stop.
using ListenWait = std::function<bool(std::chrono::milliseconds d)>;

// Tries up to retry.attempts times to listen on 127.0.0.1 and port(), read
// anew for each attempt, and waits retry.interval after each failed one but
// the last. A stop during a wait ends the attempts. The result is the first
// socket opened, or the last attempt's reason.
platform::Listening listenWithRetry(const std::function<std::string()>& port, const ListenRetry& retry,
                                    const ListenWait& wait);

}  // namespace vw::console

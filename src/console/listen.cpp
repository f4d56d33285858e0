/*
 * Repeats a loopback listen until a socket opens, the attempts run out or a wait is cut short,
 * then returns the last result.
 */
#include "console/listen.h"

namespace vw::console {

platform::Listening listenWithRetry(const std::function<std::string()>& port, const ListenRetry& retry,
                                    const ListenWait& wait) {
  platform::Listening ln;
  for (int attempt = 1; attempt <= retry.attempts; ++attempt) {
    ln = platform::ListenLoopback(port());
    if (ln.fd >= 0) break;
    if (attempt < retry.attempts && wait(retry.interval)) break;
  }
  return ln;
}

}  // namespace vw::console

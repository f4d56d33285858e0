/*
 * Creates the process's single system clock on the first call.
 */
#include "base/clock.h"

namespace vw {

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace vw

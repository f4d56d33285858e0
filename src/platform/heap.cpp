#include "platform/heap.h"

#include <cstdlib>  // defines __GLIBC__ on a GNU system
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vw::platform {

namespace {
// Four heaps: measured on a restore of 61,000 files with 30 workers, the
// peak fell from 178 to 114 MiB for 2 % more time; eight kept 130 MiB.
constexpr int kHeaps = 4;
}  // namespace

void LimitHeaps() {
#if defined(__GLIBC__)
  (void)mallopt(M_ARENA_MAX, kHeaps);
#endif
}

}  // namespace vw::platform

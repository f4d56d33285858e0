/*
 * Turns byte counts and durations into short text for users: each function picks a unit by size,
 * then gives one printf layout to a shared helper.
 */
#include "engine/format.h"

#include <cstdio>

namespace vw::engine {

namespace {

template <typename... Args>
std::string sprint(const char* layout, Args... args) {
  // Longer text would be cut at 63 characters; the layouts used here stay below that.
  char buf[64];
  std::snprintf(buf, sizeof buf, layout, args...);
  return buf;
}

}  // namespace

std::string humanBytes(int64_t bytes) {
  constexpr int64_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024, kTiB = kGiB * 1024;
  const double v = static_cast<double>(bytes);
  if (bytes < 0) return "unknown";
  if (bytes < kKiB) return sprint("%lld B", static_cast<long long>(bytes));
  // The unit is chosen before rounding, so 1048575 bytes still give "1024 KB".
  if (bytes < kMiB) return sprint("%.0f KB", v / kKiB);
  if (bytes < kGiB) return sprint("%.1f MB", v / kMiB);
  if (bytes < kTiB) return sprint("%.1f GB", v / kGiB);
  return sprint("%.2f TB", v / kTiB);
}

std::string fmtDur(std::chrono::nanoseconds d) {
  constexpr int64_t kSecond = 1'000'000'000;
  int64_t ns = d.count();
  // Whole seconds, halves away from zero.
  int64_t secs = ns / kSecond;
  int64_t rest = ns % kSecond;
  if (rest >= kSecond / 2) ++secs;
  if (rest <= -kSecond / 2) --secs;
  // The unit follows the rounded value: 59.5 s becomes 60 and prints "1m 00s". Negative durations
  // all end here, as "-5s".
  if (secs < 60) return sprint("%llds", static_cast<long long>(secs));
  const long long h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
  if (h > 0) return sprint("%lldh %02lldm", h, m);
  return sprint("%lldm %02llds", m, s);
}

}  // namespace vw::engine

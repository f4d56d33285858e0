// Byte sizes and durations as the program shows them to users: in run
// reports, run results, the console and the central console's reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vw::engine {

// 1024-based: "unknown" below 0, "%d B" below 1 KiB, "%.0f KB" below 1 MiB,
// "%.1f MB" below 1 GiB, "%.1f GB" below 1 TiB, else "%.2f TB". Halves
// round as printf rounds them (1536 bytes give "2 KB").
std::string humanBytes(int64_t bytes);

// The duration rounded to whole seconds (halves away from zero): below one
// minute "<s>s" ("45s", "0s"); else "<h>h <mm>m" with hours, or "<m>m <ss>s"
// without.
std::string fmtDur(std::chrono::nanoseconds d);

}  // namespace vw::engine

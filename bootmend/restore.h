// Applying a restore point to a disk: partitions it with diskpart by the
// plan, applies each drive's image with DISM, offers the drivers found on
// the recovery medium, prepares the restored Windows' registry for the new
// disk and makes the disk bootable. Progress is printed as numbered steps.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "bootmend/console.h"
#include "bootmend/find.h"
#include "bootmend/plan.h"

namespace vw::bootmend {

// How the restore waits (tests pass one that only records).
using Sleeper = std::function<void(std::chrono::milliseconds)>;
void RealSleep(std::chrono::milliseconds d);

// Where the restored system hive is loaded.
inline constexpr const char* kHiveMount = "HKLM\\VW_SYS";

// Erases and partitions the disk, then restores onto it. No error means the
// disk was restored and, when the image has a Windows drive, made bootable.
Status doRestore(Console& con, const Plan& plan, const Restorable& point, const Disk& disk, const Sleeper& sleep);

// Prints "\n  [n] text\n".
void step(Console& con, int n, const std::string& text);
// The first root\Vaultwick\drivers folder that holds an .inf file at any
// depth; "" when none does.
std::string findDrivers(const std::vector<std::string>& roots);
// The nine reg commands that prepare the restored Windows on drive letter
// w for the new disk.
std::vector<std::vector<std::string>> RegistryFix(const std::string& w);

}  // namespace vw::bootmend

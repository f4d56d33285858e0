// The target disk's new layout: which boot partitions the firmware needs,
// how large each restored drive becomes, which temporary letters the new
// partitions take, which image of each drive's file is applied, and the
// diskpart script that creates it all.
//
// Pure computation on one version of a chain record and three facts about
// this computer: the target disk's size, the firmware mode it started in,
// and the free drive letters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "image/chain.h"

namespace vw::bootmend {

// One physical disk of this computer.
struct Disk {
  int Number = 0;
  int64_t Size = 0;   // bytes
  std::string Model;  // vendor and product, trimmed
  std::string Bus;    // "SATA", "USB", ... ("" when unknown)
};

struct PlannedPart {
  std::string Kind;    // "esp", "msr", "sysres" or "vol"
  int64_t SizeMB = 0;  // MiB; 0 = the rest of the disk
  std::string Letter;  // temporary letter without colon; "" only for "msr"
  std::string FS;      // "fat32" or "ntfs" ("" for "msr")
  std::string Label;
  std::optional<image::ImageVolume> Vol;  // the drive this part receives; none for boot parts
  int64_t Index = 0;   // image number in that drive's image file
};

struct Plan {
  std::string Firmware;  // "UEFI" or "BIOS": how this computer started
  std::vector<PlannedPart> Parts;  // in the order they are created
  std::vector<std::string> Notes;  // shown before the confirmation

  // The diskpart script for the disk, lines ended by a line feed.
  std::string DiskpartScript(int diskNumber) const;
};

// The first letters a restore prefers for new partitions.
inline constexpr const char* kPartitionLetters = "STUVWRQPONMLKJIHG";

// Refuses a version that no plan should be made from: more than one Windows
// drive, a drive listed twice, or sizes below zero or too large to be real
// (which would overflow the sizing).
Status CheckVersion(const image::ImageVersion& version);

// The layout of a disk of diskSize bytes for this version. letters are the
// free letters in order of preference.
Result<Plan> MakePlan(int64_t diskSize, const std::string& firmware, const std::string& letters,
                      const image::ImageVersion& version);

// "%.1f TB" of bytes / 2^40 from 2^40 on, else "%.1f GB" of bytes / 2^30.
std::string gb(int64_t bytes);
// The label without double quotes and control characters, at most 32 bytes
// (never cut inside a character).
std::string cleanLabel(const std::string& label);

}  // namespace vw::bootmend

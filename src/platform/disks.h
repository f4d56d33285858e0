// Physical disks, the disks behind a drive, the drive letters in use,
// drives mapped to network shares, registry values, and the console's echo:
// the storage and console queries of the restore tool.
//
// On Linux the disks are the machine description's "disks" (machine.h):
//
//   "disks": [{"number": 0, "size": 500107862016, "vendor": "Samsung",
//              "product": "SSD 980", "model": "...", "bus": 17,
//              "style": "GPT",
//              "partitions": [{"number": 1, "type": "Basic", "size": ...,
//                              "letter": "C", "fs": "NTFS", "label": "..."}]}]
//
// "bus" is the storage bus type number Windows reports (7 USB, 11 SATA,
// 12 SD, 13 MMC, 17 NVMe...); "removable": true for a device that reports
// removable media (its new volumes are then removable drives). Without "vendor" and "product", "model" is the product.
//
// The diskpart stand-in (tools/diskpart.cpp) keeps the disks it changed in
// the state folder's "disks.json": {"disks": [...], "gone": ["E"]}, each new
// partition with the host folder ("host") that backs it. Reading a machine
// applies that file: its disks replace the description's, the drives of
// cleaned partitions ("gone") disappear, and every lettered partition with
// a host folder becomes a fixed drive (removable on a removable disk).
// Drives mapped to network shares (AddConnectionAs) are kept in
// "mapped.json" ({"Z": "\\\\nas\\images"}) and become network drives
// backed by the share's folder. So a program
// started later sees the same drives, and this one after ReloadMachine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace vw::platform {

struct Machine;

struct PhysicalDisk {
  int number = 0;
  int64_t size = 0;
  std::string vendor;   // "" when none
  std::string product;
  int busType = 0;      // 0 when unknown
  bool removable = false;  // the device reports removable media ("removable")
};

// The disks numbered 0 to 31 that can be opened and whose length can be
// read, by number.
std::vector<PhysicalDisk> PhysicalDisks();
// The numbers of the disks that hold the drive's volume (its disk extents).
// Fails when the volume can't be opened or asked (a missing drive, a
// network drive, a volume on no known disk).
Result<std::vector<int>> VolumeDiskNumbers(char letter);
// The drive letters in use, bit 0 for A.
uint32_t LogicalDrives();
// A REG_DWORD value of the local machine ("SYSTEM\CurrentControlSet\Control",
// "PEFirmwareType"); nullopt when it can't be read. From the registry of
// shell.h; the firmware type, when the registry lacks it, from the
// description's "firmware" ("UEFI" 2, "BIOS" 1).
std::optional<uint32_t> RegistryDword(const std::string& key, const std::string& name);

// Maps a drive letter ("Z:") to a network share ("\\server\share") through
// the network-connection service: the Windows result code (0 on success,
// 85 when the letter is in use, 67 for a path that is not a share, else as
// addConnection in drives.h). The password goes nowhere but the check.
int AddConnectionAs(const std::string& localName, const std::string& remote, const std::string& user,
                    const std::string& password, bool withCredentials);

// Reads the machine again (the description and its state folder).
void ReloadMachine();

// Turns the echo of typed characters on the console on or off; false when
// the input is not a console.
bool SetConsoleEcho(bool on);

// Applies the state folder's disks and mapped drives to a machine just read
// (machine.cpp calls it).
void ApplyMachineState(Machine& m);

}  // namespace vw::platform

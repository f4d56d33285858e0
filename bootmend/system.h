// What the restore tool asks of the computer it runs on: the firmware
// mode, the drive letters in use, the drive roots, the disks and the disks
// behind a drive, and the programs of the preinstallation environment.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "bootmend/console.h"
#include "bootmend/plan.h"
#include "platform/process.h"

namespace vw::bootmend {

// "UEFI" when PEFirmwareType reads 2, else "BIOS".
std::string FirmwareMode();
// The letters A to Z for which a drive exists, in order.
std::string UsedLetters();
// "E:\" for every used letter but A, B and X whose root folder exists.
std::vector<std::string> DriveRoots();
// The disks 0 to 31, by number.
std::vector<Disk> ListDisks();
// The disks that hold a drive. A network drive lies on no disk of this
// computer (none); a drive whose disks can't be read is an error.
Result<std::vector<int>> VolumeDisks(char letter);
// The bus name of a storage bus type ("" for an unknown type).
std::string BusName(int busType);

// A program of the environment's system folder ("diskpart" ->
// X:\Windows\System32\diskpart.exe).
std::string ProgramPath(const std::string& name);
// Runs a program with its output shown on the console as it comes.
platform::RunOutput Run(Console& con, const std::string& program, const std::vector<std::string>& args);
// Runs a program with its output collected.
platform::RunOutput RunQuiet(const std::string& program, const std::vector<std::string>& args);

}  // namespace vw::bootmend

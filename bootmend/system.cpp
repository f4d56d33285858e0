/*
 * Answers questions about the computer by asking the platform layer and turning its raw numbers
 * into letters, names and Disk records. DriveRoots builds on UsedLetters, and ListDisks on
 * BusName. ProgramPath yields the full path that Run and RunQuiet take as their program; those two
 * differ only in where the output goes. No answer is kept here between calls.
 */
#include "bootmend/system.h"

#include <iterator>

#include "base/text.h"
#include "base/winpath.h"
#include "platform/disks.h"
#include "platform/drives.h"
#include "platform/fs.h"
#include "platform/pathmap.h"
#include "platform/winsys.h"

namespace vw::bootmend {

std::string FirmwareMode() {
  auto v = platform::RegistryDword("SYSTEM\\CurrentControlSet\\Control", "PEFirmwareType");
  return v && *v == 2 ? "UEFI" : "BIOS";
}

std::string UsedLetters() {
  uint32_t mask = platform::LogicalDrives();
  std::string out;
  // Bit 0 stands for A and bit 25 for Z, so a mask of 0xC (bits 2 and 3) gives "CD".
  for (int i = 0; i < 26; ++i)
    if (mask & (1u << i)) out += static_cast<char>('A' + i);
  return out;
}

std::vector<std::string> DriveRoots() {
  std::vector<std::string> out;
  for (char c : UsedLetters()) {
    // A and B are the traditional floppy letters, and X is the preinstallation environment's own
    // RAM drive.
    if (c == 'A' || c == 'B' || c == 'X') continue;
    std::string root = std::string(1, c) + ":\\";
    if (platform::IsDir(root)) out.push_back(root);
  }
  return out;
}

std::string BusName(int t) {
  static const char* const kNames[] = {"",     "SCSI",  "ATAPI", "ATA",     "1394",    "SSA", "Fibre",
                                       "USB",  "RAID",  "iSCSI", "SAS",     "SATA",    "SD",  "MMC",
                                       "Virtual", "Virtual", "",  "NVMe",   "SCM",     "UFS"};
  // The table is indexed by Windows' storage bus number, so its order must not change: 17 gives
  // "NVMe", while -1 or 20 falls outside and gives "".
  if (t < 0 || t >= static_cast<int>(std::size(kNames))) return "";
  return kNames[t];
}

std::vector<Disk> ListDisks() {
  std::vector<Disk> out;
  for (const auto& d : platform::PhysicalDisks()) {
    Disk disk;
    disk.Number = d.number;
    disk.Size = d.size;
    // The outer trim drops the joining space when vendor or product is empty.
    disk.Model = TrimSpace(TrimSpace(d.vendor) + " " + TrimSpace(d.product));
    disk.Bus = BusName(d.busType);
    out.push_back(std::move(disk));
  }
  return out;
}

Result<std::vector<int>> VolumeDisks(char letter) {
  if (platform::driveType(std::string(1, letter) + ":\\") == "network") return std::vector<int>{};
  return platform::VolumeDiskNumbers(letter);
}

std::string ProgramPath(const std::string& name) {
  std::string file = name + ".exe";
  std::string p = winpath::Join({platform::SystemRoot(), "System32", file});
  (void)platform::PlaceStandIn(p, name);
  return p;
}

platform::RunOutput Run(Console& con, const std::string& program, const std::vector<std::string>& args) {
  platform::ProcessSpec proc;
  proc.program = program;
  proc.argv0 = program;
  proc.args = args;
  // The text goes to the console only, so callers should look at the outcome and not expect
  // collected output.
  proc.keepOutput = false;
  proc.onOutput = [&](std::string_view text) { con.print(text); };
  return platform::RunProcess(Context::Background(), proc);
}

platform::RunOutput RunQuiet(const std::string& program, const std::vector<std::string>& args) {
  platform::ProcessSpec proc;
  proc.program = program;
  proc.argv0 = program;
  proc.args = args;
  return platform::RunProcess(Context::Background(), proc);
}

}  // namespace vw::bootmend

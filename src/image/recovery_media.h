// The recovery-medium builder: finds the deployment kit and its Windows PE
// add-on, lays out a Windows PE work folder with the kit's copype, puts the
// carried restore tool bootmend and the start script that runs it into the
// boot image, adds drivers, saves the image, and then either partitions,
// formats and fills a USB drive and makes it bootable, or writes an ISO file
// with the kit's MakeWinPEMedia. Also lists the USB drives that may be used
// and picks a free drive letter for a second partition.
//
// The work folder (%SystemDrive%\VaultwickPE) exists only while a build
// runs: a mount left by an earlier build is discarded and the folder removed
// at the start, and again whenever the build ends. A work folder or an ISO
// folder that is, or holds, a link is refused, never entered. Scripts for
// cmd.exe and diskpart are created exclusively under unpredictable names in
// the data folder (readable by the system and administrators only); the ISO
// is made in a private folder there and then moved into place.
//
// One build at a time: the caller holds the single disk-task slot
// (engine/recovery.h), so the fixed work and mount folders are never
// shared. usbDrives and freeLetter keep no state.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "engine/recovery.h"

namespace vw::image {

// The restore tool counts as missing below this size.
inline constexpr size_t kMinToolBytes = 100000;
// A disk above this size gets a second (data) partition.
inline constexpr int64_t kTwoPartitionsAbove = 6442450944;
inline constexpr const char* kWorkFolderName = "VaultwickPE";

// The kit's root: the registry's KitsRoot10 (32-bit view first), else
// %ProgramFiles(x86)%\Windows Kits\10\ .
std::string adkRoot();
struct KitPaths {
  std::string envScript;  // ...\Deployment Tools\DandISetEnv.bat
  std::string copype;     // ...\Windows Preinstallation Environment\copype.cmd
  std::string mediaScript;  // ...\Windows Preinstallation Environment\MakeWinPEMedia.cmd
  std::string bootsect;   // ...\Deployment Tools\amd64\BCDBoot\bootsect.exe
};
KitPaths adkPaths();
// installed, winpe and root ("adk_url" left empty).
engine::ADKInfo findADK();
// %PUBLIC%\Documents\Vaultwick Recovery\Vaultwick-Recovery.iso (PUBLIC
// empty: C:\Users\Public).
std::string recoveryISOPath();
// True only for a non-empty path naming an existing file that is not a
// folder.
bool fileExists(const std::string& path);
// %SystemDrive%\VaultwickPE.
std::string workFolder();

// The USB disks, the system disk never among them ("backup" empty). When
// the system disk's number can't be read, none.
std::vector<engine::USBDrive> usbDrives();
// The first letter D to Y that is neither in use (drives, avoid, network
// drives mapped by signed-in users) nor remembered by the system for a
// drive not connected; else the first that is not in use; else "".
std::string freeLetter(std::string_view avoid);
// The last n lines of the trimmed text, each trimmed, joined by blanks.
std::string lastLines(std::string_view text, size_t n);
// Runs a batch script through cmd.exe ("@echo off" first, CR LF line
// ends). On failure logs the last 6 non-empty output lines at "warn" and
// returns "<first word of the script> failed (<process error>)".
Status runCmdFile(const Context& ctx, const std::string& script, const engine::LogStep& log);

// The diskpart script for the disk: one FAT32 partition "VW-BOOT" with
// letter, or (second not empty) a 2048 MB "VW-BOOT" and an NTFS "VW-DATA"
// with the second letter; CR LF line ends.
std::string usbPartitionScript(int disk, const std::string& letter, const std::string& second);
// The start script of the boot image (four lines, CR LF).
std::string startnetScript();
// The README put on the medium (CR LF).
std::string recoveryReadme();

// What the builder takes from its surroundings.
struct RecoveryEnv {
  std::string tool;  // the restore tool's executable
  // The wait between looks for the freshly formatted drive (a second);
  // tests pass a step that does not wait.
  std::function<void(const Context&)> pause;
};

// One build (see the header). step reports a new phase; log adds a task log
// line at "info" or "warn".
Result<engine::RecoveryResult> buildRecovery(const Context& ctx, const engine::RecoveryRequest& req,
                                             const engine::StepFn& step, const engine::LogStep& log,
                                             const RecoveryEnv& env);

// The restore tool carried by the program (set once at start-up).
void SetCarriedTool(std::string_view bytes);
// The builder behind the job engine's hand-off, with the carried tool.
std::shared_ptr<engine::RecoveryMedia> NewRecoveryMedia();

}  // namespace vw::image

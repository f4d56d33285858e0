/*
 * Runs the recovery menu and carries each choice through its questions. Restore finds the images,
 * lets the user pick a restore point and a disk, builds a plan, and hands it to doRestore after a
 * typed confirmation. Connecting a share or loading a driver changes which drives and disks a
 * later Restore can find, and Restore gathers both anew on each call. An entry that gives up
 * returns to the loop in Run, which draws the menu again.
 */
#include "bootmend/menu.h"

#include <cstdio>
#include <map>

#include "base/text.h"
#include "base/winpath.h"
#include "bootmend/find.h"
#include "bootmend/plan.h"
#include "bootmend/system.h"
#include "platform/disks.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace vw::bootmend {

namespace {

// Formats into 1024 bytes and cuts longer text. The arguments go straight to snprintf, so strings
// must be passed as c_str() and integers must match their format.
template <typename... A>
std::string sprint(const char* f, A... a) {
  char buf[1024];
  std::snprintf(buf, sizeof buf, f, a...);
  return buf;
}

// Every file below dir whose name ends in ".inf", at any depth.
void infsBelow(const std::string& dir, int depth, std::vector<std::string>& out) {
  // Bounds the recursion: dir itself is depth 0, and folders deeper than 32 levels are not read.
  if (depth > 32) return;
  auto entries = platform::fs().ReadDir(dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    // Links are skipped, so a link that points back up the tree cannot cause a loop.
    if (e.isLink) continue;
    std::string p = winpath::Join(dir, e.name);
    if (e.isDir) infsBelow(p, depth + 1, out);
    else if (HasSuffix(ToLowerAscii(e.name), ".inf")) out.push_back(p);
  }
}

const char* const kDash = "\xE2\x80\x93";

}  // namespace

// An unknown choice just shows the menu again. Choices 5 and 6 end the program whatever the
// command returns, as its result is ignored.
int Menu::Run() {
  for (;;) {
    con_.header();
    con_.print("  This computer started in " + FirmwareMode() + " mode.\n\n");
    con_.print(
        "  1. Restore a disk image\n"
        "  2. Connect a network share (NAS) that holds the images\n"
        "  3. Load a driver (if the hard disk is not listed)\n"
        "  4. Command prompt\n"
        "  5. Restart the computer\n"
        "  6. Shut down\n");
    std::string choice = con_.ask("\n  Choose 1-6: ");
    // Nobody is left to answer: showing the menu again would never end.
    if (con_.ended()) return 0;
    if (choice == "1") {
      // True means that a restart was requested after a finished restore; a cancelled or failed
      // restore gives false and the menu comes back.
      if (Restore()) return 0;
    } else if (choice == "2") {
      ConnectShare();
    } else if (choice == "3") {
      LoadDriver();
    } else if (choice == "4") {
      con_.print("  Type EXIT to come back here.\n");
      platform::ProcessSpec proc;
      proc.program = ProgramPath("cmd");
      proc.console = true;
      (void)platform::RunProcess(Context::Background(), proc);
    } else if (choice == "5" || choice == "6") {
      (void)bootmend::Run(con_, ProgramPath("wpeutil"), {choice == "5" ? "reboot" : "shutdown"});
      return 0;
    }
  }
}

// Returns true only when the restart at the end was requested. Image files, disks and the layout
// are all settled before the ERASE question, so each earlier return leaves the target disk as it
// was.
bool Menu::Restore() {
  con_.header();
  con_.print("  Searching all drives for Vaultwick disk images\xE2\x80\xA6\n");
  std::vector<std::string> roots = DriveRoots();
  std::vector<Restorable> points = FindImages(roots);
  if (points.empty()) {
    con_.print("\n  No disk image found on: " + Join(roots, " ") + "\n");
    con_.print("  - Connect the backup drive and choose 1 again, or\n");
    con_.print("  - connect the NAS with option 2, or\n");
    std::string folder = con_.ask("  - type the folder that holds the image (Enter to go back): ");
    if (folder.empty()) return false;
    // The typed folder is searched as a root with the same patterns, so it may be the chain's own
    // folder or one above it. The variable roots keeps the drive list, which the search for the
    // recovery medium below still needs.
    points = FindImages({folder});
    if (points.empty()) {
      con_.print("  No Vaultwick image in that folder.\n");
      con_.pause();
      return false;
    }
  }
  con_.print("\n       Date              Computer    Drives    Type     Size\n");
  for (size_t i = 0; i < points.size(); ++i) {
    con_.print(sprint("  %2d.  %s\n", static_cast<int>(i + 1), ListLine(points[i]).c_str()));
  }
  auto choice = con_.pick("\n  Choose the restore point (number): ", static_cast<int>(points.size()));
  if (!choice) return false;
  // The list starts at 1 and the vector at 0. point refers into points and chain into the object
  // it shares, so points must stay unchanged until the restore is over.
  const Restorable& point = points[static_cast<size_t>(*choice - 1)];
  const auto& chain = *point.Chain;
  // Checks the image file of every drive now, because a missing one found later would leave an
  // erased disk with nothing to put on it.
  for (const auto& vol : point.Version.Volumes) {
    if (!platform::IsDir(chain.Dir) || !platform::Exists(winpath::Join(chain.Dir, vol.Wim))) {
      con_.print("  The image file " + vol.Wim + " is missing in " + chain.Dir + "\n");
      con_.pause();
      return false;
    }
  }

  // Disks that must not be erased: those of the drive that holds the image
  // (all of them when that can't be told) and those of the recovery medium.
  std::map<int, std::string> excluded;
  bool imageDisksUnknown = false;
  std::vector<int> imageDisks;
  const std::string vol = winpath::VolumeName(chain.Dir);
  // Only a volume name of the form "D:" can be mapped to disks here. For a network path such as
  // \\server\share the lookup is skipped and no disk is excluded on the image's account.
  if (vol.size() == 2 && vol[1] == ':') {
    auto disks = VolumeDisks(static_cast<char>(std::toupper(static_cast<unsigned char>(vol[0]))));
    if (disks) imageDisks = *disks;
    else imageDisksUnknown = true;
  }
  for (const auto& root : roots) {
    // A drive with sources\boot.wim is taken to be the recovery medium, and its disks are marked
    // as not usable.
    if (!platform::Exists(winpath::Join({root, "sources", "boot.wim"}))) continue;
    if (auto disks = VolumeDisks(root[0])) {
      for (int d : *disks) excluded[d] = std::string("recovery USB ") + kDash + " cannot be used";
    }
  }
  // Runs after the loop above so that a disk that is both recovery medium and image store shows
  // the image as the reason.
  for (int d : imageDisks) excluded[d] = std::string("holds the image ") + kDash + " cannot be used";

  std::vector<Disk> disks = ListDisks();
  std::vector<Disk> usable;
  con_.header();
  con_.print("  Restore point: " + point.Version.Name + " of " + chain.Computer + "\n");
  con_.print("\n  Disks in this computer:\n");
  for (const auto& d : disks) {
    std::string reason;
    // If the image's own disks could not be determined, any disk might be one of them, so every
    // disk is refused and usable stays empty.
    if (imageDisksUnknown) {
      reason = std::string("may hold the image ") + kDash + " cannot be used";
    } else if (auto it = excluded.find(d.Number); it != excluded.end()) {
      reason = it->second;
    }
    std::string mark = "    ";
    // Only usable disks get a choice number, and it differs from the disk number: if disk 0 is
    // excluded, disk 1 is offered as choice 1. Excluded disks are still printed, with the reason.
    if (reason.empty()) {
      usable.push_back(d);
      mark = sprint("%2d. ", static_cast<int>(usable.size()));
    }
    con_.print("  " + mark + " Disk " + std::to_string(d.Number) + "  " + padRight(gb(d.Size), 9) + " " +
               padRight(d.Bus, 6) + " " + cutText(d.Model, 34, 33) + "  " + reason + "\n");
  }
  if (imageDisksUnknown) {
    con_.print("\n  The disks of drive " + vol + " (which holds the image) cannot be read, so none is offered.\n");
  }
  if (usable.empty()) {
    con_.print("\n  No disk to restore to. If the hard disk is not listed, load its driver (option 3).\n");
    con_.pause();
    return false;
  }
  auto diskChoice = con_.pick("\n  Choose the disk to restore to (number): ", static_cast<int>(usable.size()));
  if (!diskChoice) return false;
  // The choice indexes usable, not disks; the system's own number for the disk is disk.Number.
  const Disk& disk = usable[static_cast<size_t>(*diskChoice - 1)];

  const std::string mode = FirmwareMode();
  const auto& layout = point.Version.Layout;
  // This is a notice only. The plan follows the mode this computer started in, and an image
  // without recorded firmware gives no notice.
  if (layout && !layout->Firmware.empty() && layout->Firmware != mode) {
    con_.print(sprint("\n  Note: the image comes from a %s computer and this one started in %s mode.\n",
                      layout->Firmware.c_str(), mode.c_str()));
    con_.print(sprint("  The disk will be set up for %s. (To keep %s, restart and start the USB in %s mode.)\n",
                      mode.c_str(), layout->Firmware.c_str(), layout->Firmware.c_str()));
  }
  std::string free;
  // Keeps the preferred order and drops the letters in use: with S taken, the list starts at T and
  // the boot partition gets T.
  const std::string used = UsedLetters();
  for (char c : std::string(kPartitionLetters))
    if (used.find(c) == std::string::npos) free += c;
  auto plan = MakePlan(disk.Size, mode, free, point.Version);
  if (!plan) {
    con_.print("\n  Cannot restore: " + plan.error().message() + "\n");
    con_.pause();
    return false;
  }
  con_.print(sprint("\n  New layout of disk %d (%s, %s):\n", disk.Number, gb(disk.Size).c_str(),
                    mode == "UEFI" ? "GPT" : "MBR"));
  // Planned sizes are in MiB and gb takes bytes, hence the shift by 20; size 0 marks the part that
  // takes what is left of the disk.
  auto sizeText = [](int64_t mb) { return mb == 0 ? std::string("rest of disk") : gb(mb << 20); };
  // The "msr" part has no branch here, so the user does not see it in the layout.
  for (const auto& p : plan->Parts) {
    if (p.Kind == "esp") con_.print("     EFI boot partition       " + sizeText(p.SizeMB) + "\n");
    else if (p.Kind == "sysres") con_.print("     System Reserved (boot)   " + sizeText(p.SizeMB) + "\n");
    else if (p.Kind == "vol" && p.Vol) {
      con_.print("     Drive " + p.Vol->Letter + ": " + padRight(cutText(p.Label, 16, 15), 16) + "  " +
                 sizeText(p.SizeMB) + "  (image has " + gb(p.Vol->Used) + " used)\n");
    }
  }
  for (const auto& note : plan->Notes) con_.print("  Note: " + note + "\n");

  con_.print(sprint("\n  !!! EVERYTHING ON DISK %d (%s %s) WILL BE ERASED !!!\n", disk.Number, gb(disk.Size).c_str(),
                    disk.Model.c_str()));
  // The word must match in upper case, though blanks around it are trimmed by ask. An empty line
  // or the end of input cancels.
  if (con_.ask("  Type ERASE to continue: ") != "ERASE") {
    con_.print("  Cancelled. Nothing was changed.\n");
    con_.pause();
    return false;
  }
  // Taken after the confirmation, so the time spent on the questions above is not counted.
  const Time start = clock_.Now();
  // The disk is changed from here on. A failure after this point can leave it partitioned and only
  // partly restored.
  Status done = doRestore(con_, *plan, point, disk, sleep_);
  if (!done) {
    con_.print("\n  RESTORE FAILED: " + done.error().message() + "\n");
    con_.pause();
    return false;
  }
  con_.print("\n  Restore finished in " + fmtDuration(clock_.Now().Sub(start).count()) + ".\n");
  con_.print("  Remove the recovery USB. The computer will start the restored Windows.\n");
  con_.print("  If it was restored to a different computer, Windows may ask for activation.\n");
  std::string again = con_.ask("\n  Restart now? (Y/n): ");
  // Anything but n or N restarts, including a plain Enter.
  if (again == "n" || again == "N") return false;
  (void)bootmend::Run(con_, ProgramPath("wpeutil"), {"reboot"});
  return true;
}

// Maps a share to a free drive letter, which the search in Restore can then cover like a local
// drive. Each early return happens before a connection is tried.
void Menu::ConnectShare() {
  con_.header();
  std::string share = con_.ask("  Network share, e.g. \\\\192.168.1.10\\backup : ");
  if (!HasPrefix(share, "\\\\")) {
    con_.print("  It must start with \\\\\n");
    con_.pause();
    return;
  }
  std::string user = con_.ask("  Username (empty for none): ");
  std::string password;
  // Without a username no password is asked for, and the last argument of the connect call below
  // is false.
  if (!user.empty()) password = con_.askSecret("  Password: ");
  const std::string used = UsedLetters();
  char letter = 0;
  // Searches from Z down to M, while the letters for new partitions are preferred from S upwards,
  // which keeps the two apart where possible.
  for (char c = 'Z'; c >= 'M'; --c) {
    if (used.find(c) == std::string::npos) {
      letter = c;
      break;
    }
  }
  if (!letter) {
    con_.print("  No free drive letter is left for the share.\n");
    con_.pause();
    return;
  }
  con_.print("  Network starting\xE2\x80\xA6 (this can take up to a minute)\n");
  int rc = 0;
  // Gives a network that is still starting time to come up: three tries with 10 seconds between
  // them, so at most 20 seconds of waiting besides the tries themselves. There is no wait after
  // the last one.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    rc = platform::AddConnectionAs(std::string(1, letter) + ":", share, user, password, !user.empty());
    if (rc == 0) break;
    if (attempt < 3) sleep_(std::chrono::seconds(10));
  }
  if (rc == 0) {
    platform::ReloadMachine();
    con_.print(sprint("  Connected as drive %c:\n", letter));
  } else {
    std::string why = platform::WinErrorText(rc);
    // Falls back to the bare number when the system has no text for the error.
    if (why.empty()) why = "error " + std::to_string(rc);
    con_.print("  Could not connect: " + why + "\n");
    con_.print(
        "  Check the cable, the address and the login. Drivers for the network card can be loaded with option "
        "3.\n");
  }
  con_.pause();
}

// Takes one file or a whole folder. A path that is not a folder is passed on unchecked, and
// drvload decides whether it can be loaded.
void Menu::LoadDriver() {
  con_.header();
  con_.print("  Put the driver (.inf file with its other files) on a USB drive.\n");
  std::string path = con_.ask("  Full path of the .inf file or folder: ");
  if (path.empty()) return;
  std::vector<std::string> files;
  if (platform::IsDir(path)) infsBelow(path, 0, files);
  else files.push_back(path);
  const std::string drvload = ProgramPath("drvload");
  for (const auto& f : files) {
    // One driver that fails is reported and the rest are still tried.
    if (!bootmend::Run(con_, drvload, {f}).ok()) con_.print("  Not loaded: " + f + "\n");
  }
  con_.pause();
}

}  // namespace vw::bootmend

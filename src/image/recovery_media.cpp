/*
 * Builds bootable Windows PE recovery media, either on a USB drive or as an ISO file, and lists
 * the disks that may be erased for it. buildRecovery drives the work: it lays out a work folder
 * with copype, mounts boot.wim, adds the restore tool and drivers, commits the image, then copies
 * the result to the stick or packs it. The mount must be committed before either output is made,
 * since both read the media folder. Media hands the engine's calls to the free functions, and the
 * tool's bytes wait in a mutex-guarded global until a build copies them.
 */
#include "image/recovery_media.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>

#include "base/random.h"
#include "base/text.h"
#include "base/winpath.h"
#include "image/dism.h"
#include "platform/disks.h"
#include "platform/drives.h"
#include "platform/fs.h"
#include "platform/machine.h"
#include "platform/pathmap.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "platform/winsys.h"

namespace vw::image {

namespace {

using engine::LogStep;
using platform::fs;

// The UTF-8 bytes of the dash are spelled out, so the text doesn't depend on the encoding the
// source is read in.
const char* const kEnDash = "\xE2\x80\x93";

// Drops each CR and puts one before each LF, so text that already has Windows line ends isn't
// doubled: "a\nb\r\nc" becomes "a\r\nb\r\nc". A lone CR vanishes.
std::string crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\r') continue;
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// A disk with another bus value can still be listed by usbDrives, when both the disk and its drive
// type are removable.
bool isUSBBus(int bus) { return bus == 7 || bus == 12 || bus == 13; }

std::string root(const std::string& letter) { return letter + ":\\"; }

// Whether path is, or holds anywhere below it, a link or other reparse
// point. Nothing is followed.
bool holdsLink(const std::string& path) {
  // Lstat looks at the entry itself, so a link is reported rather than its target. A path that
  // doesn't exist gives false, which lets a first build pass.
  auto st = fs().Lstat(path);
  if (!st) return false;
  if (st->isLink) return true;
  if (!st->isDir) return false;
  auto entries = fs().ReadDir(path);
  if (!entries) return false;
  for (const auto& e : *entries) {
    if (e.isLink) return true;
    if (e.isDir && holdsLink(winpath::Join(path, e.name))) return true;
  }
  return false;
}

// Whether any existing element of path below its drive root is a link.
bool passesLink(const std::string& path) {
  // The walk starts at the root and adds one element at a time: for C:\A\B it looks at C:\A, then
  // C:\A\B. It ends at the first element that can't be read, so a path that is only partly there
  // can be checked before it is made.
  std::string at = winpath::DriveRoot(path);
  if (at.empty()) at = winpath::VolumeName(path);
  for (const auto& el : winpath::Elements(path)) {
    at = winpath::Join(at, el);
    auto st = fs().Lstat(at);
    if (!st) return false;
    if (st->isLink) return true;
  }
  return false;
}

// A file created exclusively in the data folder under an unpredictable
// name (prefix + random + suffix), mode 0600, holding data.
Result<std::string> privateFile(const std::string& prefix, const std::string& suffix, std::string_view data) {
  // The caller owns the file and must remove it after use; here it is removed only when writing or
  // closing fails. Exclusive creation makes a name that already exists an error instead of
  // overwriting that file.
  VW_ASSIGN(std::string rnd, RandHex(12));
  const std::string path = winpath::Join(platform::dataDir(), prefix + rnd + suffix);
  VW_ASSIGN(auto f, fs().Create(path, platform::CreateMode::kExclusive, 0600));
  Status st = f->Write(data);
  if (st) st = f->Close();
  if (!st) {
    (void)fs().Remove(path);
    return Fail(st.error());
  }
  return path;
}

// Copies the tree below from into to, in lexical order: folders made (mode
// 0755), files created or truncated and filled. The first error stops.
Status copyTree(const Context& ctx, const std::string& from, const std::string& to) {
  // Both folders must exist already. An error leaves what was copied so far in place, and files in
  // the target that the source lacks are kept.
  VW_ASSIGN(auto entries, fs().ReadDir(from));
  for (const auto& e : entries) {
    if (auto err = ctx.Err()) return Fail(*err);
    const std::string src = winpath::Join(from, e.name), dst = winpath::Join(to, e.name);
    if (e.isLink) return Fail(src + " is a link; it was not copied");
    if (e.isDir) {
      Status made = fs().Mkdir(dst, 0755);
      // A folder that is already there is merged into, so copying over an earlier tree works.
      if (!made && !platform::IsExist(made.error())) return made;
      VW_TRY(copyTree(ctx, src, dst));
      continue;
    }
    VW_ASSIGN(auto in, fs().OpenRead(src));
    VW_ASSIGN(auto out, fs().Create(dst, platform::CreateMode::kTruncate, 0644));
    // Files go through a 1 MiB buffer, so a large boot.wim is never held in memory whole.
    // Cancellation is checked between entries, not within a file.
    std::string buf(1 << 20, '\0');
    for (;;) {
      VW_ASSIGN(size_t n, in->Read(buf.data(), buf.size()));
      if (n == 0) break;
      VW_TRY(out->Write(std::string_view(buf.data(), n)));
    }
    // Closing is checked too, since a write error may show only then.
    VW_TRY(out->Close());
  }
  return Ok();
}

std::mutex g_toolMu;  // guards g_tool
std::string g_tool;

}  // namespace

// ---- The kit -----------------------------------------------------------------

std::string adkRoot() {
  // The first key with a non-empty string wins, and the folder it names isn't checked. Without
  // one, the kit's usual place under Program Files (x86) is returned, with a trailing backslash.
  for (const char* key : {"SOFTWARE\\WOW6432Node\\Microsoft\\Windows Kits\\Installed Roots",
                          "SOFTWARE\\Microsoft\\Windows Kits\\Installed Roots"}) {
    auto v = platform::RegGetValue(key, "KitsRoot10");
    if (v && v->is_string() && !v->get<std::string>().empty()) return v->get<std::string>();
  }
  return winpath::Join({platform::Getenv("ProgramFiles(x86)").value_or(""), "Windows Kits", "10"}) + "\\";
}

// Only builds the paths; nothing is looked up on disk, so callers must test what they need. The
// values are positional and must stay in the order of KitPaths' fields.
KitPaths adkPaths() {
  const std::string kit = winpath::Join(adkRoot(), "Assessment and Deployment Kit");
  const std::string tools = winpath::Join(kit, "Deployment Tools");
  const std::string pe = winpath::Join(kit, "Windows Preinstallation Environment");
  return {winpath::Join(tools, "DandISetEnv.bat"), winpath::Join(pe, "copype.cmd"),
          winpath::Join(pe, "MakeWinPEMedia.cmd"), winpath::Join({tools, "amd64", "BCDBoot", "bootsect.exe"})};
}

bool fileExists(const std::string& path) {
  if (path.empty()) return false;
  auto st = fs().Stat(path);
  return st && !st->isDir;
}

// Installed and WinPE are judged apart, because the Windows PE add-on has its own installer. WinPE
// needs both copype.cmd and the amd64 folder beside it, the one architecture buildRecovery asks
// copype for.
engine::ADKInfo findADK() {
  const KitPaths k = adkPaths();
  engine::ADKInfo info;
  info.Root = adkRoot();
  auto env = fs().Stat(k.envScript);
  info.Installed = env && env->isRegular;
  auto copype = fs().Stat(k.copype);
  info.WinPE = copype && copype->isRegular && platform::IsDir(winpath::Join(winpath::Parent(k.copype), "amd64"));
  return info;
}

std::string recoveryISOPath() {
  std::string pub = platform::Getenv("PUBLIC").value_or("");
  if (pub.empty()) pub = "C:\\Users\\Public";
  return winpath::Join({pub, "Documents", "Vaultwick Recovery", "Vaultwick-Recovery.iso"});
}

std::string workFolder() { return platform::systemDrive() + "\\" + kWorkFolderName; }

// ---- USB drives ----------------------------------------------------------------

std::vector<engine::USBDrive> usbDrives() {
  // Goes through the letters C to Z and gathers them by disk number, so a stick with volumes E:
  // and F: gives one entry with Letter "E" and both in Letters. A disk without a lettered volume
  // doesn't appear.
  std::vector<engine::USBDrive> out;
  auto sys = platform::VolumeDiskNumbers(platform::systemDrive()[0]);
  // Without the system disk's number no disk can be told safe to erase.
  if (!sys || sys->empty()) return out;
  const std::vector<int> systemDisks = *sys;
  const uint32_t mask = platform::LogicalDrives();
  const std::vector<platform::PhysicalDisk> disks = platform::PhysicalDisks();

  // Adds one volume to the disk's totals, so Used and Count cover all its listed letters. Count
  // takes in each top-level entry, while Items keeps only the first eight as a sample.
  auto addContents = [](engine::USBDrive& d, const std::string& letter) {
    const platform::DiskSpace sp = platform::diskSpace(root(letter));
    if (sp.total > 0 && sp.free >= 0) d.Used += sp.total - sp.free;
    auto entries = fs().ReadDir(root(letter));
    if (!entries) return;
    for (const auto& e : *entries) {
      // Windows makes these two folders itself; counting them would make an empty stick look used.
      if (EqualFoldAscii(e.name, "System Volume Information") || EqualFoldAscii(e.name, "$RECYCLE.BIN")) continue;
      ++d.Count;
      if (d.Items.size() < 8) d.Items.push_back(root(letter) + e.name);
    }
  };

  for (char c = 'C'; c <= 'Z'; ++c) {
    // Bit 0 of the mask is A:, so C: is bit 2.
    if (!(mask & (1u << (c - 'A')))) continue;
    const std::string letter(1, c);
    const std::string type = platform::driveType(root(letter));
    if (type != "fixed" && type != "removable") continue;
    auto nums = platform::VolumeDiskNumbers(c);
    if (!nums || nums->empty()) continue;
    const int number = nums->front();
    // Leaves out each disk that carries the system drive, whatever its bus, because buildRecovery
    // erases the disks found here.
    if (std::find(systemDisks.begin(), systemDisks.end(), number) != systemDisks.end()) continue;
    auto known = std::find_if(out.begin(), out.end(), [&](const engine::USBDrive& d) { return d.Disk == number; });
    if (known != out.end()) {
      known->Letters.push_back(letter);
      addContents(*known, letter);
      continue;
    }
    auto disk = std::find_if(disks.begin(), disks.end(), [&](const platform::PhysicalDisk& d) { return d.number == number; });
    if (disk == disks.end()) continue;
    // The bus alone is enough, so an external disk whose drive type is "fixed" still counts. On
    // other buses both the disk and the drive type must say removable.
    if (!isUSBBus(disk->busType) && !(disk->removable && type == "removable")) continue;
    engine::USBDrive d;
    d.Letter = letter;
    d.Letters = {letter};
    d.Label = platform::volumeInfo(root(letter)).label;
    d.Size = disk->size;
    d.Model = TrimSpace(TrimSpace(disk->vendor) + " " + TrimSpace(disk->product));
    d.Disk = number;
    addContents(d, letter);
    out.push_back(std::move(d));
  }
  return out;
}

// Gives the first free letter from D to Y, or "" when all are taken, in which case buildRecovery
// makes a single partition. With C: and D: in use, avoid "E" and F remembered for another volume,
// the answer is G.
std::string freeLetter(std::string_view avoid) {
  std::set<char> used, remembered;
  const uint32_t mask = platform::LogicalDrives();
  for (char c = 'A'; c <= 'Z'; ++c)
    if (mask & (1u << (c - 'A'))) used.insert(c);
  for (char c : avoid) used.insert(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  // One-letter keys under a user's Network key are that user's saved network drives. They may be
  // missing from this process's drive mask, so they are counted as used.
  for (const auto& user : platform::RegSubkeys("HKEY_USERS")) {
    for (const auto& name : platform::RegSubkeys("HKEY_USERS\\" + user + "\\Network")) {
      if (name.size() == 1) used.insert(static_cast<char>(std::toupper(static_cast<unsigned char>(name[0]))));
    }
  }
  for (const auto& name : platform::RegValueNames("SYSTEM\\MountedDevices")) {
    // A name such as \DosDevices\E: has 14 characters: 12 for the prefix, the letter at index 12,
    // then the colon. Volume names of other forms are passed over.
    if (name.size() == 14 && HasPrefix(name, "\\DosDevices\\"))
      remembered.insert(static_cast<char>(std::toupper(static_cast<unsigned char>(name[12]))));
  }
  for (char c = 'D'; c <= 'Y'; ++c)
    if (!used.count(c) && !remembered.count(c)) return std::string(1, c);
  // Remembered letters are only a preference: when nothing else is left, one that isn't in use now
  // is taken.
  for (char c = 'D'; c <= 'Y'; ++c)
    if (!used.count(c)) return std::string(1, c);
  return "";
}

// ---- Running scripts -------------------------------------------------------------

std::string lastLines(std::string_view text, size_t n) {
  // Folds the end of a tool's output into one line for a message: n = 2 on "a\nb\r\nc" gives "b
  // c". Blank lines inside the text count towards n.
  std::vector<std::string> lines;
  for (auto& l : Split(TrimSpace(text), "\n")) lines.push_back(TrimSpace(l));
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
  return Join(lines, " ");
}

Status runCmdFile(const Context& ctx, const std::string& script, const LogStep& log) {
  // The script runs from one batch file, so variables set by its first line are still there for
  // the next. The first line must be run with "call", or control would not come back for the
  // second.
  VW_ASSIGN(std::string file, privateFile("vw-", ".cmd", "@echo off\r\n" + crlf(script) + "\r\n"));
  platform::ProcessSpec proc;
  proc.program = platform::cmdExe();
  proc.argv0 = "cmd.exe";
  proc.args = {"/C", file};
  platform::RunOutput run = platform::RunProcess(ctx, proc);
  (void)fs().Remove(file);
  if (run.ok()) return Ok();
  std::vector<std::string> lines = Split(TrimSpace(run.output), "\n");
  // At most the last six lines reach the log, where tools usually print their reason; for ten
  // lines, from is 4.
  size_t from = lines.size() > 6 ? lines.size() - 6 : 0;
  for (size_t i = from; i < lines.size(); ++i) {
    std::string l = TrimSpace(lines[i]);
    if (!l.empty() && log) log("warn", l);
  }
  std::string trimmed = TrimSpace(script);
  std::string word = trimmed.substr(0, trimmed.find_first_of(" \t\r\n"));
  return Fail(Error::WrapText(word + " failed (" + run.err->message() + ")", *run.err));
}

// ---- Texts ---------------------------------------------------------------------

std::string usbPartitionScript(int disk, const std::string& letter, const std::string& second) {
  // The order matters to diskpart: each command acts on the disk or partition last selected or
  // made, so "active" must come before the second partition is created. "clean" drops the disk's
  // whole partition table.
  std::vector<std::string> lines{"select disk " + std::to_string(disk), "clean", "convert mbr"};
  if (second.empty()) {
    lines.insert(lines.end(), {"create partition primary", "format quick fs=fat32 label=\"VW-BOOT\"", "active",
                               "assign letter=" + letter});
  } else {
    // The size is in megabytes, so the FAT32 boot partition gets 2 GB and the NTFS one, made
    // without a size, the rest of the disk.
    lines.insert(lines.end(), {"create partition primary size=2048", "format quick fs=fat32 label=\"VW-BOOT\"",
                               "active", "assign letter=" + letter, "create partition primary",
                               "format quick fs=ntfs label=\"VW-DATA\"", "assign letter=" + second});
  }
  lines.push_back("exit");
  std::string out;
  for (const auto& l : lines) out += l + "\r\n";
  return out;
}

// Windows PE runs this at start, with its own system on X:. The tool's path must match the folder
// and file name buildRecovery writes into the mounted image. A failing powercfg doesn't keep the
// tool from starting.
std::string startnetScript() {
  return "@echo off\r\nwpeinit\r\npowercfg /s 8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c >nul 2>&1\r\n"
         "X:\\Vaultwick\\bootmend.exe\r\n";
}

std::string recoveryReadme() {
  // The folder names in the text must stay in step with driversDir in buildRecovery.
  const std::string title = "Vaultwick Recovery USB";
  return crlf(title + "\n" + std::string(title.size(), '=') +
              "\n\n"
              "To start a computer from this drive:\n"
              "  1. Plug the drive in and switch the computer on.\n"
              "  2. Press the boot-menu key at once (F12, F11, F9 or Esc, depending on the maker)\n"
              "     and choose this USB drive - or put USB first in the BIOS boot order.\n"
              "  3. The Vaultwick restore tool opens by itself.\n"
              "\n"
              "Restoring onto a different computer:\n"
              "  Put its storage (SATA, NVMe, RAID) and chipset drivers (.inf files) into the\n"
              "  folder \"drivers\" inside \"Vaultwick\" on this drive. The restore tool adds them\n"
              "  to Windows before its first start.\n");
}

// ---- The build -----------------------------------------------------------------

Result<engine::RecoveryResult> buildRecovery(const Context& ctx, const engine::RecoveryRequest& req,
                                             const engine::StepFn& step, const LogStep& log,
                                             const RecoveryEnv& env) {
  if (env.tool.size() < kMinToolBytes) return Fail("the restore tool is missing from this build");
  const KitPaths kit = adkPaths();
  const std::string work = workFolder();
  const std::string mount = winpath::Join(work, "mount");
  const std::string bootWim = winpath::Join({work, "media", "sources", "boot.wim"});
  // Used before the build and again in the clean-up. The unmount must come before the work folder
  // is deleted, because the mount point lies inside it.
  const std::vector<std::string> discard{"/English", "/Unmount-Image", "/MountDir:" + mount, "/Discard"};

  // A link in the work folder's place would make the clean-up reach into
  // another folder.
  if (passesLink(work) || holdsLink(work))
    return Fail("the work folder " + work + " is or contains a link; remove it and try again");
  // Clears what an interrupted build left behind, since copype refuses a folder that exists.
  // Errors are ignored, as there is usually nothing to unmount.
  step("Preparing (removing old build files)");
  (void)runDism(ctx, discard, {});
  (void)fs().RemoveAll(work);

  std::string isoStage;  // the private folder the ISO is made in
  // Runs on each return from here on, success included. It uses a background context, so a
  // cancelled build is still unmounted, and it captures by reference, so it sees isoStage when
  // that is set later. The strings it uses must be declared before it.
  struct Cleanup {
    std::function<void()> fn;
    ~Cleanup() { fn(); }
  } cleanup{[&] {
    (void)runDism(Context::Background(), discard, {});
    (void)fs().RemoveAll(work);
    if (!isoStage.empty()) (void)fs().RemoveAll(isoStage);
  }};

  const std::string setEnv = "call \"" + kit.envScript + "\" >nul";
  step("Copying Windows PE files (copype)");
  VW_TRY(runCmdFile(ctx, setEnv + "\ncall copype amd64 \"" + work + "\"", log));
  if (auto err = ctx.Err()) return Fail(*err);
  // copype can end without an error and still leave no image, so the file itself is the test.
  if (!fileExists(bootWim))
    return Fail(std::string("copype did not create boot.wim ") + kEnDash +
                " check that the Windows PE add-on matches the ADK version");

  step("Adding the Vaultwick restore tool");
  DismResult mounted =
      runDism(ctx, {"/English", "/Mount-Image", "/ImageFile:" + bootWim, "/Index:1", "/MountDir:" + mount}, {});
  if (mounted.Err) return Fail(Error::Wrap("mounting boot.wim failed", *mounted.Err));
  const std::string toolDir = winpath::Join(mount, "Vaultwick");
  Status made = fs().Mkdir(toolDir, 0755);
  if (!made && !platform::IsExist(made.error())) return Fail(made.error());
  VW_TRY(platform::WriteWholeFile(winpath::Join(toolDir, "bootmend.exe"), env.tool, 0755));
  VW_TRY(platform::WriteWholeFile(winpath::Join({mount, "Windows", "System32", "startnet.cmd"}), startnetScript(),
                                  0644));
  if (!req.drivers.empty()) {
    step("Adding drivers from " + req.drivers);
    DismResult added = runDism(
        ctx, {"/English", "/Image:" + mount, "/Add-Driver", "/Driver:" + req.drivers, "/Recurse", "/ForceUnsigned"},
        {});
    // Drivers are an extra: a failure is logged and the build goes on without them.
    if (added.Err) log("warn", "Some drivers could not be added: " + added.Err->message());
  }
  // The last point where a stop throws the image changes away; the clean-up then discards the
  // mount.
  if (auto err = ctx.Err()) return Fail(*err);
  step("Saving the recovery image");
  DismResult saved = runDism(ctx, {"/English", "/Unmount-Image", "/MountDir:" + mount, "/Commit"}, {});
  if (saved.Err) return Fail(Error::Wrap("saving boot.wim failed", *saved.Err));

  engine::RecoveryResult result;
  if (!req.usb.empty()) {
    const std::string L = req.usb;
    step("Preparing USB drive " + L + ":");
    std::optional<engine::USBDrive> drive;
    // The list is read afresh just before erasing, since sticks may have been swapped during the
    // long steps above. Only a disk's first letter matches, not its later ones.
    for (auto& d : usbDrives())
      if (d.Letter == L) drive = d;
    if (!drive) return Fail("USB drive " + L + ": is no longer connected");
    // Letter, disk number and size must all agree: a stick chosen as disk 2 that is now disk 3 is
    // refused. A negative req.disk skips this comparison.
    if (req.disk >= 0 && (drive->Disk != req.disk || drive->Size != req.size))
      return Fail("USB drive " + L + ": is not the drive that was chosen; nothing was erased. Check the drive and try again");
    const std::string U = freeLetter(L);
    const bool two = drive->Size > kTwoPartitionsAbove && !U.empty();
    VW_ASSIGN(std::string script, privateFile("vw-usb-", ".txt", usbPartitionScript(drive->Disk, L, two ? U : "")));
    platform::ProcessSpec dp;
    dp.program = winpath::Join({platform::SystemRoot(), "System32", "diskpart.exe"});
    (void)platform::PlaceStandIn(dp.program, "diskpart");
    dp.argv0 = "diskpart.exe";
    dp.args = {"/s", script};
    platform::RunOutput parted = platform::RunProcess(ctx, dp);
    (void)fs().Remove(script);
    if (!parted.ok()) return Fail("preparing the USB drive failed: " + lastLines(parted.output, 3));

    bool back = false;
    // Windows needs a while to mount the new volume. Up to 20 tries are made, with the one-second
    // pause Media sets, so about 20 seconds; a total size above 0 means the volume answers.
    for (int i = 0; i < 20 && !back; ++i) {
      if (env.pause) env.pause(ctx);
      if (auto err = ctx.Err()) return Fail(*err);
      platform::RefreshMachine();
      back = platform::diskSpace(root(L)).total > 0;
    }
    if (!back) return Fail("the USB drive did not come back after formatting: " + lastLines(parted.output, 3));

    step("Copying files to the USB drive");
    if (Status copied = copyTree(ctx, winpath::Join(work, "media"), root(L)); !copied)
      return Fail("copying to the USB drive failed: " + copied.error().message());
    // Boot code is optional: a missing bootsect is passed over and a failing one only warned
    // about, as UEFI computers start without it.
    if (fileExists(kit.bootsect)) {
      platform::ProcessSpec bs;
      bs.program = kit.bootsect;
      bs.argv0 = "bootsect.exe";
      bs.args = {"/nt60", L + ":", "/force", "/mbr"};
      platform::RunOutput code = platform::RunProcess(ctx, bs);
      if (!code.ok()) log("warn", "Boot code for older (BIOS) computers not written: " + lastLines(code.output, 2));
    }
    // With two partitions the drivers and their readme go to the data partition, else to the boot
    // one. The second readme is always put on the boot partition.
    const std::string dataRoot = root(two ? U : L);
    const std::string driversDir = winpath::Join({dataRoot, "Vaultwick", "drivers"});
    (void)fs().MkdirAll(driversDir, 0755);
    (void)platform::WriteWholeFile(winpath::Join({dataRoot, "Vaultwick", "README.txt"}), recoveryReadme(), 0644);
    (void)platform::WriteWholeFile(winpath::Join(root(L), "Vaultwick-README.txt"), recoveryReadme(), 0644);
    // These are plain copies for the restore tool to add to the restored Windows, apart from those
    // built into boot.wim above.
    if (!req.drivers.empty()) {
      if (Status copied = copyTree(ctx, req.drivers, driversDir); !copied)
        log("warn", "Drivers not copied to the USB drive: " + copied.error().message());
    }
    if (two) {
      log("info", "Drive " + U + ": (VW-DATA) on the same USB stick can hold drivers " + kEnDash +
                      " and disk images too.");
    }
    result.usb = L;
  } else {
    step("Creating the ISO file");
    const std::string iso = recoveryISOPath();
    const std::string isoDir = winpath::Parent(iso);
    if (passesLink(isoDir) || holdsLink(isoDir))
      return Fail("the ISO folder " + isoDir + " is or contains a link; remove it and try again");
    (void)fs().MkdirAll(isoDir, 0755);
    (void)fs().Remove(iso);
    // Made where no other user can reach, then moved into place.
    VW_ASSIGN(std::string rnd, RandHex(12));
    isoStage = winpath::Join(platform::dataDir(), "iso-" + rnd);
    Status staged = fs().Mkdir(isoStage, 0700);
    const std::string stagedIso = winpath::Join(isoStage, winpath::Base(iso));
    // Each step below runs only while staged holds no error, so the first failure is the one
    // logged. The ISO gets its final name only after it was made in full.
    if (staged) {
      staged = runCmdFile(ctx, setEnv + "\ncall \"" + kit.mediaScript + "\" /ISO /F \"" + work + "\" \"" + stagedIso + "\"",
                          log);
    }
    if (staged && !fileExists(stagedIso)) staged = Fail("MakeWinPEMedia made no ISO file");
    if (staged) staged = fs().Rename(stagedIso, iso);
    if (!staged) {
      log("warn", "ISO not created: " + staged.error().message());
    } else {
      log("info", "ISO: " + iso + " (can be written to a USB drive with Rufus or Ventoy, or used in a virtual machine)");
      result.iso = iso;
    }
  }
  // Failures on the USB path have returned already, so this is reached with both empty only when
  // the ISO failed; its reason is in the log.
  if (result.iso.empty() && result.usb.empty()) return Fail("neither the ISO nor the USB drive could be made");
  return result;
}

// ---- The hand-off ----------------------------------------------------------------

void SetCarriedTool(std::string_view bytes) {
  std::lock_guard<std::mutex> lk(g_toolMu);
  g_tool.assign(bytes);
}

namespace {

// Holds no state of its own, so each call looks at the computer anew.
class Media final : public engine::RecoveryMedia {
 public:
  engine::ADKInfo FindADK() override { return findADK(); }
  std::vector<engine::USBDrive> USBDrives() override { return usbDrives(); }
  std::string ISOPath() override { return recoveryISOPath(); }
  Result<engine::RecoveryResult> Build(const Context& ctx, const engine::RecoveryRequest& req,
                                       const engine::StepFn& step, const LogStep& log) override {
    RecoveryEnv env;
    {
      // The tool is copied under the lock, which is then released, so a long build doesn't block
      // SetCarriedTool and keeps the same bytes throughout.
      std::lock_guard<std::mutex> lk(g_toolMu);
      env.tool = g_tool;
    }
    // The wait's result is dropped because buildRecovery checks the context right after each
    // pause.
    env.pause = [](const Context& c) { (void)c.WaitFor(std::chrono::seconds(1)); };
    return buildRecovery(ctx, req, step, log, env);
  }
};

}  // namespace

std::shared_ptr<engine::RecoveryMedia> NewRecoveryMedia() { return std::make_shared<Media>(); }

}  // namespace vw::image

// The recovery-medium builder against the simulated computer: the kit's
// discovery, the USB drive list and free letters, and whole builds through
// the stand-in kit, cmd.exe, DISM (real WIM files), diskpart, bootsect and
// MakeWinPEMedia (a real ISO file made by xorriso).
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "base/text.h"
#include "image/recovery_media.h"
#include "image_recovery_fixture.h"
#include "platform/disks.h"
#include "platform/fs.h"

namespace vw::image {
namespace {

using testing::RecoveryMachine;
using testing::kGiB;
namespace stdfs = std::filesystem;

class RecoveryMedia : public RecoveryMachine {};

TEST_F(RecoveryMedia, KitIsFoundByRegistryValueElseInProgramFiles) {
  Json d = Description();
  d["environment"]["ProgramFiles(x86)"] = "C:\\Program Files (x86)";
  Install(d);
  // With no registry value the root is put together from ProgramFiles(x86). It is returned
  // although nothing exists there, so a root alone does not mean an installed kit.
  EXPECT_EQ(adkRoot(), "C:\\Program Files (x86)\\Windows Kits\\10\\");
  EXPECT_FALSE(findADK().Installed);

  d["registry"] = {{"SOFTWARE\\Microsoft\\Windows Kits\\Installed Roots", {{"KitsRoot10", "D:\\Other\\"}}}};
  Install(d);
  EXPECT_EQ(adkRoot(), "D:\\Other\\");
  d["registry"][testing::kKitKey] = {{"KitsRoot10", testing::kKitRoot}};
  Install(d);
  EXPECT_EQ(adkRoot(), testing::kKitRoot);
  EXPECT_EQ(adkPaths().bootsect,
            "C:\\Kits\\10\\Assessment and Deployment Kit\\Deployment Tools\\amd64\\BCDBoot\\bootsect.exe");

  // The kit without the Windows PE add-on, then with it.
  InstallKit(false);
  // InstallKit(false) writes only the environment script and bootsect. That is enough for
  // Installed, while WinPE also needs the add-on's files.
  auto adk = findADK();
  EXPECT_TRUE(adk.Installed);
  EXPECT_FALSE(adk.WinPE);
  InstallKit(true);
  EXPECT_TRUE(findADK().WinPE);
  // The path starts with the PUBLIC folder that the fixture sets.
  EXPECT_EQ(recoveryISOPath(), "C:\\Users\\Public\\Documents\\Vaultwick Recovery\\Vaultwick-Recovery.iso");
}

TEST_F(RecoveryMedia, UsbDrivesKeepUsbAndRemovableDisksAndNeverTheSystemDisk) {
  Json d = Description();
  d["disks"][0]["bus"] = 7;  // Windows itself on a USB disk is still never offered
  auto disk = [&](int n, int64_t size, int bus, bool removable, std::vector<std::string> letters) {
    Json parts = Json::array();
    // Partition sizes are a quarter of the disk, so a size taken from a partition could not pass
    // for the disk's own size checked below.
    for (size_t i = 0; i < letters.size(); ++i)
      parts.push_back({{"number", i + 1}, {"type", "Basic"}, {"size", size / 4}, {"letter", letters[i]}});
    d["disks"].push_back({{"number", n}, {"size", size}, {"vendor", "WD"}, {"product", "Passport"},
                          {"bus", bus}, {"removable", removable}, {"partitions", parts}});
  };
  auto drive = [&](const std::string& l, const std::string& type) {
    // Each drive has 100 bytes in total and 40 free, so it adds 60 to the used space of its disk.
    d["drives"].push_back(Drive(l, "u" + l, type, 100, 40));
    stdfs::create_directories(Host("u" + l));
  };
  disk(2, 2000 * kGiB, 7, false, {"G", "H"});  // a USB hard disk with two partitions
  disk(3, 64 * kGiB, 12, false, {"I"});        // a card reader (SD)
  disk(4, 500 * kGiB, 11, false, {"J"});       // a SATA disk
  disk(5, 8 * kGiB, 11, true, {"K"});          // removable media on another bus
  for (auto [l, t] : {std::pair{"G", "fixed"}, {"H", "fixed"}, {"I", "removable"}, {"J", "fixed"}, {"K", "removable"}})
    drive(l, t);
  for (int i = 0; i < 6; ++i) WriteHost("uG/file" + std::to_string(i), "x");
  for (int i = 0; i < 4; ++i) WriteHost("uH/doc" + std::to_string(i), "x");
  stdfs::create_directories(Host("uH/System Volume Information"));
  stdfs::create_directories(Host("uH/$Recycle.Bin"));
  Install(d);

  // Disks 2, 3 and 5 remain: bus 7, bus 12, and removable media on bus 11. Disk 4 is on bus 11
  // without the removable flag, and disk 0 is left out in spite of its bus.
  auto drives = usbDrives();
  ASSERT_EQ(drives.size(), 3u);
  EXPECT_EQ(drives[0].Letter, "G");
  EXPECT_EQ(drives[0].Letters, (std::vector<std::string>{"G", "H"}));
  // Six files on G: and four on H: make 10. System Volume Information and $Recycle.Bin are not
  // counted, so a stick holding nothing else does not look used.
  EXPECT_EQ(drives[0].Count, 10);
  // The item list stops at eight while Count goes on. G: gives file0 to file5, which leaves room
  // for doc0 and doc1 from H:.
  EXPECT_EQ(drives[0].Items.size(), 8u);
  EXPECT_EQ(drives[0].Items[0], "G:\\file0");
  EXPECT_EQ(drives[0].Items[7], "H:\\doc1");
  // Both partitions of the disk are added up: 60 for G: and 60 for H:.
  EXPECT_EQ(drives[0].Used, 120);
  EXPECT_EQ(drives[0].Size, 2000 * kGiB);
  EXPECT_EQ(drives[0].Model, "WD Passport");
  EXPECT_EQ(drives[0].Disk, 2);
  EXPECT_EQ(drives[0].Label, "STICK");
  EXPECT_EQ(drives[1].Letter, "I");
  EXPECT_EQ(drives[2].Letter, "K");

  // Without the system disk's number nothing is safe to offer.
  d["disks"][0]["partitions"][2]["letter"] = "";
  // With the letter cleared, the system drive can no longer be traced to a disk number. The list
  // must then be empty, even though disks 2, 3 and 5 are unchanged.
  Install(d);
  EXPECT_TRUE(usbDrives().empty());
}

TEST_F(RecoveryMedia, FreeLetterAvoidsUsedMappedAndRememberedLetters) {
  struct Case {
    const char* name;
    std::vector<std::string> drives;  // extra drive letters in use
    std::vector<std::string> mapped;  // network drives of signed-in users
    std::vector<std::string> remembered;
    const char* avoid;
    const char* want;
  };
  // G to Y without X, which the description already uses, and without G. The list ends at Y, so
  // the "none free" case also shows that Z is not handed out.
  std::vector<std::string> allButG;
  for (char c = 'G'; c <= 'Y'; ++c)
    if (c != 'X' && c != 'G') allButG.push_back(std::string(1, c));
  std::vector<std::string> all = allButG;
  all.push_back("G");
  // The caller's letter is given in lower case in the second case and must still match G. A
  // remembered letter is only a second choice: it is skipped while H is free, but used once the
  // other letters are taken.
  const std::vector<Case> cases = {
      {"first free", {}, {}, {}, "", "G"},
      {"avoided by the caller", {}, {}, {}, "g", "H"},
      {"mapped by a user", {}, {"G", "H"}, {}, "", "I"},
      {"remembered is passed over", {}, {}, {"G"}, "", "H"},
      {"remembered is taken last", allButG, {}, {"G"}, "", "G"},
      {"none free", all, {}, {}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json d = Description();  // C D E F X in use
    for (const auto& l : c.drives) d["drives"].push_back(Drive(l, "c", "fixed", 1, 1));
    Json reg = Json::object();
    // A user's mapped drive is a key named by its letter under Network in that user's part of the
    // registry, so these letters do not appear among the machine's drives.
    for (const auto& l : c.mapped) reg["HKEY_USERS\\S-1-5-21-1-2-3-1001\\Network\\" + l] = {{"RemotePath", "\\\\nas\\x"}};
    Json mounted = Json::object();
    // These two values are present in every case. The volume entry carries no drive letter and
    // must not be mistaken for a remembered one.
    mounted["\\DosDevices\\C:"] = "x";
    mounted["\\??\\Volume{1234}"] = "x";
    for (const auto& l : c.remembered) mounted["\\DosDevices\\" + l + ":"] = "x";
    reg["SYSTEM\\MountedDevices"] = mounted;
    d["registry"] = reg;
    Install(d);
    EXPECT_EQ(freeLetter(c.avoid), c.want);
  }
}

TEST_F(RecoveryMedia, TextsOfTheMedium) {
  EXPECT_EQ(startnetScript(),
            "@echo off\r\nwpeinit\r\npowercfg /s 8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c >nul 2>&1\r\n"
            "X:\\Vaultwick\\bootmend.exe\r\n");
  // A blank line counts as a line. After trimming the ends, the last three lines are an empty one,
  // "c" and "d", and joining them with spaces gives the leading space in " c d".
  EXPECT_EQ(lastLines("  a\r\n b \n\n c\n  d  \n", 3), " c d");
  EXPECT_EQ(lastLines("one\ntwo", 3), "one two");
  const std::string readme = recoveryReadme();
  // The title and its underline are 22 characters each plus a line end of two, so the first 48
  // characters are exactly these two lines.
  EXPECT_EQ(readme.substr(0, 48), "Vaultwick Recovery USB\r\n======================\r\n");
  // The first line feed must directly follow a carriage return, which shows that the text uses
  // Windows line ends.
  EXPECT_EQ(readme.find("\n", 0) , readme.find("\r\n") + 1);
  EXPECT_NE(readme.find("F12, F11, F9 or Esc"), std::string::npos);
}

// An ISO build: a real ISO whose boot.wim carries the start script and the
// restore tool byte for byte; nothing of the build is left behind.
TEST_F(RecoveryMedia, IsoBuildCarriesStartScriptAndToolAndLeavesNoWorkFolder) {
  Install(WithStick(4 * kGiB));
  InstallKit();
  Recorded rec;
  // An empty request names no USB drive, so only the ISO is made and the connected stick stays out
  // of the build.
  auto r = Build({}, rec);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->iso, recoveryISOPath());
  EXPECT_EQ(r->usb, "");
  EXPECT_EQ(rec.steps, (std::vector<std::string>{"Preparing (removing old build files)",
                                                 "Copying Windows PE files (copype)",
                                                 "Adding the Vaultwick restore tool", "Saving the recovery image",
                                                 "Creating the ISO file"}));
  EXPECT_TRUE(rec.logged("info", "ISO: " + r->iso +
                                     " (can be written to a USB drive with Rufus or Ventoy, or used in a virtual machine)"));
  EXPECT_FALSE(stdfs::exists(HostOf("C:\\VaultwickPE")));
  // No script, staging folder or mount record is left in the data folder.
  for (const auto& e : stdfs::directory_iterator(HostOf(platform::dataDir())))
    EXPECT_FALSE(HasPrefix(e.path().filename().string(), "vw-") || HasPrefix(e.path().filename().string(), "iso-"))
        << e.path();

  const std::string iso = HostOf(r->iso);
  const std::string out = root_ + "/from-iso";
  stdfs::create_directories(out);
  // The paths are quoted for the shell because the ISO's folder name contains a space.
  const std::string cmd = "xorriso -osirrox on -indev '" + iso + "' -extract /sources/boot.wim '" + out +
                          "/boot.wim' -extract /bootmgr '" + out + "/bootmgr' >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(ReadFileHost(out + "/bootmgr"), "BOOTMGR");
  auto files = testing::wimFiles(out + "/boot.wim", 1, root_);
  EXPECT_EQ(files["Windows/System32/startnet.cmd"], startnetScript());
  // The comparison is made inside EXPECT_TRUE so that a mismatch does not print the whole binary.
  EXPECT_TRUE(files["Vaultwick/bootmend.exe"] == tool_) << "the carried tool differs";
  EXPECT_EQ(files["Windows/System32/cmd.exe"], "MZ");
  // The change must be saved into the existing image. A second image in the file would mean it had
  // been appended instead.
  EXPECT_EQ(testing::wimImages(out + "/boot.wim").size(), 1u);
}

// The partitioning script follows the stick's size and the free letters.
TEST_F(RecoveryMedia, UsbPartitionScriptsBySizeAndFreeLetter) {
  // The stick keeps its own letter G, and the single FAT32 partition takes the whole disk.
  const std::string one =
      "select disk 1\r\nclean\r\nconvert mbr\r\ncreate partition primary\r\n"
      "format quick fs=fat32 label=\"VW-BOOT\"\r\nactive\r\nassign letter=G\r\nexit\r\n";
  // The boot partition is limited to 2048 MB and keeps G. The rest becomes an NTFS partition with
  // the next free letter, H.
  const std::string two =
      "select disk 1\r\nclean\r\nconvert mbr\r\ncreate partition primary size=2048\r\n"
      "format quick fs=fat32 label=\"VW-BOOT\"\r\nactive\r\nassign letter=G\r\ncreate partition primary\r\n"
      "format quick fs=ntfs label=\"VW-DATA\"\r\nassign letter=H\r\nexit\r\n";
  struct Case {
    const char* name;
    int64_t size;
    bool lettersFree;
    std::string script;
  };
  // The limit is exclusive: 6442450944 bytes are exactly 6 GiB and still give one partition. A
  // large stick also falls back to one partition when no second letter can be assigned.
  for (const auto& c : std::vector<Case>{{"4 GiB", 4 * kGiB, true, one},
                                          {"exactly 6 GiB", 6442450944, true, one},
                                          {"32 GiB", 32 * kGiB, true, two},
                                          {"32 GiB, no letter free", 32 * kGiB, false, one}}) {
    SCOPED_TRACE(c.name);
    Json d = WithStick(c.size);
    if (!c.lettersFree) {
      for (char l = 'H'; l <= 'Y'; ++l)
        if (l != 'X') d["drives"].push_back(Drive(std::string(1, l), "c", "fixed", 1, 1));
    }
    // Removes the state saved by the previous case, so that each one starts from the stick as
    // described and diskpart.last can only come from this build.
    stdfs::remove_all(Host("machine.json.state"));
    Install(d);
    InstallKit();
    Recorded rec;
    // The request carries the drive letter, the drivers folder, the typed confirmation, and the
    // disk number and size seen when the drive was chosen. The last two must still match the
    // connected disk.
    auto r = Build({"G", "", "ERASE G", 1, c.size}, rec);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->usb, "G");
    EXPECT_EQ(ReadFileHost(State("diskpart.last")), c.script);
  }
}

// A 32 GiB stick: boot files on VW-BOOT, the drivers folder and README on
// VW-DATA; a 4 GiB stick holds everything on its one partition.
TEST_F(RecoveryMedia, UsbBuildFillsTheStickAndPlacesReadmesAndDrivers) {
  WriteHost("d/Drivers/nvme/nvme.inf", "[Version]");
  WriteHost("d/Drivers/nvme/nvme.sys", "SYS");
  for (int64_t size : {32 * kGiB, 4 * kGiB}) {
    SCOPED_TRACE(size);
    stdfs::remove_all(Host("machine.json.state"));
    Install(WithStick(size));
    InstallKit();
    // DISM refuses the drivers here. That must end in a warning only, and the drivers folder is
    // still copied to the stick.
    ScriptDism(Json::array({{{"match", "/Add-Driver"}, {"output", "Error: 0x80070002 No driver packages were found.\n"}, {"exit", 2}}}));
    Recorded rec;
    auto r = Build({"G", "D:\\Drivers", "ERASE G", 1, size}, rec);
    ASSERT_TRUE(r) << r.error().message();
    // The build has repartitioned the stick, so the machine is read again before HostOf resolves
    // G: and H:.
    platform::RefreshMachine();
    const bool two = size > kTwoPartitionsAbove;
    const std::string data = two ? "H:\\" : "G:\\";
    EXPECT_EQ(ReadFileHost(HostOf("G:\\bootmgr")), "BOOTMGR");
    EXPECT_TRUE(stdfs::exists(HostOf("G:\\sources\\boot.wim")));
    EXPECT_EQ(ReadFileHost(HostOf("G:\\Vaultwick-README.txt")), recoveryReadme());
    EXPECT_EQ(ReadFileHost(HostOf(data + "Vaultwick\\README.txt")), recoveryReadme());
    EXPECT_EQ(ReadFileHost(HostOf(data + "Vaultwick\\drivers\\nvme\\nvme.inf")), "[Version]");
    // With two partitions the Vaultwick folder lives on H: and must not appear on the boot
    // partition. With one, it sits next to the boot files.
    EXPECT_EQ(stdfs::exists(HostOf("G:\\Vaultwick")), !two);
    EXPECT_TRUE(rec.logged("warn", "Some drivers could not be added: Error: 0x80070002 No driver packages were found."));
    EXPECT_EQ(rec.logged("info", "Drive H: (VW-DATA) on the same USB stick can hold drivers \xE2\x80\x93 and disk images too."), two);
    auto boot = Json::parse(ReadFileHost(State("bootsect.json")));
    EXPECT_EQ(boot["G"]["code"], "nt60");
    EXPECT_FALSE(stdfs::exists(HostOf("C:\\VaultwickPE")));
  }
}

TEST_F(RecoveryMedia, FailuresEndTheBuildAndCleanUp) {
  Install(WithStick(4 * kGiB));
  InstallKit();
  {
    SCOPED_TRACE("tool missing");
    // Five bytes are below kMinToolBytes, so the build is refused before a medium without a
    // working restore tool can be made.
    env_.tool = "short";
    Recorded rec;
    auto r = Build({}, rec);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the restore tool is missing from this build");
    env_.tool = tool_;
  }
  {
    SCOPED_TRACE("copype fails");
    ScriptTool("copype", Json::array({{{"match", "amd64"}, {"output", "line1\nERROR: Failed to copy\n"}, {"exit", 1}}}));
    Recorded rec;
    auto r = Build({}, rec);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "call failed (exit status 1)");
    // The logged line is the tool's error alone, without the "line1" printed before it.
    EXPECT_TRUE(rec.logged("warn", "ERROR: Failed to copy"));
    EXPECT_FALSE(stdfs::exists(HostOf("C:\\VaultwickPE")));
    EXPECT_FALSE(stdfs::exists(HostOf(recoveryISOPath())));
    stdfs::remove(State("copype.json"));
  }
  {
    SCOPED_TRACE("the stick was swapped: nothing is erased");
    Recorded rec;
    // Letter and disk number match the connected stick, but the request says 8 GiB and the disk
    // has 4 GiB. The size alone must stop the build.
    auto r = Build({"G", "", "ERASE G", 1, 8 * kGiB}, rec);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "USB drive G: is not the drive that was chosen; nothing was erased. Check the drive and try again");
    // No earlier block starts diskpart, so a missing run record proves that it was not called at
    // all.
    EXPECT_FALSE(stdfs::exists(State("diskpart.runs")));
    EXPECT_TRUE(stdfs::exists(Host("g")));
  }
  {
    SCOPED_TRACE("the stick is gone");
    Recorded rec;
    auto r = Build({"J", "", "ERASE J", -1, 0}, rec);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "USB drive J: is no longer connected");
  }
  {
    SCOPED_TRACE("MakeWinPEMedia fails");
    ScriptTool("makewinpemedia", Json::array({{{"match", "/ISO"}, {"output", "ERROR: disk full\n"}, {"exit", 1}}}));
    Recorded rec;
    auto r = Build({}, rec);
    ASSERT_FALSE(r);
    // A failed ISO is first logged as a warning. The build fails as a whole because no USB drive
    // was asked for and nothing else was made.
    EXPECT_EQ(r.error().message(), "neither the ISO nor the USB drive could be made");
    EXPECT_TRUE(rec.logged("warn", "ISO not created: call failed (exit status 1)"));
    stdfs::remove(State("makewinpemedia.json"));
  }
}

// A link where the work folder or the ISO folder goes is refused, and what
// it points to is left alone.
TEST_F(RecoveryMedia, LinksInTheWorkOrIsoFolderAreRefused) {
  Install(WithStick(4 * kGiB));
  InstallKit();
  WriteHost("d/precious/keep.txt", "keep");
  struct Case {
    const char* name;
    std::string link;  // host path of the link
    const char* error;
  };
  for (const auto& c : std::vector<Case>{
           {"work folder is a link", Host("c/VaultwickPE"),
            "the work folder C:\\VaultwickPE is or contains a link; remove it and try again"},
           {"work folder holds a link", Host("c/VaultwickPE/media"),
            "the work folder C:\\VaultwickPE is or contains a link; remove it and try again"},
           {"ISO folder is a link", Host("c/Users/Public/Documents/Vaultwick Recovery"),
            "the ISO folder C:\\Users\\Public\\Documents\\Vaultwick Recovery is or contains a link; remove it and try again"},
       }) {
    SCOPED_TRACE(c.name);
    // For the second case this creates a real work folder, with the link placed inside it.
    stdfs::create_directories(stdfs::path(c.link).parent_path());
    stdfs::create_directory_symlink(Host("d/precious"), c.link);
    Recorded rec;
    auto r = Build({}, rec);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    // Clearing the folder by following the link would have deleted this file.
    EXPECT_EQ(ReadFileHost(Host("d/precious/keep.txt")), "keep");
    // Removes the link itself and not the folder it points to, so the next case can use the same
    // target.
    stdfs::remove(c.link);
    stdfs::remove_all(Host("c/VaultwickPE"));
  }
}

// Cancelling while copype runs: the build stops, the mount is discarded
// and the work folder removed.
TEST_F(RecoveryMedia, CancelDuringCopypeDiscardsMountAndRemovesWorkFolder) {
  Install(WithStick(4 * kGiB));
  InstallKit();
  // The wait is far longer than the build needs to reach the cancel, so copype is still running
  // when it comes.
  ScriptTool("copype", Json::array({{{"match", "amd64"}, {"sleep_ms", 60000}}}));
  Context ctx = Context::Background().WithCancel();
  // Build blocks until it ends, so the cancel has to come from a second thread.
  std::thread canceller([&] {
    // copype records its run once the work folder is laid out.
    while (!stdfs::exists(State("copype.runs"))) std::this_thread::yield();
    ctx.Cancel();
  });
  Recorded rec;
  auto r = Build({}, rec, ctx);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(ctx.Err());
  EXPECT_FALSE(stdfs::exists(HostOf("C:\\VaultwickPE")));
  auto runs = DismRuns();
  ASSERT_FALSE(runs.empty());
  // The last DISM call must be the discard, even though the cancel came in the copype step, ahead
  // of the one that adds the restore tool.
  EXPECT_EQ(runs.back(), (std::vector<std::string>{"/English", "/Unmount-Image", "/MountDir:C:\\VaultwickPE\\mount", "/Discard"}));
}

}  // namespace
}  // namespace vw::image

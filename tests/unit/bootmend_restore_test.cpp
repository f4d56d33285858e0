// Applying a restore point: the disk partitioned by diskpart, each drive's
// real WIM image applied by DISM, drivers offered, the restored registry
// prepared and the boot files made, each step numbered; every failure.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "base/text.h"
#include "bootmend/plan.h"
#include "bootmend/restore.h"
#include "bootmend_fixture.h"

namespace vw::bootmend {
namespace {

using testing::kGiB;
using testing::treeFiles;

// Plays whole restores on a simulated recovery machine. SetUp plants the source drives,
// RestoreWith captures them into a chain, plans a 500 GB disk and runs doRestore with typed
// answers, and the tests then read the printed steps, the recorded tool runs and the restored
// trees. The output and the waits gather in out_ and slept_, which SetUp empties, so table tests
// call TearDown and SetUp before each case. The last test checks the RegistryFix command list
// directly, with no machine.
const char* const kHive = R"({"keys": {
  "MountedDevices": {"\\DosDevices\\C:": "0011"},
  "ControlSet001\\Services\\storahci": {"Start": 3},
  "ControlSet001\\Services\\storahci\\StartOverride": {"0": 3},
  "ControlSet001\\Services\\stornvme": {"Start": 3}
}})";

class Restore : public testing::RecoveryMachine {
 protected:
  void SetUp() override {
    RecoveryMachine::SetUp();
    // Emptied by hand because the table tests call SetUp again on the same fixture object, which
    // would still hold the output and waits of the case before.
    out_.str("");
    slept_.clear();
    WriteHost("src/c/Windows/System32/config/SYSTEM", kHive);
    WriteHost("src/c/Users/ann/letter.txt", "Dear customer");
    WriteHost("src/c/Program Files/Tally/tally.exe", std::string(200000, 'T'));
    const char* tools = std::getenv("VW_TOOLS_DIR");
    ASSERT_NE(tools, nullptr);
    // Goes into the source tree, so the image carries it and it comes back as
    // T:\Windows\System32\bcdboot.exe. The copy needs the System32 folder, made when the SYSTEM
    // hive was written above, and copy_file throws if the target is already there.
    std::filesystem::copy_file(std::string(tools) + "/bcdboot", Host("src/c/Windows/System32/bcdboot.exe"));
    WriteHost("src/d/Scans/scan1.pdf", "scan one");
    // An empty file, so the tree comparison also covers content of zero length.
    WriteHost("src/d/Scans/old/scan0.pdf", "");
  }

  // Images C: and D: (or the given drives) into one chain on E: and
  // restores its only version onto disk 0 with the given answers typed.
  Status RestoreWith(const std::string& typed, std::vector<image::ImageVolume> vols = {}) {
    // With no drives given, C: and D: are used. The second argument is the size the step lines
    // print: 30 * kGiB shows as "(30.0 GB)".
    if (vols.empty()) vols = {Vol("C", 30 * kGiB, 100 * kGiB, true), Vol("D", kGiB, 50 * kGiB, false, "Data")};
    // Each image is taken from the source folder named by the drive letter in lower case, so C:
    // reads src/c.
    for (const auto& v : vols) Capture("e/img/chains/20261216-100000/" + v.Wim, {"src/" + ToLowerAscii(v.Letter)});
    auto chain = Chain("20261216-100000", "OFFICE-PC", vols, 1);
    WriteChain("e/img/chains/20261216-100000", chain);
    Install();
    // The chain was written through the host path, but doRestore works with the machine's own
    // drive letters. This must come before the restore point is built, because the point takes a
    // copy of the chain.
    chain.Dir = "E:\\img\\chains\\20261216-100000";
    Restorable point{std::make_shared<image::ImageChain>(chain), chain.Versions[0], true};
    auto plan = MakePlan(500 * kGiB, "UEFI", "STVW", point.Version);
    if (!plan) return Fail(plan.error());
    std::istringstream in(typed);
    // An empty typed string is end of input at the first read, so it only suits restores that ask
    // nothing.
    Console con(in, out_, nullptr);
    Disk disk{0, 500 * kGiB, "Samsung SSD 870 EVO", "SATA"};
    // Waits are handed to this callback, which notes the milliseconds and returns at once, so no
    // real time passes.
    return doRestore(con, *plan, point, disk, [&](std::chrono::milliseconds d) { slept_.push_back(d.count()); });
  }

  // Picks the numbered step lines out of the console output by their "  [" prefix and drops the
  // rest, so the tests can compare numbering and order as a plain list.
  std::vector<std::string> Steps() const {
    std::vector<std::string> out;
    std::istringstream in(out_.str());
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("  [", 0) == 0) out.push_back(line);
    return out;
  }

  std::ostringstream out_;
  std::vector<int64_t> slept_;
};

TEST_F(Restore, WholeComputerWithDrivers) {
  WriteHost("e/Vaultwick/drivers/nic/e1d.INF", "[Version]");
  ASSERT_TRUE(RestoreWith("y\n"));
  EXPECT_EQ(Steps(), (std::vector<std::string>{"  [1] Preparing the disk",
                                               "  [2] Restoring drive C: (30.0 GB) \xE2\x80\x93 this takes a while",
                                               "  [3] Restoring drive D: (1.0 GB) \xE2\x80\x93 this takes a while",
                                               "  [4] Drivers found in E:\\Vaultwick\\drivers",
                                               "  [5] Preparing Windows for the new disk",
                                               "  [6] Making the disk bootable"}));
  EXPECT_EQ(slept_, std::vector<int64_t>{2000});
  EXPECT_NE(ReadState("dism.runs").find(R"(["/Image:T:\\","/Add-Driver","/Driver:E:\\Vaultwick\\drivers","/Recurse",)"
                                        R"("/ForceUnsigned"])"),
            std::string::npos);

  // The script stays in the environment's temporary folder, owner-only,
  // with CR LF line ends.
  const std::string script = ReadHost("x/Windows/TEMP/vw-disk.txt");
  // 29 characters cover two full lines and the start of a third: 13 + 2 for "select disk 0", 5 + 2
  // for "clean", then 7 for "convert".
  EXPECT_EQ(script.substr(0, 29), "select disk 0\r\nclean\r\nconvert");
  // Equal counts of CR and LF would also hold for swapped pairs or blank lines. Both of those
  // contain LF followed by CR, which is ruled out here.
  EXPECT_EQ(script.find("\n\r"), std::string::npos);
  EXPECT_EQ(std::count(script.begin(), script.end(), '\n'), std::count(script.begin(), script.end(), '\r'));
  struct stat st;
  ASSERT_EQ(::stat(Host("x/Windows/TEMP/vw-disk.txt").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Both drives hold exactly what was imaged (C: also the added driver).
  auto c = treeFiles(Host("src/c"));
  // The expected tree is the source plus this one entry, so a lost, changed or extra file on T:
  // fails the comparison.
  c["Windows/System32/DriverStore/FileRepository/e1d.INF/e1d.INF"] = "[Version]";
  EXPECT_EQ(treeFiles(DriveHost('T')), c);
  EXPECT_EQ(treeFiles(DriveHost('V')), treeFiles(Host("src/d")));
  Json disks = Json::parse(ReadState("disks.json"))["disks"];
  std::vector<std::string> parts;
  for (const auto& p : disks[0]["partitions"])
    parts.push_back(p["type"].get<std::string>() + " " + p.value("letter", "") + " " + p.value("label", ""));
  // A partition without letter or label yields empty strings, which is why "Reserved" is followed
  // by two spaces.
  EXPECT_EQ(parts, (std::vector<std::string>{"System S System", "Reserved  ", "Basic T Windows", "Basic V Data"}));

  // Control set 002 does not exist: its keys are asked for, never made.
  const std::string reg = "X:\\Windows\\System32\\reg.exe ";
  const std::string sys = "HKLM\\VW_SYS";
  // Eleven runs come from the nine commands of RegistryFix: four queries are added, one before
  // each service key's "add", and the two adds for control set 002 are left out because their
  // queries find nothing.
  EXPECT_EQ(Runs("reg"), (std::vector<std::string>{
                             reg + "load " + sys + " T:\\Windows\\System32\\config\\SYSTEM",
                             reg + "delete " + sys + "\\MountedDevices /va /f",
                             reg + "query " + sys + "\\ControlSet001\\Services\\storahci",
                             reg + "add " + sys + "\\ControlSet001\\Services\\storahci /v Start /t REG_DWORD /d 0 /f",
                             reg + "query " + sys + "\\ControlSet001\\Services\\stornvme",
                             reg + "add " + sys + "\\ControlSet001\\Services\\stornvme /v Start /t REG_DWORD /d 0 /f",
                             reg + "delete " + sys + "\\ControlSet001\\Services\\storahci\\StartOverride /f",
                             reg + "query " + sys + "\\ControlSet002\\Services\\storahci",
                             reg + "query " + sys + "\\ControlSet002\\Services\\stornvme",
                             reg + "delete " + sys + "\\ControlSet002\\Services\\storahci\\StartOverride /f",
                             reg + "unload " + sys,
                         }));
  Json hive = Json::parse(ReadState("reg-hives.json"))["hives"]["T:\\Windows\\System32\\config\\SYSTEM"]["keys"];
  // "/va" deletes the values and keeps the key, so an empty object is expected rather than an
  // absent one.
  EXPECT_EQ(hive["MountedDevices"], Json::object());
  EXPECT_EQ(hive["ControlSet001\\Services\\storahci"]["Start"], 0);
  EXPECT_EQ(hive["ControlSet001\\Services\\stornvme"]["Start"], 0);
  EXPECT_FALSE(hive.contains("ControlSet001\\Services\\storahci\\StartOverride"));
  // Four keys went in and StartOverride was deleted, which leaves three. A fourth would mean that
  // something was created under ControlSet002.
  EXPECT_EQ(hive.size(), 3u);

  // The restored system's own bcdboot made the boot files on the ESP.
  EXPECT_EQ(Runs("bcdboot"),
            std::vector<std::string>{"T:\\Windows\\System32\\bcdboot.exe T:\\Windows /s S: /f UEFI"});
  // DriveHost gives a full host path while ReadHost takes one below root_, so the root and the
  // slash after it are cut off.
  EXPECT_NE(ReadHost(DriveHost('S').substr(root_.size() + 1) + "/EFI/Microsoft/Boot/BCD").find("windows=T:\\Windows"),
            std::string::npos);
}

TEST_F(Restore, DriversDeclinedOrAbsent) {
  struct Case {
    const char* name;
    bool drivers;
    std::string typed;
    std::vector<std::string> lastSteps;
  } cases[] = {
      {"declined", true, "n\n",
       {"  [4] Drivers found in E:\\Vaultwick\\drivers", "  [5] Preparing Windows for the new disk",
        "  [6] Making the disk bootable"}},
      {"no drivers folder", false, "",
       {"  [4] Preparing Windows for the new disk", "  [5] Making the disk bootable"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework has already run SetUp once, so that machine is taken down first and each case
    // starts with fresh drives and empty run records.
    TearDown();
    SetUp();
    if (c.drivers) WriteHost("e/Vaultwick/drivers/a/b/x.inf", "[Version]");
    ASSERT_TRUE(RestoreWith(c.typed));
    auto steps = Steps();
    // The first three steps, the disk and the two drives, are the same in both cases. A declined
    // offer still uses up number 4, whereas without a drivers folder the later steps move up by
    // one.
    EXPECT_EQ(std::vector<std::string>(steps.begin() + 3, steps.end()), c.lastSteps);
    EXPECT_EQ(ReadState("dism.runs").find("/Add-Driver"), std::string::npos);
    EXPECT_EQ(Runs("reg").size(), 11u);
    EXPECT_EQ(Runs("bcdboot").size(), 1u);
  }
}

TEST_F(Restore, DataOnlyImageIsNotMadeBootable) {
  ASSERT_TRUE(RestoreWith("", {Vol("D", kGiB, 50 * kGiB, false, "Data")}));
  EXPECT_NE(out_.str().find("  No Windows drive in this image \xE2\x80\x93 data drives restored.\n"), std::string::npos);
  // D: is the only drive here and lands on T:, while beside C: it landed on V:. The target letter
  // is therefore not tied to the source letter.
  EXPECT_EQ(treeFiles(DriveHost('T')), treeFiles(Host("src/d")));
  EXPECT_TRUE(Runs("reg").empty());
  EXPECT_TRUE(Runs("bcdboot").empty());
}

TEST_F(Restore, Failures) {
  struct Case {
    const char* name;
    const char* tool;
    Json rules;
    std::function<void()> prepare;
    std::string want;  // the error, or "" for success
    size_t bcdbootRuns;
  } cases[] = {
      {"own bcdboot fails, the environment's works", "bcdboot",
       Json::array({{{"match", "T:\\Windows\\System32\\bcdboot.exe"}, {"output", "own failed\n"}, {"exit", 1}}}),
       nullptr, "", 2},
      {"both bcdboots fail", "bcdboot",
       Json::array({{{"match", "T:\\Windows\\System32\\bcdboot.exe"}, {"output", "own failed\n"}, {"exit", 1}},
                    {{"match", "X:\\Windows\\System32\\bcdboot.exe"}, {"output", " env failed \n"}, {"exit", 1}}}),
       nullptr, "making the disk bootable failed: own failed env failed", 2},
      {"diskpart fails", "diskpart",
       Json::array({{{"match", "/s"}, {"output", "Virtual Disk Service error:\nThe media is write protected.\n"},
                     {"exit", 2}}}),
       nullptr, "diskpart failed:\nVirtual Disk Service error:\nThe media is write protected.\n", 0},
      {"DISM fails", "dism", Json::array({{{"match", "C.wim"}, {"output", "Error: 1392\n"}, {"exit", 1392}}}), nullptr,
       "applying the image of drive C: failed (exit status 112)", 0},
      {"no Windows on the restored drive", "dism", Json::array(),
       [this] { std::filesystem::remove_all(Host("src/c/Windows/System32/config")); },
       "Windows was not found on the restored drive C:", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Install();
    Script(c.tool, c.rules);
    // Runs before RestoreWith captures the drives, so what it removes is absent from the image
    // itself and therefore from the restored drive.
    if (c.prepare) c.prepare();
    Status st = RestoreWith("");
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      // Messages are compared whole. The DISM rule exits with 1392 but the text says 112, because
      // a process exit status keeps only its low eight bits: 1392 - 5 * 256 = 112. The bcdboot
      // outputs are trimmed and joined by a space, while diskpart's output keeps its line breaks.
      EXPECT_EQ(st.error().message(), c.want);
    }
    // Two runs mean the restored system's bcdboot failed and the environment's was tried next.
    // Zero means the restore stopped before the boot step.
    EXPECT_EQ(Runs("bcdboot").size(), c.bcdbootRuns);
    if (std::string(c.tool) == "diskpart") {
      // After a failed diskpart no image may be applied, as the target partitions cannot be relied
      // on.
      EXPECT_EQ(ReadState("dism.runs"), "");
    }
  }
}

// The list depends only on the drive letter and names both control sets. Leaving out keys that do
// not exist happens later, when doRestore runs the commands.
TEST(RegistryFix, NineCommandsInOrder) {
  auto cmds = RegistryFix("W");
  ASSERT_EQ(cmds.size(), 9u);
  EXPECT_EQ(cmds.front(), (std::vector<std::string>{"load", "HKLM\\VW_SYS", "W:\\Windows\\System32\\config\\SYSTEM"}));
  // Index 4 follows the load, the MountedDevices delete and the two adds of control set 001. Index
  // 6 is the second add of control set 002.
  EXPECT_EQ(cmds[4], (std::vector<std::string>{"delete", "HKLM\\VW_SYS\\ControlSet001\\Services\\storahci\\StartOverride",
                                               "/f"}));
  EXPECT_EQ(cmds[6], (std::vector<std::string>{"add", "HKLM\\VW_SYS\\ControlSet002\\Services\\stornvme", "/v", "Start",
                                               "/t", "REG_DWORD", "/d", "0", "/f"}));
  // The unload has to come last, since the commands before it address keys below the loaded hive.
  EXPECT_EQ(cmds.back(), (std::vector<std::string>{"unload", "HKLM\\VW_SYS"}));
}

}  // namespace
}  // namespace vw::bootmend

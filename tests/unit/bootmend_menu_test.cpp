// The restore tool's menu and flow, fed typed lines and read back from its
// console: finding chains, the restore-point and disk lists, the disks that
// must not be erased, the plan and the typed confirmation, the network
// share, drivers, and the entries that end the program.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "bootmend/find.h"
#include "bootmend/menu.h"
#include "bootmend/system.h"
#include "bootmend_fixture.h"

namespace vw::bootmend {
namespace {

using testing::kGiB;

// A path under the fixture's host folder, where e/ stands for drive E:. The program itself prints
// this place as E:\Vaultwick\OFFICE-PC\Disk image\chains, so tests that expect a path in the
// output must use that form.
constexpr const char* kJob = "e/Vaultwick/OFFICE-PC/Disk image/chains";

// Each test writes chains and files into a made-up recovery PC, runs the menu over typed lines,
// then checks the printed text and the tool runs that the fixture recorded.
class MenuTest : public testing::RecoveryMachine {
 protected:
  // Two chains of three versions each in a job folder on E:, with image
  // files (empty unless real ones are made) and the layout of a UEFI PC.
  void TwoChains(const std::string& computer = "RECEPTION-PC") {
    // Used space adds up to 30 + 1 = 31 GB, the size shown for each point. Recorded sizes are 100
    // and 50 GB, which later decide how the plan divides the target disk.
    auto vols = std::vector<image::ImageVolume>{Vol("C", 30 * kGiB, 100 * kGiB, true), Vol("D", kGiB, 50 * kGiB, false, "Data")};
    int day = 16;
    for (const char* id : {"20261216-100000", "20261217-100000"}) {
      auto c = Chain(id, computer, vols, 3, day++);
      image::DiskLayout l;
      l.Firmware = "UEFI";
      l.Maker = "Dell Inc.";
      l.Model = "OptiPlex 7090";
      // Every version gets the layout, because each list line shows its own version's maker and
      // model, and the UEFI firmware is what brings up the note on a BIOS computer.
      for (auto& v : c.Versions) v.Layout = l;
      WriteChain(std::string(kJob) + "/" + id, c);
      // Empty image files are enough for the tests that stop at the typed confirmation. A test
      // that goes on to restore needs a real image made with Capture.
      WriteHost(std::string(kJob) + "/" + id + "/C.wim", "");
      WriteHost(std::string(kJob) + "/" + id + "/D.wim", "");
    }
  }

  // Typed lines are used up one per prompt, and when they run out the menu ends with exit code 0,
  // so most inputs need no closing 6. Install runs first, so a test must change desc_ before it
  // calls this.
  std::string RunMenu(const std::string& typed) {
    Install();
    std::istringstream in(typed);
    std::ostringstream out;
    Console con(in, out, [&](bool on) {
      echo_.push_back(on);
      return true;
    });
    FakeClock clock(Time::FromUnix(1797400000));
    // The sleep callback records the wait and moves the fake clock instead of sleeping. Long
    // retries therefore take no real time, and printed durations come out the same on every run.
    Menu menu(con, clock, [&](std::chrono::milliseconds d) {
      slept_.push_back(d.count());
      clock.Advance(d);
    });
    exit_ = menu.Run();
    return out.str();
  }

  static bool Has(const std::string& out, const std::string& text) { return out.find(text) != std::string::npos; }

  // Both lists keep growing over several RunMenu calls in one test, so clear them before checking
  // a single run.
  std::vector<bool> echo_;
  std::vector<int64_t> slept_;
  // Starts at -1 so that a check made before any run cannot pass as exit code 0.
  int exit_ = -1;
};

TEST_F(MenuTest, ListsPointsAndDisksAndCancelsWithoutErase) {
  TwoChains();
  // The lines choose the restore menu, the newest point and disk 1 of the list, then give the
  // confirmation in the wrong case; the last Enter answers the closing prompt.
  std::string out = RunMenu("1\n1\n1\nerase\n\n");
  EXPECT_EQ(exit_, 0);
  EXPECT_TRUE(Has(out, "  Searching all drives for Vaultwick disk images\xE2\x80\xA6\n"));
  // Six points, newest first; the first of each chain is the full image.
  const std::string list =
      "\n       Date              Computer    Drives    Type     Size\n"
      "   1.  2026-12-17 12:00  RECEPTION\xE2\x80\xA6  C:,D:     changes  31.0 GB  Dell Inc. OptiPlex 7090\n"
      "   2.  2026-12-17 11:00  RECEPTION\xE2\x80\xA6  C:,D:     changes  31.0 GB  Dell Inc. OptiPlex 7090\n"
      "   3.  2026-12-17 10:00  RECEPTION\xE2\x80\xA6  C:,D:     full     31.0 GB  Dell Inc. OptiPlex 7090\n"
      "   4.  2026-12-16 12:00  RECEPTION\xE2\x80\xA6  C:,D:     changes  31.0 GB  Dell Inc. OptiPlex 7090\n"
      "   5.  2026-12-16 11:00  RECEPTION\xE2\x80\xA6  C:,D:     changes  31.0 GB  Dell Inc. OptiPlex 7090\n"
      "   6.  2026-12-16 10:00  RECEPTION\xE2\x80\xA6  C:,D:     full     31.0 GB  Dell Inc. OptiPlex 7090\n";
  // RECEPTION-PC has 12 characters and its column holds 10, so nine are kept and the ellipsis
  // takes the tenth place. The whole block is compared at once, which fixes order and column
  // widths too.
  EXPECT_TRUE(Has(out, list)) << out;
  // The backup's disk and the recovery stick are shown without a number.
  const std::string disks =
      "  Restore point: 2026-12-17 12:00 of RECEPTION-PC\n"
      "\n  Disks in this computer:\n"
      "   1.  Disk 0  500.0 GB  SATA   Samsung SSD 870 EVO  \n"
      "       Disk 1  2.0 TB    USB    WD Elements 25A3  holds the image \xE2\x80\x93 cannot be used\n"
      "       Disk 2  16.0 GB   USB    SanDisk Ultra  recovery USB \xE2\x80\x93 cannot be used\n";
  // Only disk 0 has a number, so no typed number can choose the disk that holds the image or the
  // stick the program started from.
  EXPECT_TRUE(Has(out, disks)) << out;
  const std::string plan =
      "\n  New layout of disk 0 (500.0 GB, GPT):\n"
      "     EFI boot partition       0.3 GB\n"
      "     Drive C: Windows           449.7 GB  (image has 30.0 GB used)\n"
      "     Drive D: Data              rest of disk  (image has 1.0 GB used)\n"
      "\n  !!! EVERYTHING ON DISK 0 (500.0 GB Samsung SSD 870 EVO) WILL BE ERASED !!!\n"
      "  Type ERASE to continue:   Cancelled. Nothing was changed.\n"
      "\nPress Enter to continue...";
  // Drive C: gets what D: and the small parts leave: 512000 MB for the disk, less 300, 16 and 8
  // MB, less 51200 MB recorded for D:, is 460476 MB or 449.7 GB. D: is shown as the rest of the
  // disk because it is made last.
  EXPECT_TRUE(Has(out, plan)) << out;
  // Both files are left behind by work on the disks, so their absence shows that a cancelled
  // restore never got as far as diskpart.
  EXPECT_FALSE(std::filesystem::exists(State("diskpart.runs")));
  EXPECT_FALSE(std::filesystem::exists(State("disks.json")));
}

TEST_F(MenuTest, SearchPatterns) {
  // The drive search looks at fixed places and does not walk the whole tree: A/B/chains/X is
  // found, but one level less (A/chains/X) or one more (A/B/C/chains/X) is not. A Vaultwick folder
  // is found at the root or one folder down.
  struct Case {
    const char* dir;
    bool onDrive;  // found by the search of E:
  } cases[] = {
      {"", true},
      {"X", true},
      {"chains/X", true},
      {"A/B/chains/X", true},
      {"Vaultwick/P/J/chains/X", true},
      {"D/Vaultwick/P/J/chains/X", true},
      {"A/chains/X", false},
      {"A/B/C/chains/X", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    // Each case needs an empty machine, or the chain of the case before would still be on E: and
    // be counted again.
    TearDown();
    SetUp();
    std::string dir = std::string("e/") + c.dir;
    WriteChain(dir, Chain("20261216-100000", "PC", {Vol("C", kGiB, kGiB, true)}, 1));
    Install();
    EXPECT_EQ(FindImages({"E:\\"}).size(), c.onDrive ? 1u : 0u);
  }
  // Found when its folder is typed.
  EXPECT_EQ(FindImages({"E:\\A\\B\\C"}).size(), 1u);
  // The machine of the last case is still in place, with its chain in E:\A\B\C\chains\X. The drive
  // search misses it, the typed folder is then searched by the same patterns, and the list follows
  // in the same run.
  std::string out = RunMenu("1\nE:\\A\\B\\C\n\n");
  EXPECT_TRUE(Has(out, "\n  No disk image found on: E:\\ U:\\\n")) << out;
  EXPECT_TRUE(Has(out, "   1.  2026-12-16 10:00  PC")) << out;
}

TEST_F(MenuTest, ForeignAndDamagedChainsArePassedOver) {
  WriteHost("e/chains/other/chain.json", R"({"format": "other-1", "versions": []})");
  WriteHost("e/chains/broken/chain.json", "{not json");
  // This chain is valid but for one field, so only the image file name that climbs out of the
  // chain's folder can be the reason for passing it over. Following such a name would read a file
  // outside the chain.
  auto c = Chain("20261216-100000", "PC", {Vol("C", kGiB, kGiB, true)}, 1);
  Json j = image::ToJSON(c);
  j["versions"][0]["volumes"][0]["wim"] = "..\\..\\C.wim";
  WriteHost("e/chains/renamed/chain.json", DumpJSON(j));
  Install();
  EXPECT_TRUE(FindImages({"E:\\"}).empty());
  // With all three passed over, the flow is the same as on an empty drive: it asks for a folder,
  // and Enter goes back.
  std::string out = RunMenu("1\n\n");
  EXPECT_TRUE(Has(out, "  - type the folder that holds the image (Enter to go back): ")) << out;
}

TEST_F(MenuTest, RefusalsBeforeAnyDiskIsTouched) {
  // Each case changes one thing in a machine that could otherwise restore. In the plan that can't
  // be made, C: needs 30 x 1.1 + 2 = 35 GB and D: 1 x 1.1 + 2 = 3.1 GB; with the boot parts that
  // is 38.4 GB against a disk of 20 GB.
  struct Case {
    const char* name;
    // A function rather than a ready-made change, because the machine is built anew for each case
    // and the change has to come after that. Null means the machine stays as TwoChains leaves it.
    std::function<void()> prepare;
    std::string typed;
    std::vector<std::string> want;
  } cases[] = {
      {"a missing image file", [this] { std::filesystem::remove(Host(std::string(kJob) + "/20261217-100000/D.wim")); },
       "1\n1\n\n",
       {"  The image file D.wim is missing in E:\\Vaultwick\\OFFICE-PC\\Disk image\\chains\\20261217-100000\n"}},
      // The disks behind E: can't be told, so none may be erased.
      {"the image's disks unknown",
       [this] { desc_["disks"][1]["partitions"] = Json::array(); },
       "1\n1\n\n",
       {"   Disk 0  500.0 GB  SATA   Samsung SSD 870 EVO  may hold the image \xE2\x80\x93 cannot be used\n",
        "\n  No disk to restore to. If the hard disk is not listed, load its driver (option 3).\n"}},
      {"a UEFI image on a computer started in BIOS mode", [this] { desc_["firmware"] = "BIOS"; }, "1\n1\n1\nErase\n\n",
       {"\n  Note: the image comes from a UEFI computer and this one started in BIOS mode.\n"
        "  The disk will be set up for BIOS. (To keep UEFI, restart and start the USB in UEFI mode.)\n",
        "\n  New layout of disk 0 (500.0 GB, MBR):\n     System Reserved (boot)   0.5 GB\n",
        "  Cancelled. Nothing was changed.\n"}},
      {"a plan that can't be made", [this] { desc_["disks"][0]["size"] = 20 * kGiB; }, "1\n1\n1\n\n",
       {"\n  Cannot restore: the target disk is too small: 38.4 GB needed, 20.0 GB available\n"}},
      {"a wrong number, then back", nullptr, "1\n7\nx\nq\n",
       {"  Choose the restore point (number):   Type a number from 1 to 6 (or Enter to go back).\n"
        "\n  Choose the restore point (number):   Type a number from 1 to 6 (or Enter to go back).\n"
        "\n  Choose the restore point (number): \n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    TwoChains();
    if (c.prepare) c.prepare();
    std::string out = RunMenu(c.typed);
    for (const auto& w : c.want) EXPECT_TRUE(Has(out, w)) << out;
    // Checked in every case, including the BIOS one that gets as far as the confirmation, where
    // Erase is not ERASE.
    EXPECT_FALSE(std::filesystem::exists(State("diskpart.runs")));
  }
}

TEST_F(MenuTest, RestoresAndRestarts) {
  WriteHost("src/d/Scans/scan1.pdf", "scan one");
  // A real image this time, since its files are applied and compared below. It holds only a data
  // drive, which also brings up the note about the missing Windows drive.
  Capture(std::string(kJob) + "/20261216-100000/D.wim", {"src/d"});
  WriteChain(std::string(kJob) + "/20261216-100000",
             Chain("20261216-100000", "OFFICE-PC", {Vol("D", kGiB, 50 * kGiB, false, "Data")}, 1));
  // After ERASE the empty line answers the restart question, where Enter means yes, so wpeutil is
  // run with reboot.
  std::string out = RunMenu("1\n1\n1\nERASE\n\n");
  EXPECT_TRUE(Has(out, "  Note: This image has no Windows drive; the restored disk will not start Windows by itself.\n"));
  EXPECT_TRUE(Has(out, "\n  Restore finished in 2s.\n"
                       "  Remove the recovery USB. The computer will start the restored Windows.\n"
                       "  If it was restored to a different computer, Windows may ask for activation.\n"
                       "\n  Restart now? (Y/n): "))
      << out;
  EXPECT_EQ(Runs("wpeutil"), std::vector<std::string>{"X:\\Windows\\System32\\wpeutil.exe reboot"});
  // Letter S goes to the boot part and T to the restored drive, so T: must hold the same files as
  // the captured folder.
  EXPECT_EQ(testing::treeFiles(DriveHost('T')), testing::treeFiles(Host("src/d")));
  EXPECT_EQ(exit_, 0);
}

TEST_F(MenuTest, MenuChoicesAndEnd) {
  // Three wrong choices and then shut down, each answered with a fresh menu, which makes four
  // prompts. Were 12 read as 1, the search would use up the empty line and only three prompts
  // would appear.
  std::string out = RunMenu("9\n12\n\n6\n");
  EXPECT_EQ(exit_, 0);
  EXPECT_EQ(std::count(out.begin(), out.end(), '6') >= 4, true);
  EXPECT_TRUE(Has(out, "\n  " + std::string(62, '=') + "\n    Vaultwick Recovery 2.1.0  -  restore a disk image\n  " +
                           std::string(62, '=') + "\n\n  This computer started in UEFI mode.\n\n  1. Restore a disk image\n"));
  size_t menus = 0;
  for (size_t at = 0; (at = out.find("  Choose 1-6: ", at)) != std::string::npos; ++at) ++menus;
  EXPECT_EQ(menus, 4u);
  EXPECT_EQ(Runs("wpeutil"), std::vector<std::string>{"X:\\Windows\\System32\\wpeutil.exe shutdown"});
}

TEST_F(MenuTest, NetworkShare) {
  // The share accepts only this login. Z: is made a fixed drive so that the connection has to take
  // the next letter down.
  desc_["shares"] = Json::array({{{"unc", "\\\\nas\\images"}, {"host", "nas"}, {"user", "ann"}, {"password", "s3cret"}}});
  desc_["drives"].push_back({{"letter", "Z"}, {"host", "x"}, {"type", "fixed"}});
  std::filesystem::create_directories(Host("nas"));

  // Without the leading backslashes the address is refused at once, before a user name is asked
  // for.
  std::string out = RunMenu("2\nnas\\images\n\n");
  EXPECT_TRUE(Has(out, "  Network share, e.g. \\\\192.168.1.10\\backup : "));
  EXPECT_TRUE(Has(out, "  It must start with \\\\\n"));
  EXPECT_FALSE(Has(out, "Username"));

  out = RunMenu("2\n\\\\nas\\images\nann\nwrong\n\n");
  EXPECT_TRUE(Has(out, "  Network starting\xE2\x80\xA6 (this can take up to a minute)\n"
                       "  Could not connect: The user name or password is incorrect.\n"
                       "  Check the cable, the address and the login. Drivers for the network card can be loaded "
                       "with option 3.\n"))
      << out;
  // The failed login was retried after waits of ten seconds, both on the fake clock. The refused
  // address of the first run added no wait.
  EXPECT_EQ(slept_, (std::vector<int64_t>{10000, 10000}));
  // The typed password is itself the word searched for, so this holds only while no message of the
  // program contains it.
  EXPECT_FALSE(Has(out, "wrong"));

  // The failed run switched echo as well, so its entries must go before the exact comparison
  // below.
  echo_.clear();
  out = RunMenu("2\n\\\\nas\\images\nann\ns3cret\n\n");
  EXPECT_TRUE(Has(out, "  Password: \n  Network starting")) << out;
  EXPECT_TRUE(Has(out, "  Connected as drive Y:\n")) << out;  // Z: is taken
  EXPECT_FALSE(Has(out, "s3cret"));
  // Echo goes off before the password is read and comes back on after it; without the second step
  // everything typed later would stay hidden.
  EXPECT_EQ(echo_, (std::vector<bool>{false, true}));
  EXPECT_NE(UsedLetters().find('Y'), std::string::npos);
  EXPECT_EQ(ReadState("mapped.json").find("s3cret"), std::string::npos);
  // Images on the share are found through the new letter.
  WriteChain("nas/chains/20261216-100000", Chain("20261216-100000", "PC", {Vol("C", kGiB, kGiB, true)}, 1));
  EXPECT_EQ(FindImages({"Y:\\"}).size(), 1u);
}

TEST_F(MenuTest, LoadDrivers) {
  WriteHost("e/drv/a/one.inf", "[Version]");
  WriteHost("e/drv/b/c/two.INF", "[Version]");
  WriteHost("e/drv/three.Inf", "[Version]");
  WriteHost("e/drv/readme.txt", "");
  // Four visits to option 3: a folder, a single file, a file that does not exist, and an empty
  // line that goes back without running anything.
  std::string out = RunMenu("3\nE:\\drv\n\n3\nE:\\drv\\b\\c\\two.INF\n\n3\nE:\\none.inf\n\n3\n\n");
  const std::string drvload = "X:\\Windows\\System32\\drvload.exe ";
  // The folder gives three runs, in path order, whatever the case of the extension and without
  // readme.txt. The single file and the missing one add one each, five in all; the missing file
  // still goes to drvload, whose failure is reported as not loaded.
  EXPECT_EQ(Runs("drvload"),
            (std::vector<std::string>{drvload + "E:\\drv\\a\\one.inf", drvload + "E:\\drv\\b\\c\\two.INF",
                                      drvload + "E:\\drv\\three.Inf", drvload + "E:\\drv\\b\\c\\two.INF",
                                      drvload + "E:\\none.inf"}));
  EXPECT_TRUE(Has(out, "  Not loaded: E:\\none.inf\n"));
  EXPECT_TRUE(Has(out, "DrvLoad: Successfully loaded E:\\drv\\a\\one.inf.\n"));
}

// Names are cut and padded by characters, never inside one, so accented
// names and the "…" keep the columns in line.
TEST(ListLine, ColumnsCountCharacters) {
  // The computer column is 10 characters wide and the model column 24, the ellipsis included.
  // Zürich-Empfang keeps nine characters, which are ten bytes, so a count in bytes would cut it
  // one letter too early.
  struct Case {
    const char* computer;
    const char* model;
    const char* want;
  } cases[] = {
      {"PC", "", "2026-12-16 10:00  PC          C:        full     1.0 GB"},
      {"B\xC3\xBCro-PC", "", "2026-12-16 10:00  B\xC3\xBCro-PC     C:        full     1.0 GB"},
      {"Z\xC3\xBCrich-Empfang", "", "2026-12-16 10:00  Z\xC3\xBCrich-Em\xE2\x80\xA6  C:        full     1.0 GB"},
      {"RECEPTION-PC", "Hewlett-Packard HP EliteDesk 800 G6",
       "2026-12-16 10:00  RECEPTION\xE2\x80\xA6  C:        full     1.0 GB  Hewlett-Packard HP Elit\xE2\x80\xA6"},
  };
  for (const auto& c : cases) {
    auto chain = std::make_shared<image::ImageChain>();
    chain->Computer = c.computer;
    image::ImageVersion v;
    v.Name = "2026-12-16 10:00";
    v.Used = testing::kGiB;
    v.Volumes = {image::ImageVolume{"C", "C.wim", "", testing::kGiB, testing::kGiB, true}};
    // Without a layout the line must end right after the size, with no trailing spaces.
    if (*c.model) {
      v.Layout = image::DiskLayout{};
      v.Layout->Model = c.model;
    }
    EXPECT_EQ(ListLine({chain, v, true}), c.want) << c.computer;
  }
}

}  // namespace
}  // namespace vw::bootmend

/*
 * Runs the share, drive, disk-space and system-name queries against a simulated computer and
 * compares the answers with fixed expectations. A test that needs another computer edits the
 * fixture's base description and hands it to Install, after which the platform calls answer from
 * the new one. Share connections last from one call to the next, so the order of connecting and
 * disconnecting within a test is part of what it checks.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/drives.h"
#include "platform/fs.h"
#include "platform/pathmap.h"
#include "platform_fixture.h"

namespace vw::platform {
namespace {

using testing::MachineFixture;

class DrivesTest : public MachineFixture {
 protected:
  // Replaces the whole share list, so \\nas\backup is gone unless the caller lists it again.
  // Drives and environment stay as in the base description.
  Json WithShares(Json shares) {
    Json d = BaseDescription();
    d["shares"] = std::move(shares);
    return d;
  }
};

TEST_F(DrivesTest, ConnectShareMapsResults) {
  // SetUp makes only the folder "nas"; the second share below maps to this one.
  std::filesystem::create_directories(Host("nas2"));
  Install(WithShares(Json::array({
      {{"unc", "\\\\nas\\backup"}, {"host", "nas"}, {"user", "ann"}, {"password", "pw"}},
      {{"unc", "\\\\nas\\other"}, {"host", "nas2"}},
      {{"unc", "\\\\off\\line"}, {"host", "nas"}, {"reachable", false}},
      {{"unc", "\\\\nonet\\s"}, {"host", "nas"}, {"connect_result", 1222}},
      {{"unc", "\\\\oldpw\\s"}, {"host", "nas"}, {"connect_result", 86}},
      {{"unc", "\\\\odd\\s"}, {"host", "nas"}, {"connect_result", 1231}},
  })));
  struct Case {
    std::string path, user, password, want;
  };
  // Errors name the share root, not the full path: \\off\line\a is reported as \\off\line. A
  // server without a share is refused as an invalid path. Code 1231 has no wording of its own, so
  // its number is shown.
  const std::vector<Case> cases = {
      {"\\\\nas\\backup\\jobs\\x", "ann", "pw", ""},
      {"\\\\nas", "ann", "pw", "invalid network path"},
      {"\\\\ghost\\share", "ann", "pw", "network location not reachable: \\\\ghost\\share"},           // 53
      {"\\\\nas\\nothing", "ann", "pw", "network location not reachable: \\\\nas\\nothing"},           // 67
      {"\\\\nonet\\s", "", "", "network location not reachable: \\\\nonet\\s"},                         // 1222
      {"\\\\off\\line\\a", "ann", "pw", "network location not reachable: \\\\off\\line"},
      {"\\\\oldpw\\s", "ann", "pw", "network username or password is wrong for \\\\oldpw\\s"},        // 86
      {"\\\\odd\\s", "ann", "pw", "cannot connect to \\\\odd\\s (error 1231)"},
  };
  for (const auto& c : cases) {
    auto st = connectShare(c.path, c.user, c.password);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.path << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.path;
      EXPECT_EQ(st.error().message(), c.want);
    }
    // Runs after failed cases too. A connection left over from the first case would show up in the
    // count of connections below.
    disconnectShare(c.path);
  }
  // Only the case of the password differs from the described "pw", so passwords are compared
  // exactly.
  auto wrong = connectShare("\\\\nas\\backup", "ann", "PW");  // 1326
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "network username or password is wrong for \\\\nas\\backup");

  // An open share takes the service account: a password alone is not passed.
  ASSERT_TRUE(connectShare("\\\\nas\\other", "", "ignored"));
  auto conns = ShareConnections();
  // One entry also shows that neither the cases above nor the refused password left a connection
  // behind.
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].user, "");

  // Same server, other credentials (1219): the second share can't join...
  auto twice = connectShare("\\\\nas\\backup", "ann", "pw");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "cannot connect to \\\\nas\\backup (error 1219)");
  // ...but the same root is disconnected and connected again.
  ASSERT_TRUE(connectShare("\\\\NAS\\other\\deep\\folder", "bob", "x"));
  conns = ShareConnections();
  // Still one entry: \\NAS\other\deep\folder was cut to its root and matched \\nas\other
  // regardless of case, so the new login replaced the old one.
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].user, "bob");
}

TEST_F(DrivesTest, ShareReachableThroughPathMapOnlyWhileConnected) {
  std::filesystem::create_directories(Host("nas/jobs"));
  EXPECT_EQ(fs().Stat("\\\\nas\\backup\\jobs").error().message(),
            "stat \\\\nas\\backup\\jobs: The network path was not found.");
  // diskSpace has no error to return; -1 stands for "unknown".
  EXPECT_EQ(diskSpace("\\\\nas\\backup").total, -1);
  // "Ann" is accepted for the described "ann": user names ignore case, unlike passwords.
  ASSERT_TRUE(connectShare("\\\\nas\\backup", "Ann", "pw"));
  auto st = fs().Stat("\\\\NAS\\Backup\\jobs");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(st->isDir);
  EXPECT_GT(diskSpace("\\\\nas\\backup\\jobs").total, 0);
  // The file "a" was never created; the mapping back to a Windows path works without it.
  EXPECT_EQ(WindowsPath(Host("nas/jobs/a")), "\\\\nas\\backup\\jobs\\a");
  // A folder below the share is enough to close the connection of the whole share.
  disconnectShare("\\\\nas\\backup\\jobs");
  EXPECT_FALSE(fs().Stat("\\\\nas\\backup\\jobs"));
}

TEST_F(DrivesTest, ListDrivesFiltersAndFormats) {
  for (const char* d : {"e", "f", "g", "h"}) std::filesystem::create_directories(Host(d));
  Json d = BaseDescription();
  // D comes last here but second in the result, which shows that the list is sorted. F gives no
  // sizes and is kept, while G gives a total of 0 and is dropped: unknown and empty are different
  // cases.
  d["drives"] = Json::array({
      {{"letter", "A"}, {"type", "removable"}, {"present", false}},                       // no medium
      {{"letter", "C"}, {"host", "c"}, {"label", "System"}, {"serial", "1A2B3C4D"}, {"total", 5000}, {"free", 1000}},
      {{"letter", "E"}, {"host", "e"}, {"type", "cdrom"}, {"label", "DVD"}, {"total", 4000}},  // never listed
      {{"letter", "F"}, {"host", "f"}, {"type", "fixed"}, {"serial", 2748}},                   // sizes unknown
      {{"letter", "G"}, {"host", "g"}, {"type", "removable"}, {"total", 0}},                   // empty card reader
      {{"letter", "H"}, {"host", "h"}, {"type", "ramdisk"}, {"total", "host"}, {"free", "host"}},
      {{"letter", "D"}, {"host", "d"}, {"type", "removable"}, {"label", "USB"}, {"total", 64}, {"free", 32}},
  });
  Install(d);
  auto drives = listDrives();
  std::vector<std::string> roots;
  for (const auto& di : drives) roots.push_back(di.root);
  EXPECT_EQ(roots, (std::vector<std::string>{"C:\\", "D:\\", "F:\\", "H:\\"}));
  // C is described without a type, so "fixed" and "NTFS" are defaults. Comparing the whole text
  // also pins the order of the keys.
  EXPECT_EQ(DumpJSON(ToJSON(drives[0])),
            R"({"root":"C:\\","label":"System","type":"fixed","fs":"NTFS","total":5000,"free":1000,"serial":"1A2B3C4D"})");
  EXPECT_EQ(drives[2].total, -1);
  EXPECT_EQ(drives[2].free, -1);
  // A numeric serial becomes eight hex digits: 2748 is 0xABC, padded to 00000ABC.
  EXPECT_EQ(drives[2].serial, "00000ABC");
  EXPECT_EQ(drives[3].type, "other");
  EXPECT_GT(drives[3].total, 0);

  // Only the drive letter counts, in either case; the folder doesn't exist. Paths without a drive
  // letter give an empty serial.
  EXPECT_EQ(volumeSerialOf("f:\\some\\folder"), "00000ABC");
  EXPECT_EQ(volumeSerialOf("\\\\nas\\backup"), "");
  EXPECT_EQ(volumeSerialOf("relative\\path"), "");
  // The type can still be asked for a drive that the list leaves out.
  EXPECT_EQ(driveType("E:\\"), "cdrom");
  EXPECT_EQ(driveType("Z:\\"), "other");
  // C: has 1000 free, but a missing folder gives -1 and not the figure of its drive.
  EXPECT_EQ(diskSpace("C:\\missing\\folder").free, -1);
}

// The build number decides the name of a workstation: 22000 and 22621 turn "Windows 10" into
// "Windows 11", 19045 doesn't, and "junk" leaves the name alone. A server keeps its name even with
// build 26100. An empty display version adds no trailing space.
TEST_F(DrivesTest, OsName) {
  struct Case {
    const char* type;
    const char* name;
    const char* build;
    const char* display;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"workstation", "Windows 10 Pro", "22621", "23H2", "Windows 11 Pro 23H2"},
      {"workstation", "Windows 10 Pro", "19045", "22H2", "Windows 10 Pro 22H2"},
      {"server", "Windows Server 2022 Standard Windows 10", "26100", "", "Windows Server 2022 Standard Windows 10"},
      {"workstation", "Windows 10 Home", "22000", "", "Windows 11 Home"},
      {"workstation", "Windows 10 Pro", "junk", "21H2", "Windows 10 Pro 21H2"},
  };
  for (const auto& c : cases) {
    Json d = BaseDescription();
    d["os"] = {{"product_type", c.type}, {"product_name", c.name}, {"current_build", c.build}, {"display_version", c.display}};
    Install(d);
    EXPECT_EQ(osName(), c.want) << c.name << " " << c.build;
    EXPECT_EQ(isServerOS(), std::string(c.type) == "server");
  }
  Install(BaseDescription());  // no "os": the key is missing
  EXPECT_EQ(osName(), "Windows");
}

}  // namespace
}  // namespace vw::platform

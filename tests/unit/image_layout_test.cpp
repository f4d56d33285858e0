// The disk layout through the PowerShell stand-in (which answers the query
// from the machine description), the reading of PowerShell's output, and
// the file system of destinations.
#include <gtest/gtest.h>

#include <string>

#include "image/layout.h"
#include "image_fixture.h"

namespace vw::image {
namespace {

using testing::ImageMachine;
using testing::kGiB;

class Layout : public ImageMachine {};

TEST_F(Layout, CaptureReadsTheSystemDiskPastAWarningLine) {
  Json desc = Description();
  // The warning is printed ahead of the JSON object, so the reader has to find where the object
  // starts and not parse the output from its first byte.
  desc["layout_warning"] = "WARNING: The property 'PEFirmwareType' cannot be found on this object.";
  // A partition whose letter PowerShell reports as a NUL character.
  desc["disks"][0]["partitions"][3]["letter"] = std::string(1, '\0');
  Install(desc);

  auto l = captureLayout(Context());
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ(l->Firmware, "UEFI");
  EXPECT_EQ(l->Style, "GPT");
  EXPECT_EQ(l->DiskSize, 500107862016);
  EXPECT_EQ(l->DiskModel, "Samsung SSD 980 500GB");
  EXPECT_EQ(l->Maker, "Dell Inc.");
  EXPECT_EQ(l->Model, "OptiPlex 7090");
  EXPECT_EQ(l->OS, "Microsoft Windows 11 Pro");
  EXPECT_EQ(l->Build, "22631");
  ASSERT_EQ(l->Partitions.size(), 5u);
  // Partitions keep the order of the disk, so entry 2 is partition number 3, the Windows drive.
  const PartInfo& c = l->Partitions[2];
  EXPECT_EQ(c.Number, 3);
  EXPECT_EQ(c.Letter, "C");
  EXPECT_EQ(c.FS, "NTFS");
  EXPECT_EQ(c.Label, "Windows");
  EXPECT_EQ(c.Used, 40 * kGiB);
  EXPECT_TRUE(c.Boot);
  EXPECT_TRUE(l->Partitions[0].System);
  // The NUL letter set above must read as no letter at all, or it would pass for a drive.
  EXPECT_EQ(l->Partitions[3].Letter, "");
  EXPECT_EQ(l->Partitions[3].Type, "Recovery");
  // PowerShell was given the query itself.
  std::ifstream in(State("powershell.input"));
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_NE(ss.str().find("Get-Partition -DriveLetter $letter"), std::string::npos);
}

TEST_F(Layout, NoSystemDiskFailsWithPowerShellsFirstLine) {
  Json desc = Description();
  desc["disks"] = Json::array();
  Install(desc);
  auto l = captureLayout(Context());
  ASSERT_FALSE(l);
  // The run failed and printed no object: the run's own failure.
  EXPECT_EQ(l.error().message(), "exit status 1");
}

TEST(LayoutOutput, ReadingRules) {
  // Longer than the 200 bytes an error message may take from the output, so the cut shows.
  const std::string longLine(300, 'w');
  struct Case {
    const char* name;
    std::string out;
    // How the PowerShell run itself ended; empty means that it succeeded. A printed object wins
    // over a failed run, as the case starting with "oops" shows.
    std::optional<Error> runErr;
    // "*" accepts any error text, for cases where the wording belongs to the JSON parser. Other
    // values must match exactly.
    std::string wantErr;  // "" for success
  } cases[] = {
      {"no object, run failed", "Get-Partition : access denied", Error::New("exit status 1"), "exit status 1"},
      {"no object, run ok: first line, at most 200 bytes", longLine + "\nsecond", std::nullopt, std::string(200, 'w')},
      {"no output, run ok", " \r\n", std::nullopt, "PowerShell printed no disk layout"},
      {"failed run that printed an object", "oops\n{\"firmware\":\"BIOS\",\"partitions\":null}",
       Error::New("exit status 1"), ""},
      {"broken object", "{\"firmware\":", std::nullopt, "*"},
      {"wrong type", "{\"disk_size\":\"big\"}", std::nullopt, "*"},
      {"nested too deep", "{\"partitions\":[" + std::string(40, '[') + std::string(40, ']') + "]}", std::nullopt, "*"},
  };
  for (const auto& c : cases) {
    auto l = parseLayout(c.out, c.runErr);
    if (c.wantErr.empty()) {
      // gtest evaluates the streamed text only on failure, so error() is not called on a good
      // result.
      EXPECT_TRUE(l) << c.name << ": " << l.error().message();
    } else if (c.wantErr == "*") {
      EXPECT_FALSE(l) << c.name;
    } else {
      ASSERT_FALSE(l) << c.name;
      EXPECT_EQ(l.error().message(), c.wantErr) << c.name;
    }
  }
  auto trimmed = parseLayout(R"({"partitions":[{"letter":"\u0000"},{"letter":" D\u0000"}]})", std::nullopt);
  ASSERT_TRUE(trimmed);
  EXPECT_EQ(trimmed->Partitions[0].Letter, "");
  EXPECT_EQ(trimmed->Partitions[1].Letter, "D");
}

// A path starting with two backslashes counts as a network path even with no server name. Drive
// letters match in either case, and a drive that does not exist gives an empty string.
TEST_F(Layout, FileSystemOfDestinations) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"\\\\nas\\backup\\Images", "network"},
      {"\\\\", "network"},
      {"X:\\Images", "exFAT"},
      {"F:\\", "FAT32"},
      {"e:\\Vaultwick", "NTFS"},
      {"Q:\\Images", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fsTypeOf(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace vw::image

/*
 * Drives the loading of machine descriptions: JSON files written to the fixture's host folder go
 * through LoadMachine, while a description built in memory is installed and read back through
 * CurrentMachine. Bad input comes back as an error that names the file and the fault, but the
 * process-wide machine has no caller to return it to and ends the process instead. DefaultMachine
 * is checked as well, which needs no file.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "platform/machine.h"
#include "platform_fixture.h"

namespace vw::platform {
namespace {

using testing::MachineFixture;

class MachineTest : public MachineFixture {};

TEST_F(MachineTest, MalformedDescriptionsNameTheFileAndTheFault) {
  struct Case {
    std::string text;
    std::string fault;
  };
  const std::vector<Case> cases = {
      {"{\"drives\": [", "not valid JSON"},
      {"[1, 2]", "must be a JSON object"},
      {R"({"drives": [{"letter": "CD", "host": "c"}]})", "drives[0].letter: must be one drive letter A to Z"},
      {R"({"drives": [{"letter": "C", "host": "c", "type": "floppy"}]})", "drives[0].type: \"floppy\" is not a drive type"},
      {R"({"drives": [{"letter": "C", "host": "c", "total": "lots"}]})", "drives[0].total: must be a number of bytes or \"host\""},
      {R"({"drives": [{"letter": "C", "host": "c"}, {"letter": "c", "host": "d"}]})", "drive C: is listed twice"},
      {R"({"shares": [{"unc": "\\\\nas", "host": "n"}]})", "shares[0].unc"},
      {R"({"os": {"product_type": "tablet"}})", "os.product_type"},
      {R"({"environment": {"SystemDrive": 3}})", "environment.SystemDrive: must be text"},
  };
  std::string file = Host("bad.json");
  for (const auto& c : cases) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // LoadMachine opens the file.
    std::ofstream(file, std::ios::trunc) << c.text;
    auto m = LoadMachine(file);
    ASSERT_FALSE(m) << c.text;
    EXPECT_NE(m.error().message().find("machine description " + file + ": "), std::string::npos) << m.error().message();
    EXPECT_NE(m.error().message().find(c.fault), std::string::npos) << m.error().message();
  }
  auto missing = LoadMachine(Host("none.json"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "machine description " + Host("none.json") + ": cannot be read: No such file or directory");
}

TEST_F(MachineTest, ProcessWideMachineStopsWithOneMessageOnABadFile) {
  std::string file = Host("broken.json");
  std::ofstream(file) << "{ nope";
  // The block runs in a child process, so the variable and the machine reset don't reach later
  // tests. The closing pattern allows one line of output only.
  EXPECT_EXIT(
      {
        setenv("VW_MACHINE", file.c_str(), 1);
        SetMachine(nullptr);
        CurrentMachine();
      },
      ::testing::ExitedWithCode(2), "^vaultwick: machine description " + file + ": not valid JSON[^\n]*\n$");
}

TEST_F(MachineTest, DescriptionMembersAndDefaults) {
  Json d = BaseDescription();
  // A member the parser doesn't know is no error; it stays readable in raw.
  d["unknown_future_member"] = {{"disks", 3}};
  Install(d);
  auto m = CurrentMachine();
  EXPECT_EQ(m->computerName, "OFFICE-PC");
  // Drive letters and environment names are looked up without regard to case.
  ASSERT_NE(m->Drive('c'), nullptr);
  EXPECT_EQ(m->Drive('C')->host, Host("c"));
  EXPECT_EQ(m->Drive('D')->serial.value(), 0xABCu);
  EXPECT_FALSE(m->Drive('C')->total.has_value());  // "host"
  EXPECT_EQ(m->stateDir, Host("machine.json.state"));
  EXPECT_EQ(m->Env("systemdrive").value_or(""), "C:");
  EXPECT_TRUE(m->raw.contains("unknown_future_member"));

  Machine def = DefaultMachine();
  ASSERT_EQ(def.drives.size(), 1u);
  EXPECT_EQ(def.drives[0].letter, 'C');
  EXPECT_EQ(def.drives[0].host, "/");
  EXPECT_EQ(def.drives[0].fs, "NTFS");
  EXPECT_EQ(def.Env("SystemDrive").value_or(""), "C:");
  EXPECT_FALSE(def.computerName.empty());
}

}  // namespace
}  // namespace vw::platform

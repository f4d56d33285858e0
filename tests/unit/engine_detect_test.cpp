// Source suggestions on a simulated computer: accounting data on fixed
// drives (also through tally.ini), user profiles and their folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/detect.h"
#include "platform_fixture.h"

namespace vw::engine {
namespace {

class DetectTest : public platform::testing::MachineFixture {
 protected:
  void SetUp() override {
    MachineFixture::SetUp();
    // C: and D: fixed, E: a USB stick: only fixed drives are searched.
    Json desc = BaseDescription();
    desc["drives"][1]["type"] = "fixed";
    desc["drives"].push_back({{"letter", "E"}, {"host", "e"}, {"type", "removable"}, {"total", 1000}, {"free", 10}});
    std::filesystem::create_directories(Host("e"));
    Install(desc);
  }
  void Dir(const std::string& rel) { std::filesystem::create_directories(Host(rel)); }
  void File(const std::string& rel, const std::string& data) {
    std::filesystem::create_directories(std::filesystem::path(Host(rel)).parent_path());
    std::ofstream(Host(rel), std::ios::binary) << data;
  }
};

TEST_F(DetectTest, TallyIniDataLine) {
  struct Case {
    const char* content;
    const char* want;
  };
  const Case cases[] = {
      {"[Tally]\r\nData Path = C:\\Old\r\n  DATA = \"D:\\Tally Books\"  \r\nData=C:\\Later\r\n", "D:\\Tally Books"},
      {"Database=C:\\x\ndata=Company\n", "Company"},
      {"Data\nDataX=1\n", ""},
      {"data path=C:\\x\n", ""},
      {"Data=\"\"\nData=C:\\x\n", ""},  // the first data line wins, even empty
      {"", ""},
  };
  for (const auto& c : cases) {
    File("c/t/tally.ini", c.content);
    EXPECT_EQ(tallyIniData("C:\\t\\tally.ini"), c.want) << c.content;
  }
  EXPECT_EQ(tallyIniData("C:\\missing\\tally.ini"), "");
}

TEST_F(DetectTest, FindsAccountingDataAndUserFolders) {
  // Tally: an ini naming a relative folder, an ini naming a folder on
  // another drive, and a data folder that both an ini and the pattern find.
  File("c/Tally.ERP9/tally.ini", "[Tally]\nData Path=x\nData=Data2\n");
  Dir("c/Tally.ERP9/Data2");
  Dir("c/Tally.ERP9/Data");
  File("c/Program Files/TallyPrime/tally.ini", "DATA = \"C:\\Tally.ERP9\\Data\"\n");
  File("c/Program Files (x86)/Tally7/tally.ini", "Data=D:\\NoSuchFolder\n");
  Dir("c/Users/Public/TallyShared/Data");
  // BUSY matches both of its patterns; Marg on the second fixed drive.
  Dir("d/BusyWin21/DATA");
  Dir("d/MargERP9/Data");
  Dir("d/Margin/Notes");  // no Data folder: nothing
  File("d/Tally.txt", "a file, not a folder");
  // The removable drive is never searched.
  Dir("e/Tally/Data");
  Dir("e/Busy/DATA");

  // Profiles: ann with OneDrive and Outlook files, bob with a local Outlook
  // folder, a leftover folder and the system's own folders.
  for (const char* d : {"ann/AppData", "ann/Desktop", "ann/Documents/Outlook Files", "ann/OneDrive/Documents",
                        "ann/Pictures", "bob/AppData/Local/Microsoft/Outlook", "bob/Downloads",
                        "leftover/Documents", "Public/AppData", "Public/Documents", "Default/AppData",
                        "Default/Desktop", "Default User/AppData/x", "DefaultAppPool/AppData",
                        "DefaultAppPool/Documents"}) {
    Dir(std::string("c/Users/") + d);
  }
  File("c/Users/desktop.ini", "x");

  std::vector<Suggestion> got = DetectSources();
  const std::vector<Suggestion> want = {
      {"tally", "Tally data", "C:\\Tally.ERP9\\Data2", "from C:\\Tally.ERP9\\tally.ini"},
      {"tally", "Tally data", "C:\\Tally.ERP9\\Data", "from C:\\Program Files\\TallyPrime\\tally.ini"},
      {"tally", "Tally data", "C:\\Users\\Public\\TallyShared\\Data", ""},
      {"busy", "BUSY accounting data", "D:\\BusyWin21\\DATA", ""},
      {"marg", "Marg ERP data", "D:\\MargERP9\\Data", ""},
      {"user", "ann: Desktop", "C:\\Users\\ann\\Desktop", ""},
      {"user", "ann: Documents", "C:\\Users\\ann\\Documents", ""},
      {"user", "ann: Documents (OneDrive)", "C:\\Users\\ann\\OneDrive\\Documents", ""},
      {"user", "ann: Pictures", "C:\\Users\\ann\\Pictures", ""},
      {"outlook", "ann: Outlook data files", "C:\\Users\\ann\\Documents\\Outlook Files", "PST files"},
      {"user", "bob: Downloads", "C:\\Users\\bob\\Downloads", ""},
      {"outlook", "bob: Outlook data files", "C:\\Users\\bob\\AppData\\Local\\Microsoft\\Outlook",
       "PST files; tip: exclude *.ost"},
  };
  ASSERT_EQ(got.size(), want.size()) << [&] {
    std::string s;
    for (const auto& g : got) s += g.Path + "\n";
    return s;
  }();
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].Kind, want[i].Kind) << i;
    EXPECT_EQ(got[i].Name, want[i].Name) << i;
    EXPECT_EQ(got[i].Path, want[i].Path) << i;
    EXPECT_EQ(got[i].Note, want[i].Note) << i;
  }

  EXPECT_EQ(DumpJSON(got[0].ToJSON()),
            R"({"kind":"tally","name":"Tally data","path":"C:\\Tally.ERP9\\Data2","note":"from C:\\Tally.ERP9\\tally.ini"})");
  EXPECT_EQ(DumpJSON(got[2].ToJSON()),
            R"({"kind":"tally","name":"Tally data","path":"C:\\Users\\Public\\TallyShared\\Data"})");
}

TEST_F(DetectTest, UsersOnTheSystemDriveNamedByTheMachine) {
  Json desc = BaseDescription();
  desc["drives"][1]["type"] = "fixed";
  desc["environment"]["SystemDrive"] = "D:";
  Install(desc);
  Dir("c/Users/ann/AppData");
  Dir("c/Users/ann/Desktop");
  Dir("d/Users/cy/AppData");
  Dir("d/Users/cy/Desktop");
  std::vector<Suggestion> got = DetectSources();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Path, "D:\\Users\\cy\\Desktop");

  // Without any user folder and accounting data there is nothing to offer.
  std::filesystem::remove_all(Host("d/Users"));
  EXPECT_TRUE(DetectSources().empty());
}

}  // namespace
}  // namespace vw::engine

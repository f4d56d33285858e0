// Removal of version 1's installation and the one-time copy of its data.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "../unit/platform_fixture.h"
#include "app/winservice.h"
#include "platform/scm.h"
#include "platform/shell.h"

namespace vw::app {
namespace {

namespace fs = std::filesystem;
// describe() creates this key and the first test expects it to be gone, so both have to use the
// same spelling.
const char* const kKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\MorvanePlovermark";

// Lays out a simulated computer on which host paths below c/ stand for drive C:. SetUp() writes
// just the files. The service and the registry key come from describe(), so a test calls
// describe() before run().
class OldBuild : public platform::testing::MachineFixture {
 protected:
  void SetUp() override {
    MachineFixture::SetUp();
    // The data folder becomes C:\VW, which the tests see on the host as c/VW.
    setenv("QMB_DATA", "C:\\VW", 1);
    put("c/ProgramData/Morvane Plovermark/config.json", "{\"max_parallel\": 3}\n");
    put("c/ProgramData/Morvane Plovermark/states.json", "{\"a\":1}");
    put("c/ProgramData/Morvane Plovermark/sizes.json", "{}");
    // The length is given because a plain literal would end at the NUL after 4 characters: 4 + 1 +
    // 8 + 1 = 14 bytes.
    put("c/ProgramData/Morvane Plovermark/history.jsonl", std::string("line\0with nul\n", 14));
    put("c/ProgramData/Morvane Plovermark/logs/run1.txt", "log one");
    put("c/ProgramData/Morvane Plovermark/logs/sub/deep.txt", "not copied");
    put("c/Users/Public/Desktop/Morvane Plovermark.lnk", "lnk");
    put("c/ProgramData/Microsoft/Windows/Start Menu/Programs/Morvane Plovermark.lnk", "lnk");
    put("c/Program Files/Morvane Plovermark/mp.exe", "exe");
    put("c/Keep/important.txt", "keep");
    // The link leads out of the program folder. A removal that followed it would delete
    // c/Keep/important.txt.
    fs::create_directory_symlink(Host("c/Keep"), Host("c/Program Files/Morvane Plovermark/linked"));
  }
  void TearDown() override {
    unsetenv("QMB_DATA");
    MachineFixture::TearDown();
  }
  // Creates missing parent folders and overwrites a file that exists, so a test can also use it to
  // change an old file.
  void put(const std::string& rel, const std::string& data) {
    fs::create_directories(fs::path(Host(rel)).parent_path());
    std::ofstream(Host(rel), std::ios::binary) << data;
  }
  // A missing file reads as an empty string, so two missing files would compare equal. The copy
  // test therefore checks the mode as well.
  std::string get(const std::string& rel) {
    std::ifstream in(Host(rel), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // With v1 set, the machine also has the service and the uninstall key. The files on disk are the
  // same either way.
  void describe(bool v1, const Json& extra = Json::object()) {
    Json d = BaseDescription();
    d["environment"]["ProgramFiles"] = "C:\\Program Files";
    d["environment"]["PUBLIC"] = "C:\\Users\\Public";
    d["elevation"] = {{"elevated", true}};
    if (v1) {
      d["services"] = {{"MorvanePlovermark", {{"binary_path", "C:\\MP\\mp.exe"}}}};
      d["registry"] = {{kKey, {{"DisplayName", "Morvane Plovermark"}}}};
    }
    // The patch goes in last so that a case can override anything above it. Objects are merged,
    // other values replaced, and a null removes its key.
    d.merge_patch(extra);
    Install(d);
  }
  void run() {
    auto m = platform::ConnectServiceManager(platform::SC_MANAGER_ALL_ACCESS);
    ASSERT_TRUE(m) << m.error().message();
    removeOldBuild(**m);
  }
  unsigned mode(const std::string& rel) { return static_cast<unsigned>(fs::status(Host(rel)).permissions()) & 0777; }
};

TEST_F(OldBuild, RemovesVersionOneAndCopiesItsDataOnce) {
  describe(true);
  run();
  auto m = platform::ConnectServiceManager(platform::SC_MANAGER_ALL_ACCESS);
  auto old = (*m)->Open("MorvanePlovermark", platform::SERVICE_QUERY_STATUS);
  ASSERT_FALSE(old);
  // The code matters: a refusal for another reason, such as missing rights, would not show that
  // the service was deleted.
  EXPECT_EQ(old.error().code(), platform::kErrServiceDoesNotExist);
  EXPECT_FALSE(platform::RegKeyExists(kKey));
  EXPECT_FALSE(fs::exists(Host("c/Users/Public/Desktop/Morvane Plovermark.lnk")));
  EXPECT_FALSE(fs::exists(Host("c/ProgramData/Microsoft/Windows/Start Menu/Programs/Morvane Plovermark.lnk")));
  // symlink_status looks at the entry itself, so a dangling link left in this place would still
  // count as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(Host("c/Program Files/Morvane Plovermark"))));
  EXPECT_EQ(get("c/Keep/important.txt"), "keep") << "a link in the folder is removed, never followed";

  for (const char* f : {"config.json", "states.json", "sizes.json", "history.jsonl", "logs/run1.txt"}) {
    SCOPED_TRACE(f);
    EXPECT_EQ(get(std::string("c/VW/") + f), get(std::string("c/ProgramData/Morvane Plovermark/") + f));
    EXPECT_EQ(mode(std::string("c/VW/") + f), 0600u);
  }
  // The full 14 bytes show that the copy did not stop at the NUL.
  EXPECT_EQ(get("c/VW/history.jsonl").size(), 14u);
  EXPECT_EQ(mode("c/VW/logs"), 0700u);
  EXPECT_FALSE(fs::exists(Host("c/VW/logs/sub")));

  // Later installations copy nothing, even when the old files changed.
  put("c/ProgramData/Morvane Plovermark/config.json", "{\"max_parallel\": 9}");
  // describe() is not called again, so this run meets the computer as the first run left it, with
  // service and key already gone.
  run();
  EXPECT_EQ(get("c/VW/config.json"), "{\"max_parallel\": 3}\n");
}

TEST_F(OldBuild, CopiesNothingWithoutARealInstallationOrSettings) {
  struct Case {
    const char* name;
    bool v1;
    Json extra;
    // The deletion lasts, because SetUp() runs once for the whole test and not per case. A case
    // that sets this has to come last.
    bool removeConfig;
  };
  const Case cases[] = {
      {"no version 1 (a folder any user could make)", false, Json::object(), false},
      {"version 1, its data folder made by a user", true,
       {{"file_owners", {{"C:\\ProgramData\\Morvane Plovermark", "S-1-5-21-1-2-3-1001"}}}}, false},
      {"version 1 without settings", true, Json::object(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Host("c/VW"));
    // Drops the simulated computer's saved state, so that the services and keys of this case come
    // from its own description.
    fs::remove_all(Host("machine.json.state"));
    if (c.removeConfig) fs::remove(Host("c/ProgramData/Morvane Plovermark/config.json"));
    describe(c.v1, c.extra);
    run();
    for (const char* f : {"config.json", "history.jsonl", "states.json", "logs"}) {
      EXPECT_FALSE(fs::exists(Host(std::string("c/VW/") + f))) << f;
    }
    // Asked after the removal, the answer must still be true for both version 1 cases, although
    // nothing was copied in them.
    EXPECT_EQ(oldBuildWasInstalled(), c.v1);
  }
}

}  // namespace
}  // namespace vw::app

// Where the console window opens: the browser in application mode from the
// first program folder that has it, else the system's URL handler.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../unit/platform_fixture.h"
#include "app/winservice.h"
#include "platform/winsys.h"

namespace vw::app {
namespace {

namespace fs = std::filesystem;

class ConsoleWindow : public platform::testing::MachineFixture {
 protected:
  // Without a file there were no launches, and the list is empty.
  std::vector<Json> launches() {
    std::vector<Json> out;
    std::ifstream in(Host("machine.json.state/launches.jsonl"));
    std::string line;
    while (std::getline(in, line)) out.push_back(*ParseJSON(line));
    return out;
  }
  // The recorder runs on its own time: waits for its first line.
  std::vector<Json> firstLaunch() {
    // Polls up to 200 times at 50 ms, about 10 seconds. If nothing starts, the empty list fails
    // the caller's size check.
    for (int i = 0; i < 200 && launches().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return launches();
  }
  // Puts the recorder where the browser would be, so that starting it leaves a record and opens no
  // window.
  void edgeIn(const std::string& rel) {
    std::string p = Host("c/" + rel + "/Microsoft/Edge/Application/msedge.exe");
    fs::create_directories(fs::path(p).parent_path());
    fs::copy_file(platform::ToolsDir() + "/launchrec", p);
  }
};

TEST_F(ConsoleWindow, BrowserChoiceInOrderAndNeverAUserCopyWhenElevated) {
  struct Case {
    const char* name;
    std::vector<std::string> edges;  // folders under C: holding the browser
    // Listed in the order of preference, so the first folder present should win. An elevated
    // process must pass over the copy in the user's folder, which the user could have replaced.
    bool elevated;
    std::string program;
    std::string from;     // the folder of the browser started
  };
  const std::string url = "http://127.0.0.1:47820/";
  const Case cases[] = {
      {"x86 folder first", {"PF86", "PF", "Users/ann/Local"}, false, "msedge.exe", "PF86"},
      {"then the program folder", {"PF", "Users/ann/Local"}, false, "msedge.exe", "PF"},
      {"only the user's copy", {"Users/ann/Local"}, false, "msedge.exe", "Users/ann/Local"},
      {"no browser", {}, false, "rundll32.exe", ""},
      {"elevated, only the user's copy", {"Users/ann/Local"}, true, "rundll32.exe", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the browsers of the case before, which would otherwise still be found.
    fs::remove_all(Host("c"));
    // The old launches have to go too, or firstLaunch() would return at once with the line of an
    // earlier case.
    fs::remove_all(Host("machine.json.state"));
    Json d = BaseDescription();
    d["environment"]["ProgramFiles(x86)"] = "C:\\PF86";
    d["environment"]["ProgramFiles"] = "C:\\PF";
    d["environment"]["LOCALAPPDATA"] = "C:\\Users\\ann\\Local";
    d["elevation"] = {{"elevated", c.elevated}};
    Install(d);
    for (const auto& e : c.edges) edgeIn(e);
    ASSERT_TRUE(openConsoleWindow(url));
    auto got = firstLaunch();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["program"], c.program);
    if (c.program == "rundll32.exe") {
      EXPECT_EQ(got[0]["args"], Json::array({"url.dll,FileProtocolHandler", url}));
    } else {
      EXPECT_EQ(got[0]["args"][0], "--app=" + url);
      // The profile folder lies under LOCALAPPDATA even when the browser itself comes from a
      // program folder.
      EXPECT_EQ(got[0]["args"][1], "--user-data-dir=C:\\Users\\ann\\Local\\Vaultwick\\console");
      EXPECT_EQ(got[0]["exe"], Host("c/" + c.from + "/Microsoft/Edge/Application/msedge.exe"));
    }
    // Only one window.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // A second start would be recorded with some delay, so the count is taken again after the
    // pause.
    EXPECT_EQ(launches().size(), 1u);
  }
}

}  // namespace
}  // namespace vw::app

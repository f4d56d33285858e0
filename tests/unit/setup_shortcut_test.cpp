// Shortcut files, read back with an independent reader of the shell-link
// format (lnkinfo of liblnk-utils).
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "../unit/platform_fixture.h"
#include "platform/fs.h"
#include "setup/shortcut.h"

namespace vw::setup {
namespace {

using platform::HRESULT;
using platform::ShellLinkObject;

// The path goes through the shell in single quotes, so blanks in it are kept, but it must not hold
// a single quote itself. Error output is merged in, so the tool's own complaint ends up in the
// returned text and is printed by a failing check. The result is empty when the pipe cannot be
// opened.
std::string lnkinfo(const std::string& hostFile) {
  std::string out;
  FILE* p = ::popen(("lnkinfo '" + hostFile + "' 2>&1").c_str(), "r");
  if (!p) return out;
  // The buffer is never terminated, so each chunk is appended by the count that was read.
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

class ShortcutTest : public platform::testing::MachineFixture {
 protected:
  // The target gets exactly 5000 bytes because the first test looks for that size inside the link.
  // The desktop folder has to exist beforehand: saving into a missing folder is an error, as the
  // last test shows.
  void SetUp() override {
    MachineFixture::SetUp();
    std::filesystem::create_directories(Host("c/Program Files/Vaultwick"));
    std::ofstream(Host("c/Program Files/Vaultwick/Vaultwick.exe")) << std::string(5000, 'x');
    std::filesystem::create_directories(Host("c/Users/Public/Desktop"));
  }
};

// makeShortcut is given only the paths and the description. The icon, file size, drive type,
// serial number and volume label checked here must therefore come from the target and the
// simulated machine.
TEST_F(ShortcutTest, TheFileReadsBackWithTargetFolderCommentIconAndVolume) {
  const char* link = "C:\\Users\\Public\\Desktop\\Vaultwick.lnk";
  ASSERT_TRUE(makeShortcut(link, "C:\\Program Files\\Vaultwick\\Vaultwick.exe", "C:\\Program Files\\Vaultwick",
                           "Vaultwick by Morvane Quorlina"));
  const std::string info = lnkinfo(Host("c/Users/Public/Desktop/Vaultwick.lnk"));
  // The tabs belong to the layout lnkinfo prints. Each entry is matched as a substring, so other
  // output around it does not matter.
  for (const char* want : {"File size\t\t\t: 5000", "Description\t\t\t: Vaultwick by Morvane Quorlina",
                           "Working directory\t\t: C:\\Program Files\\Vaultwick",
                           "Icon location\t\t\t: C:\\Program Files\\Vaultwick\\Vaultwick.exe",
                           "Local path\t\t\t: C:\\Program Files\\Vaultwick\\Vaultwick.exe",
                           "Drive type\t\t\t: Fixed", "Drive serial number\t\t: 0x1a2b3c4d",
                           "Volume label\t\t\t: System"}) {
    EXPECT_NE(info.find(want), std::string::npos) << want << "\n" << info;
  }
}

TEST_F(ShortcutTest, AnExistingShortcutIsReplacedNotDuplicated) {
  const char* link = "C:\\Users\\Public\\Desktop\\Vaultwick.lnk";
  // Any of these old bytes left behind would break the byte comparison below.
  std::ofstream(Host("c/Users/Public/Desktop/Vaultwick.lnk")) << std::string(9000, 'o');
  ASSERT_TRUE(makeShortcut(link, "C:\\Program Files\\Vaultwick\\Vaultwick.exe", "C:\\Program Files\\Vaultwick",
                           "second"));
  // The expected bytes come from a second link object given the same target, folder, description
  // and icon, with icon index 0.
  platform::ShellLink fresh;
  fresh.SetPath("C:\\Program Files\\Vaultwick\\Vaultwick.exe");
  fresh.SetWorkingDirectory("C:\\Program Files\\Vaultwick");
  fresh.SetDescription("second");
  fresh.SetIconLocation("C:\\Program Files\\Vaultwick\\Vaultwick.exe", 0);
  EXPECT_EQ(*platform::ReadWholeFile(link), fresh.Serialize());
  // Each entry adds 0 or 1, so a copy saved under another name would raise the sum to 2.
  size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(Host("c/Users/Public/Desktop"))) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
}

// A link object whose answers a case sets.
class ScriptedLink : public ShellLinkObject {
 public:
  // The setters below succeed regardless, so a scripted failure can only come from these two
  // answers or from the factory.
  HRESULT persist = platform::kS_OK, save = platform::kS_OK;
  HRESULT SetPath(const std::string&) override { return 0; }
  HRESULT SetWorkingDirectory(const std::string&) override { return 0; }
  HRESULT SetDescription(const std::string&) override { return 0; }
  HRESULT SetIconLocation(const std::string&, int) override { return 0; }
  HRESULT QueryPersistFile() override { return persist; }
  // Nothing is written even when the answer is success; the "save says yes, no file" case depends
  // on that.
  HRESULT Save(const std::string&, bool) override { return save; }
};

TEST_F(ShortcutTest, FailuresNameTheShellsAnswer) {
  struct Case {
    const char* name;
    HRESULT create;
    // Kept apart from create so that a factory can report success and still hand over no object,
    // which must give the message with 0x0.
    bool object;
    HRESULT persist, save;
    const char* link;
    const char* want;
  };
  const char* desktop = "C:\\Users\\Public\\Desktop\\Vaultwick.lnk";
  // The rows follow the steps of saving: creation, file interface, save, then the check that the
  // file exists. The casts are there because these codes do not fit a signed 32-bit value without
  // one.
  const Case cases[] = {
      {"no class", static_cast<HRESULT>(0x80040154), false, 0, 0, desktop, "shell link not available (0x80040154)"},
      {"no object", 0, false, 0, 0, desktop, "shell link not available (0x0)"},
      {"no file interface", 0, true, static_cast<HRESULT>(0x80004002), 0, desktop,
       "IPersistFile not available (0x80004002)"},
      {"save fails", 0, true, 0, static_cast<HRESULT>(0x80070005), desktop, "saving the shortcut failed (0x80070005)"},
      {"save says yes, no file", 0, true, 0, 0, desktop, "shortcut file was not created"},
  };
  for (const auto& c : cases) {
    LinkFactory make = [&](std::unique_ptr<ShellLinkObject>& out) -> HRESULT {
      if (c.object) {
        auto l = std::make_unique<ScriptedLink>();
        // The answers are set before the move, since l is empty once out owns the object.
        l->persist = c.persist;
        l->save = c.save;
        out = std::move(l);
      }
      return c.create;
    };
    auto st = makeShortcut(c.link, "C:\\Program Files\\Vaultwick\\Vaultwick.exe", "C:\\Program Files\\Vaultwick",
                           "d", make);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
  }

  // The shell's own object in a folder that does not exist: the answer is
  // the path-not-found error, and nothing is written anywhere.
  auto st = makeShortcut("C:\\Users\\Nobody\\Desktop\\Vaultwick.lnk", "C:\\Program Files\\Vaultwick\\Vaultwick.exe",
                         "C:\\Program Files\\Vaultwick", "d");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "saving the shortcut failed (0x80070003)");
  // Missing parent folders are not created on the way to the error.
  EXPECT_FALSE(std::filesystem::exists(Host("c/Users/Nobody")));
}

}  // namespace
}  // namespace vw::setup

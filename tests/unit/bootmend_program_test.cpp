// The bootmend program itself: its version line, a flow fed on standard
// input, and the password typed at a real terminal (tmux) not shown.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "bootmend_fixture.h"

namespace vw::bootmend {
namespace {

// Unlike the menu tests, these start the built program as its own process, so reading the
// machine's description, the real console and the exit code are covered too.
class Program : public testing::RecoveryMachine {
 protected:
  std::string Bootmend() const { return std::string(VW_BINARY_DIR) + "/bin/bootmend"; }
  std::string Env() const {
    return "VW_MACHINE='" + root_ + "/machine.json' VW_TOOLS_DIR='" + std::string(VW_BINARY_DIR) + "/bin/tools' ";
  }
  // Runs bootmend with the typed lines on standard input; its exit code.
  int Run(const std::string& args, const std::string& typed, std::string* out) {
    WriteHost("typed.txt", typed);
    // Error output goes into the same file, so an unexpected message there makes the exact
    // comparisons fail.
    int rc = std::system((Env() + "'" + Bootmend() + "' " + args + " < '" + Host("typed.txt") + "' > '" +
                          Host("out.txt") + "' 2>&1")
                             .c_str());
    *out = ReadHost("out.txt");
    // std::system returns a wait status, not the exit code, so the code has to be taken out of it.
    return WEXITSTATUS(rc);
  }
};

TEST_F(Program, Version) {
  // A menu choice is waiting on standard input, yet the output is the version line alone, so no
  // menu was started.
  std::string out;
  EXPECT_EQ(Run("--version", "1\n", &out), 0);
  EXPECT_EQ(out, "2.1.0\n");
}

TEST_F(Program, NothingFoundThenBackToTheMenu) {
  Install();
  std::string out;
  EXPECT_EQ(Run("", "1\n\n", &out), 0);
  const std::string header = "\n  " + std::string(62, '=') +
                             "\n    Vaultwick Recovery 2.1.0  -  restore a disk image\n  " + std::string(62, '=') +
                             "\n\n";
  const std::string menu = header +
                           "  This computer started in UEFI mode.\n\n"
                           "  1. Restore a disk image\n"
                           "  2. Connect a network share (NAS) that holds the images\n"
                           "  3. Load a driver (if the hard disk is not listed)\n"
                           "  4. Command prompt\n"
                           "  5. Restart the computer\n"
                           "  6. Shut down\n"
                           "\n  Choose 1-6: ";
  // The whole output is compared. The empty line leaves the folder prompt, the menu is drawn a
  // second time, and the end of the input there ends the program with code 0.
  EXPECT_EQ(out, menu + header +
                     "  Searching all drives for Vaultwick disk images\xE2\x80\xA6\n"
                     "\n  No disk image found on: E:\\ U:\\\n"
                     "  - Connect the backup drive and choose 1 again, or\n"
                     "  - connect the NAS with option 2, or\n"
                     "  - type the folder that holds the image (Enter to go back): " +
                     menu);
}

TEST_F(Program, AnythingButEraseCancels) {
  auto vols = std::vector<image::ImageVolume>{Vol("C", testing::kGiB, testing::kGiB, true)};
  WriteChain("e/chains/20261216-100000", Chain("20261216-100000", "PC", vols, 1));
  WriteHost("e/chains/20261216-100000/C.wim", "");
  Install();
  // The same machine serves all four answers, since none of them may change a disk. The empty
  // answer shows that Enter alone cancels too.
  for (const char* typed : {"erase", "ERASE!", "Erase", ""}) {
    SCOPED_TRACE(typed);
    std::string out;
    EXPECT_EQ(Run("", std::string("1\n1\n1\n") + typed + "\n\n", &out), 0);
    EXPECT_NE(out.find("  Type ERASE to continue:   Cancelled. Nothing was changed.\n"), std::string::npos) << out;
    EXPECT_FALSE(std::filesystem::exists(State("diskpart.runs")));
  }
}

// A terminal in tmux: the share's password is typed with echo off.
TEST_F(Program, PasswordIsNotShownAtTheTerminal) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
  desc_["shares"] = Json::array({{{"unc", "\\\\nas\\images"}, {"host", "nas"}, {"user", "ann"}, {"password", "s3cret"}}});
  std::filesystem::create_directories(Host("nas"));
  Install();
  // A socket named after the process keeps this tmux server apart from the user's own and from
  // test runs going on at the same time.
  const std::string sock = "vw-bootmend-" + std::to_string(::getpid());
  const std::string tmux = "tmux -L " + sock + " ";
  // The marker shows that the program has ended. The sleep keeps the pane open after that; without
  // it the session would close and its screen could no longer be read.
  WriteHost("run.sh", "#!/bin/sh\n" + Env() + "'" + Bootmend() + "'\necho BOOTMEND-ENDED\nsleep 60\n", true);
  ASSERT_EQ(std::system((tmux + "new-session -d -s bm -x 120 -y 60 '" + Host("run.sh") + "'").c_str()), 0);
  auto screen = [&] {
    std::system((tmux + "capture-pane -p -t bm -S -200 > '" + Host("screen.txt") + "'").c_str());
    return ReadHost("screen.txt");
  };
  auto waitFor = [&](const std::string& text) {
    // Up to 200 looks, 50 ms apart, give a text about ten seconds to appear.
    for (int i = 0; i < 200; ++i) {
      if (screen().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  auto type = [&](const std::string& text) {
    // With -l the text is sent letter by letter and not taken as key names, so Enter needs a call
    // of its own. The text stands in single quotes for the shell and must not contain one.
    std::system((tmux + "send-keys -t bm -l '" + text + "'").c_str());
    std::system((tmux + "send-keys -t bm Enter").c_str());
  };
  EXPECT_TRUE(waitFor("Choose 1-6:"));
  type("2");
  EXPECT_TRUE(waitFor("Network share, e.g."));
  type("\\\\nas\\images");
  EXPECT_TRUE(waitFor("Username (empty for none):"));
  type("ann");
  // Waiting for the prompt matters most here: keys sent while echo is still on would appear on the
  // screen and fail the check below.
  EXPECT_TRUE(waitFor("Password:"));
  type("s3cret");
  EXPECT_TRUE(waitFor("Connected as drive Z:"));
  std::string shown = screen();
  EXPECT_EQ(shown.find("s3cret"), std::string::npos) << shown;
  // tmux drops spaces at the end of a line, so the prompt has none after its colon here, though
  // the program prints one.
  EXPECT_NE(shown.find("  Password:\n  Network starting"), std::string::npos) << shown;
  type("");
  type("6");
  EXPECT_TRUE(waitFor("BOOTMEND-ENDED"));
  // Ends the sleeping script along with the server.
  std::system((tmux + "kill-server").c_str());
}

}  // namespace
}  // namespace vw::bootmend

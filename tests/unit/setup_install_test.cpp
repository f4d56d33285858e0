// The install and uninstall engine on the simulated computer: fresh
// install, upgrade over a running and locked copy, the service step's
// retry, the folder rules and the removal that keeps everything foreign.
#include <gtest/gtest.h>

#include <thread>

#include "platform/faultfs.h"
#include "platform/process.h"
#include "platform/proctable.h"
#include "platform/winsys.h"
#include "setup_fixture.h"

namespace vw::setup {
namespace {

using namespace platform;
using testing::SetupFixture;

// Both belong to the simulated computer: the install folder, which the checks reach on the host
// through Host("c/..."), and the registry key under which Windows lists installed programs.
const char* const kDir = "C:\\Program Files\\Vaultwick";
const char* const kKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Vaultwick";

class InstallTest : public SetupFixture {};

// Pins everything an install leaves on an empty computer. The payload is padded to 11155 KB plus
// 700 bytes to show how sizes are rounded: 11155 / 1024 = 10.89 is logged as 10.9 MB, while
// EstimatedSize drops the 700 bytes and stays 11155.
TEST_F(InstallTest, FreshInstallCopiesRegistersLinksAndSetsUpTheService) {
  payload = Script(0, "", 11155 * 1024 + 700);
  Engine e(sys, payload);
  Recorded r;
  ASSERT_TRUE(e.install(kDir, true, r.onProgress(), r.onLog()));

  EXPECT_EQ(r.progress, (std::vector<std::pair<int, std::string>>{{5, "Preparing…"},
                                                                   {25, "Copying files…"},
                                                                   {50, "Creating shortcuts…"},
                                                                   {70, "Registering the program…"},
                                                                   {85, "Setting up the background service…"},
                                                                   {100, "Done"}}));
  EXPECT_EQ(r.log, (std::vector<std::string>{"Running as administrator: true (user ann)", "Copied Vaultwick.exe (10.9 MB)",
                                             "Uninstaller created", "Start menu shortcut created",
                                             "Desktop shortcut created", "Added to Apps & Features",
                                             "Service installed and started"}));
  EXPECT_EQ(HostFile("c/Program Files/Vaultwick/Vaultwick.exe"), payload);
  EXPECT_EQ(HostFile("c/Program Files/Vaultwick/Uninstall.exe"), "setup program bytes");
  struct stat st;
  ASSERT_EQ(::stat(Host("c/Program Files/Vaultwick/Uninstall.exe").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);  // never writable by others
  // The payload is a script that appends its switches to runs.log, so this shows that the copied
  // program was really started, and only once.
  EXPECT_EQ(Runs(), std::vector<std::string>{"--install-service"});
  EXPECT_TRUE(sys.stoppedServices.empty());  // nothing to stop on a fresh install
  EXPECT_TRUE(std::filesystem::exists(Host("c/Users/Public/Desktop/Vaultwick.lnk")));
  EXPECT_TRUE(std::filesystem::exists(Host("c/ProgramData/Microsoft/Windows/Start Menu/Programs/Vaultwick.lnk")));
  EXPECT_FALSE(RecordedDACL(kDir).has_value());  // the programs folder's own list covers it

  const Json want = {
      {"DisplayName", "Vaultwick"},
      {"DisplayVersion", "2.2.1"},
      {"Publisher", "Morvane Quorlina"},
      {"DisplayIcon", "C:\\Program Files\\Vaultwick\\Vaultwick.exe"},
      {"InstallLocation", "C:\\Program Files\\Vaultwick"},
      {"UninstallString", "\"C:\\Program Files\\Vaultwick\\Uninstall.exe\" --uninstall"},
      {"URLInfoAbout", e.settings().aboutLink},
      {"HelpTelephone", e.settings().helpPhone},
      {"NoModify", 1},
      {"NoRepair", 1},
      {"EstimatedSize", 11155},
  };
  for (const auto& [name, value] : want.items()) {
    auto got = RegGetValue(kKey, name);
    ASSERT_TRUE(got) << name;
    EXPECT_EQ(*got, value) << name;  // numbers are the 32-bit values, text the rest
  }
  EXPECT_EQ(installedVersion(e.settings()), "2.2.1");
  EXPECT_EQ(defaultDir(e.settings()), kDir);
}

TEST_F(InstallTest, TheFirewallStepAndShortcutFailuresAreOnlyLogged) {
  // Takes away the Start menu folder, so that shortcut can't be saved. The desktop folder stays,
  // which shows that one failed shortcut does not stop the other.
  std::filesystem::remove_all(Host("c/ProgramData/Microsoft"));
  Settings s;
  // Naming a rule is what adds the step at 60; with the default settings progress goes from 50
  // straight to 70.
  s.firewallRule = "Vaultwick console";
  Engine e(sys, payload, s);
  Recorded r;
  ASSERT_TRUE(e.install(kDir, true, r.onProgress(), r.onLog()));
  EXPECT_EQ(r.percents(), (std::vector<int>{5, 25, 50, 60, 70, 85, 100}));
  EXPECT_EQ(r.progress[3].second, "Allowing the program in Windows Firewall…");
  EXPECT_NE(std::find(r.log.begin(), r.log.end(), "Start menu shortcut not created: saving the shortcut failed (0x80070003)"),
            r.log.end());
  EXPECT_NE(std::find(r.log.begin(), r.log.end(), "Desktop shortcut created"), r.log.end());
  const std::string netsh = "C:\\Windows\\System32\\netsh.exe advfirewall firewall ";
  // The delete comes before the add, since netsh keeps several rules of one name and repeated
  // installs would pile them up.
  const std::vector<std::string> want = {
      netsh + "delete rule name=Vaultwick console",
      netsh + "add rule name=Vaultwick console dir=in action=allow program=C:\\Program Files\\Vaultwick\\Vaultwick.exe "
              "enable=yes profile=any",
      "C:\\Program Files\\Vaultwick\\Vaultwick.exe --install-service"};
  EXPECT_EQ(sys.ran, want);

  // Cleared so that only the uninstall's commands are compared. The program removes its own
  // service, so it has to be started before its file is deleted.
  sys.ran.clear();
  e.uninstallFiles(kDir, r.onProgress());
  EXPECT_EQ(sys.ran, (std::vector<std::string>{"C:\\Program Files\\Vaultwick\\Vaultwick.exe --uninstall-service",
                                               netsh + "delete rule name=Vaultwick console"}));
}

// Sets up a hard upgrade: the service runs, a process of the old copy does not go away by itself,
// and the old file can't be replaced directly. The install has to sit out each wait, move the old
// file aside and still end with the new program in place.
TEST_F(InstallTest, UpgradeStopsTheOldCopyAndMovesALockedFileAside) {
  std::filesystem::create_directories(Host("c/Program Files/Vaultwick"));
  // The old copy is a working script that gets the execute bit, because the engine starts it with
  // --stop-service.
  std::ofstream(Host("c/Program Files/Vaultwick/Vaultwick.exe")) << Script(0, "");
  ::chmod(Host("c/Program Files/Vaultwick/Vaultwick.exe").c_str(), 0755);
  std::ofstream(Host("c/Users/Public/Desktop/Vaultwick.lnk")) << "old link";
  ASSERT_TRUE(RegSetValue(kKey, "DisplayVersion", "2.2.0"));
  sys.serviceRunning = true;
  // TestSystem keeps returning this list, even after endProcesses, so the wait for the old copy
  // runs its full length.
  sys.lingering = {4242};
  FaultFS ffs;
  SetFileSystemForTest(&ffs);
  // Six one-time faults use up the direct renames of the .new file. The seventh rename gets
  // through, after the old file has moved aside.
  for (int i = 0; i < 6; ++i) ffs.Fail("rename", "Vaultwick.exe.new", kErrSharingViolation, true);

  payload = Script(0, "") + "# new build\n";
  Engine e(sys, payload);
  Recorded r;
  auto st = e.install(kDir, false, r.onProgress(), r.onLog());
  // Taken out before the first assertion, which returns from the test on failure and would leave a
  // pointer to the local ffs installed.
  SetFileSystemForTest(nullptr);
  ASSERT_TRUE(st) << st.error().message();

  EXPECT_EQ(r.percents(), (std::vector<int>{5, 12, 25, 50, 70, 85, 100}));
  EXPECT_EQ(r.progress[1].second, "Stopping the running program…");
  const std::vector<std::string> head(r.log.begin() + 1, r.log.begin() + 4);
  EXPECT_EQ(head, (std::vector<std::string>{"Existing version found (2.2.0)", "Background service stopped",
                                            "The old program was still in use – it is removed at the next restart"}));
  EXPECT_EQ(sys.stoppedServices, std::vector<std::string>{"Vaultwick"});
  EXPECT_EQ(Runs(), (std::vector<std::string>{"--stop-service", "--install-service"}));
  // 20 checks half a second apart, the lingering copy ended, 800 ms, then
  // six failed renames half a second apart.
  std::vector<int> sleeps(20, 500);
  // The 20 checks stand for 10 seconds, the 800 ms follow the forced end of the process, and the
  // six renames add 3 seconds. TestSystem only records these waits, so the test does not take that
  // long.
  sleeps.push_back(800);
  sleeps.insert(sleeps.end(), 6, 500);
  EXPECT_EQ(sys.slept, sleeps);
  EXPECT_EQ(sys.ended, std::vector<std::string>{"C:\\Program Files\\Vaultwick\\Vaultwick.exe"});

  EXPECT_EQ(HostFile("c/Program Files/Vaultwick/Vaultwick.exe"), payload);
  // The suffix is the fixed clock value of TestSystem. The file in use could be renamed but is not
  // deleted now; that is left to the restart.
  const std::string aside = "C:\\Program Files\\Vaultwick\\Vaultwick.exe.old-1700000000";
  EXPECT_EQ(HostFile("c/Program Files/Vaultwick/Vaultwick.exe.old-1700000000"), Script(0, ""));
  EXPECT_EQ(PendingRestartDeletes(), std::vector<std::string>{aside});
  EXPECT_FALSE(std::filesystem::exists(Host("c/Users/Public/Desktop/Vaultwick.lnk")));  // not wanted any more
  EXPECT_EQ(*RegGetValue(kKey, "DisplayVersion"), "2.2.1");
}

// Calls replaceFile directly, without the steps around it. Wherever it breaks off, the old program
// must be back under its own name and nothing may stay aside.
TEST_F(InstallTest, ReplaceFileFailuresKeepTheOldProgram) {
  struct Case {
    const char* name;
    std::function<void(FaultFS&)> faults;
    std::string want;
  };
  const std::string path = "C:\\Program Files\\Vaultwick\\Vaultwick.exe";
  const std::string inUse = "The process cannot access the file because it is being used by another process.";
  // A fault applies when its text is part of the path. "Vaultwick.exe" also covers the .new and
  // .old names, so both renames fail. "Vaultwick.exe.new" hits only the new file, so the old one
  // does move aside and has to be moved back when the new one can't be placed.
  const Case cases[] = {
      {"new file unwritable", [](FaultFS& f) { f.FailWritesAfter("Vaultwick.exe.new", 10); },
       "cannot write to C:\\Program Files\\Vaultwick: write " + path +
           ".new: There is not enough space on the disk.. An antivirus program may be blocking the folder – allow "
           "Vaultwick in the antivirus and run Setup again"},
      {"nothing can be renamed", [](FaultFS& f) { f.Fail("rename", "Vaultwick.exe", kErrSharingViolation); },
       "cannot replace " + path + ": rename " + path + ".new " + path + ": " + inUse + " / rename " + path + " " +
           path + ".old-1700000000: " + inUse +
           ". Restart the computer and run Setup again; if it still fails, an antivirus program is blocking the "
           "file"},
      {"new file can't be placed", [](FaultFS& f) { f.Fail("rename", "Vaultwick.exe.new", kErrAccessDenied); },
       "cannot place " + path + ": rename " + path + ".new " + path + ": Access is denied."},
  };
  for (const auto& c : cases) {
    std::filesystem::create_directories(Host("c/Program Files/Vaultwick"));
    std::ofstream(Host("c/Program Files/Vaultwick/Vaultwick.exe"), std::ios::trunc) << "OLD";
    FaultFS ffs;
    c.faults(ffs);
    SetFileSystemForTest(&ffs);
    Engine e(sys, payload);
    auto st = e.replaceFile(path, payload, [](const std::string&) {});
    SetFileSystemForTest(nullptr);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
    EXPECT_EQ(HostFile("c/Program Files/Vaultwick/Vaultwick.exe"), "OLD") << c.name;
    EXPECT_FALSE(std::filesystem::exists(Host("c/Program Files/Vaultwick/Vaultwick.exe.old-1700000000"))) << c.name;
  }
}

TEST_F(InstallTest, ServiceStepRetriesElevatedAndFailsWithTheFirstRunsOutput) {
  // The error keeps the end of the output: blanks are trimmed first, then the last 300 of the 400
  // characters are taken, which are the z's. Cutting before trimming would count the two closing
  // blanks and leave only 298 z's.
  const std::string longOutput = std::string(100, 'a') + std::string(300, 'z');
  struct Case {
    const char* name;
    Status elevated;
    std::string want;  // "" = success
  };
  // In the failing cases the elevated run has an error of its own, yet the message carries the
  // exit status and output of the first run.
  const Case cases[] = {
      {"elevated run succeeds", Ok(), ""},
      {"elevated run still running", Fail("exit code 259"),
       "the program was copied but its setup step failed: exit status 3 " + std::string(300, 'z')},
      {"prompt declined", Fail(WinErr(1223)),
       "the program was copied but its setup step failed: exit status 3 " + std::string(300, 'z')},
  };
  // The cases share one computer, so the second and third install over the copy of the case
  // before. Log lines are therefore searched for, not compared as a whole list.
  for (const auto& c : cases) {
    payload = Script(3, "  " + longOutput + "  ");
    sys.elevatedResult = c.elevated;
    sys.elevatedRuns.clear();
    Engine e(sys, payload);
    Recorded r;
    auto st = e.install(kDir, true, r.onProgress(), r.onLog());
    EXPECT_EQ(sys.elevatedRuns,
              std::vector<std::string>{"C:\\Program Files\\Vaultwick\\Vaultwick.exe --install-service"})
        << c.name;
    EXPECT_NE(std::find(r.log.begin(), r.log.end(),
                        "Service setup failed (exit status 3); trying again with a Windows permission prompt…"),
              r.log.end())
        << c.name;
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name;
      EXPECT_EQ(r.log.back(), "Service installed and started");
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.want) << c.name;
      EXPECT_NE(r.percents().back(), 100) << c.name;
    }
  }
}

TEST_F(InstallTest, FoldersThatCantHoldTheProgramAreRefused) {
  std::filesystem::create_directories(Host("d/Docs"));
  std::ofstream(Host("d/Docs/letter.txt")) << "mine";
  std::filesystem::create_directories(Host("d/Old"));
  // The name differs from the installed one in case only. A folder with an earlier copy counts as
  // the program's own and is allowed.
  std::ofstream(Host("d/Old/vaultwick.exe")) << "an earlier copy";
  struct Case {
    const char* folder;
    const char* want;  // "" = allowed
  };
  // "d:" and "Program Files" are not full paths and get the general advice; the other refusals
  // name the folder. D:\Docs is refused because of letter.txt, while D:\Docs\Vaultwick, which does
  // not exist yet, is allowed.
  const Case cases[] = {
      {"C:\\", "C:\\ is the top folder of a drive. Please choose a folder of its own, such as C:\\Program Files\\Vaultwick."},
      {"d:", "Please choose a folder such as C:\\Program Files\\Vaultwick"},
      {"Program Files", "Please choose a folder such as C:\\Program Files\\Vaultwick"},
      {"C:\\Windows\\System32\\Vaultwick",
       "C:\\Windows\\System32\\Vaultwick is a folder of Windows itself. Please choose a folder of its own, such as "
       "C:\\Program Files\\Vaultwick."},
      {"c:\\program files", "c:\\program files is a folder of Windows itself. Please choose a folder of its own, such as "
                            "C:\\Program Files\\Vaultwick."},
      {"C:\\Users", "C:\\Users is a folder of Windows itself. Please choose a folder of its own, such as "
                    "C:\\Program Files\\Vaultwick."},
      {"D:\\Docs", "D:\\Docs already holds other files. Please choose an empty folder or the folder where Vaultwick "
                   "is installed."},
      {"D:\\Old", ""},
      {"D:\\Docs\\Vaultwick", ""},
      {"C:\\Program Files\\Vaultwick", ""},
  };
  Settings s;
  for (const auto& c : cases) {
    // No value means the folder is allowed, which the table writes as an empty text.
    auto why = checkFolder(c.folder, s);
    EXPECT_EQ(why.value_or(""), c.want) << c.folder;
  }

  // The engine itself refuses before writing anything.
  Engine e(sys, payload);
  Recorded r;
  auto st = e.install("D:\\Docs", true, r.onProgress(), r.onLog());
  ASSERT_FALSE(st);
  // Index 6 is the D:\Docs row, so adding or moving rows above it breaks this check.
  EXPECT_EQ(st.error().message(), cases[6].want);
  EXPECT_FALSE(std::filesystem::exists(Host("d/Docs/Vaultwick.exe")));
  EXPECT_FALSE(RegKeyExists(kKey));
}

// A folder on another drive does not inherit the list of the programs folder, so install puts
// kInstallDirSDDL on it. "protected" keeps out the entries of the parent folder, which would
// otherwise be added to that list.
TEST_F(InstallTest, AFolderOutsideTheProgramsFolderGetsAnAdministratorsOnlyList) {
  Engine e(sys, payload);
  Recorded r;
  ASSERT_TRUE(e.install("D:\\Apps\\Vaultwick", true, r.onProgress(), r.onLog()));
  auto acl = RecordedDACL("D:\\Apps\\Vaultwick");
  ASSERT_TRUE(acl);
  EXPECT_EQ((*acl)["sddl"], kInstallDirSDDL);
  EXPECT_EQ((*acl)["protected"], true);
  EXPECT_EQ(HostFile("d/Apps/Vaultwick/Vaultwick.exe"), payload);
}

// Starts from an installation made by the engine itself, then adds a file set aside by an earlier
// upgrade and the program's data, which the uninstall has to treat differently.
class UninstallTest : public SetupFixture {
 protected:
  void SetUp() override {
    SetupFixture::SetUp();
    Engine e(sys, payload);
    Recorded r;
    ASSERT_TRUE(e.install(kDir, true, r.onProgress(), r.onLog()));
    std::ofstream(Host("c/Program Files/Vaultwick/Vaultwick.exe.old-1600000000")) << "aside";
    std::filesystem::create_directories(Host("c/ProgramData/Vaultwick"));
    std::ofstream(Host("c/ProgramData/Vaultwick/config.json")) << "{}";
    // Drops the record of the install's own run, so that Runs() shows the uninstall alone.
    std::filesystem::remove(Host("runs.log"));
  }
};

TEST_F(UninstallTest, RemovesWhatSetupInstalledAndKeepsDataAndForeignFiles) {
  std::ofstream(Host("c/Program Files/Vaultwick/notes.txt")) << "the user's";
  // The uninstaller now runs from inside the folder. Windows does not delete the file of a running
  // program, so this one is left to the restart.
  sys.self = "C:\\Program Files\\Vaultwick\\Uninstall.exe";
  Engine e(sys, payload);
  Recorded r;
  e.uninstallFiles(kDir, r.onProgress());

  EXPECT_EQ(r.progress, (std::vector<std::pair<int, std::string>>{{10, "Stopping the program…"},
                                                                   {50, "Removing shortcuts and settings…"},
                                                                   {80, "Removing files…"},
                                                                   {100, "Done"}}));
  EXPECT_EQ(Runs(), std::vector<std::string>{"--uninstall-service"});
  EXPECT_EQ(sys.ended, std::vector<std::string>{"C:\\Program Files\\Vaultwick\\Vaultwick.exe"});
  EXPECT_EQ(sys.slept.back(), 700);
  EXPECT_FALSE(std::filesystem::exists(Host("c/Users/Public/Desktop/Vaultwick.lnk")));
  EXPECT_FALSE(std::filesystem::exists(Host("c/ProgramData/Microsoft/Windows/Start Menu/Programs/Vaultwick.lnk")));
  EXPECT_FALSE(RegKeyExists(kKey));
  EXPECT_FALSE(std::filesystem::exists(Host("c/Program Files/Vaultwick/Vaultwick.exe")));
  EXPECT_FALSE(std::filesystem::exists(Host("c/Program Files/Vaultwick/Vaultwick.exe.old-1600000000")));
  EXPECT_EQ(HostFile("c/Program Files/Vaultwick/notes.txt"), "the user's");
  EXPECT_EQ(HostFile("c/ProgramData/Vaultwick/config.json"), "{}");
  // The running uninstaller goes at the restart; the folder stays, since it
  // holds the user's file.
  EXPECT_EQ(PendingRestartDeletes(), std::vector<std::string>{"C:\\Program Files\\Vaultwick\\Uninstall.exe"});
}

TEST_F(UninstallTest, TheFolderGoesWhenNothingElseIsLeft) {
  struct Case {
    const char* name;
    std::string self;
    std::vector<std::string> pending;
    bool folderLeft;
  };
  // Run as Uninstall.exe, the file and then the folder wait for the restart, in that order because
  // a folder can be removed only once it is empty. Run from elsewhere, everything goes at once and
  // nothing is pending.
  const Case cases[] = {
      {"run as Uninstall.exe", "C:\\Program Files\\Vaultwick\\Uninstall.exe",
       {"C:\\Program Files\\Vaultwick\\Uninstall.exe", "C:\\Program Files\\Vaultwick"}, true},
      {"run from elsewhere", "C:\\Downloads\\vaultwick-setup.exe", {}, false},
  };
  for (const auto& c : cases) {
    // The first case uses the computer the test framework has set up. The next one tears it down
    // and builds it again, since the first has already removed the program; the framework's own
    // TearDown then ends the last one.
    if (&c != cases) {
      // A fresh computer with a fresh installation for each case.
      TearDown();
      SetUp();
    }
    sys.self = c.self;
    Engine e(sys, payload);
    Recorded r;
    e.uninstallFiles(kDir, r.onProgress());
    EXPECT_EQ(PendingRestartDeletes(), c.pending) << c.name;
    EXPECT_EQ(std::filesystem::exists(Host("c/Program Files/Vaultwick")), c.folderLeft) << c.name;
    EXPECT_EQ(HostFile("c/ProgramData/Vaultwick/config.json"), "{}") << c.name;
  }
}

}  // namespace
}  // namespace vw::setup

namespace vw::setup {
namespace {

using namespace platform;

// The real operations on the simulated computer: processes of one program
// file, the elevated runs and the relaunch.
class SystemTest : public testing::SetupFixture {
 protected:
  // An executable at a Windows path of drive C:.
  void Program(const std::string& rel, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(Host("c/" + rel)).parent_path());
    std::ofstream(Host("c/" + rel)) << text;
    ::chmod(Host("c/" + rel).c_str(), 0755);
  }
  // Copies a real binary, because a script would run as a process of its interpreter and not of
  // the file named here. copy_file carries the execute permission over.
  void CopySleep(const std::string& rel) {
    std::filesystem::create_directories(std::filesystem::path(Host("c/" + rel)).parent_path());
    std::filesystem::copy_file("/bin/sleep", Host("c/" + rel));
  }
  // The relaunch does not wait for the program, so its log is read again until n lines are there.
  // After 200 tries of 25 ms, about 5 seconds, the result is an empty list, which fails the
  // caller's comparison.
  std::vector<std::string> WaitLines(const std::string& rel, size_t n) {
    for (int i = 0; i < 200; ++i) {
      std::ifstream in(Host(rel));
      std::vector<std::string> lines;
      for (std::string l; std::getline(in, l);) lines.push_back(l);
      if (lines.size() >= n) return lines;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return {};
  }
  System real;
};

TEST_F(SystemTest, OnlyThisInstallationsProgramIsEnded) {
  CopySleep("Program Files/Vaultwick/Vaultwick.exe");
  CopySleep("Other/Vaultwick.exe");
  auto start = [](const std::string& program) {
    ProcessSpec proc;
    proc.program = program;
    proc.args = {"30"};
    return StartDetached(proc);
  };
  auto ours = start("C:\\Program Files\\Vaultwick\\Vaultwick.exe");
  auto other = start("C:\\Other\\Vaultwick.exe");
  ASSERT_TRUE(ours && other);
  // Written in another case than the started path, since Windows paths ignore case. Both programs
  // have the same file name, so matching by name alone would also hit the one in Other.
  const std::string program = "c:\\program files\\vaultwick\\VAULTWICK.EXE";
  EXPECT_EQ(real.processes(program), std::vector<int64_t>{*ours});
  real.endProcesses(program);
  // The process may take a moment to end, so this polls for up to about 2 seconds.
  for (int i = 0; i < 200 && ProbeProcess(*ours).value_or(ProcessProbe{}).running; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(ProbeProcess(*ours)->running);
  EXPECT_TRUE(ProbeProcess(*other)->running);
  EXPECT_TRUE(real.processes(program).empty());
  (void)TerminateProcess(*other, 1);
}

TEST_F(SystemTest, ElevatedRunsAndTheRelaunchKeepEveryArgumentWhole) {
  // The script logs each argument on its own line, so one split at a blank would show as two. It
  // then logs VW_ELEVATED, and sleeps only when its first argument is "sleep".
  Program("Tools/rec.sh", "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\" >> '" + Host("args.log") +
                              "'; done\necho \"elevated=$VW_ELEVATED\" >> '" + Host("args.log") +
                              "'\n[ \"$1\" = sleep ] && sleep 5\nexit ${EXIT:-0}\n");
  const std::string rec = "C:\\Tools\\rec.sh";
  EXPECT_TRUE(real.runElevatedWait(rec, {"--install-service"}));
  Program("Tools/fail.sh", "#!/bin/sh\nexit 5\n");
  EXPECT_EQ(real.runElevatedWait("C:\\Tools\\fail.sh", {}).error().message(), "exit code 5");
  // The limit is far below the script's 5 seconds. 259 is the exit code Windows reports for a
  // process that has not ended.
  real.elevatedLimit = std::chrono::milliseconds(100);
  EXPECT_EQ(real.runElevatedWait(rec, {"sleep"}).error().message(), "exit code 259");
  // Drops the lines of the runs above, so that the five read below come from the relaunch.
  std::filesystem::remove(Host("args.log"));

  // The relaunch: this program again, elevated, with its arguments and
  // "--no-elevate", each arriving as it was given.
  class Self : public System {
   public:
    // Puts the recording script in the place of the running program, so that the relaunch starts
    // it.
    Result<std::string> selfPath() override { return std::string("C:\\Tools\\rec.sh"); }
  } self;
  // These arguments break under careless quoting: inner quotes, blanks, and a backslash at the
  // end, which would escape the closing quote.
  ASSERT_TRUE(self.relaunchElevated({"--uninstall", "a \"quoted\" word", "C:\\Path With Blank\\"}));
  EXPECT_EQ(WaitLines("args.log", 5), (std::vector<std::string>{"--uninstall", "a \"quoted\" word",
                                                                 "C:\\Path With Blank\\", "--no-elevate",
                                                                 "elevated=1"}));

  Json desc = BaseDescription();
  // A declined prompt comes back as kErrCancelled from both calls, so a caller can tell it from a
  // program that ran and failed.
  desc["elevation"] = {{"elevated", false}, {"prompt", "decline"}};
  Install(desc);
  EXPECT_EQ(self.relaunchElevated({}).error().code(), kErrCancelled);
  EXPECT_EQ(real.runElevatedWait(rec, {}).error().code(), kErrCancelled);
}

}  // namespace
}  // namespace vw::setup

/*
 * Runs the Windows helpers for stored passwords, scripts and commands, the data folder and access
 * lists against a simulated computer on a POSIX host. A test edits the JSON from BaseDescription()
 * and passes it to Install(); the helpers see the change only after that. Results are then checked
 * from outside: Host() maps a Windows path to the real file, and the machine's state folder
 * records what the simulated shells were given. Process environment variables are separate from
 * the described ones and outlive a test, so they go through EnvGuard.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/encoding.h"
#include "base/random.h"
#include "platform/fs.h"
#include "platform/winsys.h"
#include "platform_fixture.h"

namespace vw::platform {
namespace {

using testing::MachineFixture;

// Binary mode keeps \r\n as written, which the byte-exact comparisons need. A file that can't be
// opened reads as empty.
std::string slurp(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sets or clears a process environment variable for one test.
class EnvGuard {
 public:
  // Keeps the pointer and not a copy, so name must outlive the guard, as a string literal does. A
  // null from getenv leaves old_ without a value, which tells a variable that was not set from one
  // set to nothing.
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }
  void Set(const char* v) { setenv(name_, v, 1); }
  void Unset() { unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class WinsysTest : public MachineFixture {};

TEST_F(WinsysTest, ProtectRoundTripsAndUnprotectRefusesDamage) {
  for (std::string pw : std::vector<std::string>{"secret", "pässwörd with blanks", std::string(1000, 'x')}) {
    auto stored = protect(pw);
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_TRUE(stored->rfind("dp:", 0) == 0) << *stored;
    EXPECT_EQ(stored->find(pw), std::string::npos);
    auto back = unprotect(*stored);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, pw);
  }
  EXPECT_EQ(*protect(""), "");
  EXPECT_EQ(*unprotect(""), "");
  EXPECT_EQ(*unprotect("b64:" + Base64Encode("old secret")), "old secret");  // earlier installations
  EXPECT_FALSE(unprotect("b64:not base64!"));

  struct Case {
    std::string stored;
    const Error* want;
  };
  std::string good = *protect("pw");
  std::string tampered = good;
  // Position 10 lies behind the "dp:" prefix, in the encoded data. The replacement is again a
  // base64 letter, so decoding still works and it is the decryption that has to notice the change.
  tampered[10] = tampered[10] == 'A' ? 'B' : 'A';
  // Text without the exact, case-sensitive prefix, or with data that can't be decoded, counts as
  // damaged. Data that decodes but does not open with this computer's key is put down to another
  // machine, even when it is merely too short.
  const std::vector<Case> cases = {
      {"dp:", &ErrPasswordDamaged},
      {"dp:%%%not-base64", &ErrPasswordDamaged},
      {"DP:" + good.substr(3), &ErrPasswordDamaged},
      {"plain text", &ErrPasswordDamaged},
      {"dp:" + Base64Encode("short"), &ErrPasswordOtherMachine},
      {tampered, &ErrPasswordOtherMachine},
  };
  for (const auto& c : cases) {
    auto r = unprotect(c.stored);
    ASSERT_FALSE(r) << c.stored;
    EXPECT_TRUE(Is(r.error(), *c.want)) << c.stored << ": " << r.error().message();
  }
  struct stat st;
  ASSERT_EQ(stat(CurrentMachine()->machineKey.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
}

TEST_F(WinsysTest, AnotherComputersPasswordCannotBeRead) {
  std::string stored = *protect("pw");
  Json other = BaseDescription();
  // A different state folder makes this a second computer, with a key of its own.
  other["state_dir"] = "other-computer";
  Install(other);
  auto r = unprotect(stored);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "stored password cannot be read on this computer; please enter it again");
  EXPECT_EQ(*unprotect(*protect("pw")), "pw");  // its own key works
}

TEST_F(WinsysTest, ProtectFailsInsteadOfStoringClearText) {
  SetRandomSourceForTest([](void*, size_t) -> Status { return Fail("the secure random source failed"); });
  auto r = protect("pw");
  // Put back before the assertion: a failing ASSERT_FALSE returns from the test at once and would
  // leave the broken source in place for later tests.
  SetRandomSourceForTest(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the secure random source failed");
}

TEST_F(WinsysTest, RunPSSendsTheScriptBlockByteExact) {
  // Of the six lines, the empty one, the one of blanks and the one with just a tab are dropped.
  // The other three keep their leading and trailing blanks and are joined with \r\n.
  std::string script = "  $a = 1\r\n\r\n   \r\nWrite-Output $a\r\n\t\n  # end  ";
  const std::string want = "& {\r\n  $a = 1\r\nWrite-Output $a\r\n  # end  \r\n}\r\n\r\nexit\r\n";
  EXPECT_EQ(psInput(script), want);

  std::string state = CurrentMachine()->stateDir;
  std::filesystem::create_directories(state);
  // A script containing Write-Output gets the rule's answer and exit code 0; the one without it
  // falls through to "no rule" and 4.
  std::ofstream(state + "/powershell.json") << R"({"rules": [{"match": "Write-Output", "output": "  answer\r\n", "exit": 0}],
                                                 "output": "no rule", "exit": 4})";
  RunOutput out = runPS(Context(), script);
  ASSERT_TRUE(out.ok()) << out.err->message() << " " << out.output;
  EXPECT_EQ(out.output, "answer");
  EXPECT_EQ(slurp(state + "/powershell.input"), want);
  // The final "-" makes PowerShell read its commands from standard input, so the script needs no
  // quoting for a command line.
  EXPECT_EQ(slurp(state + "/powershell.args"), "-NoProfile\n-NonInteractive\n-Command\n-\n");
  EXPECT_EQ(powershell(), "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");

  RunOutput failed = runPS(Context(), "Get-Something");
  ASSERT_TRUE(failed.err);
  EXPECT_EQ(failed.err->message(), "exit status 4");
  // Output is kept when the run fails, so callers can show it beside the exit status.
  EXPECT_EQ(failed.output, "no rule");
}

TEST_F(WinsysTest, RunCommandHandsTheLineToCmdUnchanged) {
  std::string out = Host("c/out file.txt");
  // Double blanks and both kinds of quotes would not survive being split into arguments and joined
  // again.
  std::string line = "echo \"two  blanks\" 'and quotes' > \"" + out + "\" && printf %s \"done\"";
  RunOutput r = runCommand(Context(), line);
  ASSERT_TRUE(r.ok()) << r.output;
  EXPECT_EQ(r.output, "done");
  EXPECT_EQ(slurp(CurrentMachine()->stateDir + "/cmd.last"), line);
  EXPECT_EQ(slurp(out), "two  blanks and quotes\n");
  EXPECT_EQ(cmdExe(), "C:\\Windows\\System32\\cmd.exe");
}

TEST_F(WinsysTest, DataDirFromEnvironment) {
  EnvGuard qmb("QMB_DATA");
  // QMB_DATA may be set where the tests run, and it would win over the described environment.
  qmb.Unset();
  EXPECT_EQ(dataDir(), "C:\\ProgramData\\Vaultwick");
  EXPECT_TRUE(std::filesystem::is_directory(Host("c/ProgramData/Vaultwick")));

  qmb.Set("");
  EXPECT_EQ(dataDir(), "C:\\ProgramData\\Vaultwick");

  qmb.Set("D:\\VWData");
  EXPECT_EQ(dataDir(), "D:\\VWData");
  EXPECT_TRUE(std::filesystem::is_directory(Host("d/VWData")));

  qmb.Unset();
  Json d = BaseDescription();
  // Without ProgramData the fixed C:\ProgramData is used. Either way a subfolder is added below
  // it, whereas a value from QMB_DATA is taken as it stands.
  d["environment"].erase("ProgramData");
  Install(d);
  EXPECT_EQ(dataDir(), "C:\\ProgramData\\Vaultwick");
  d["environment"]["ProgramData"] = "D:\\PD";
  Install(d);
  EXPECT_EQ(dataDir(), "D:\\PD\\Vaultwick");
}

TEST_F(WinsysTest, SystemDriveAndFirstLine) {
  Json d = BaseDescription();
  for (auto [value, want] : std::vector<std::pair<const char*, const char*>>{{"d:", "D:"}, {"CDE", "C:"}, {"", "C:"}}) {
    d["environment"]["SystemDrive"] = value;
    Install(d);
    EXPECT_EQ(systemDrive(), want) << value;
  }
  struct Case {
    std::string in, want;
  };
  // Blank lines at the start are skipped, the line is trimmed and the result limited to 200 bytes.
  // In the fourth row 199 letters and a two-byte character make 201; a cut at 200 would split that
  // character, so it is left out entirely.
  const std::vector<Case> cases = {
      {std::string(300, 'a'), std::string(200, 'a')},
      {"   \n   first line  \nsecond line", "first line"},
      {"Error: 87\r\n\r\nThe parameter is incorrect.", "Error: 87"},
      {std::string(199, 'a') + "\xc3\xa9xyz", std::string(199, 'a')},  // never half a character
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(firstLine(c.in), c.want) << c.in;
}

TEST_F(WinsysTest, SetDACLParsesAndRecordsTheAccessList) {
  ASSERT_TRUE(fs().MkdirAll("C:\\Data\\sub"));
  ASSERT_TRUE(WriteWholeFile("C:\\Data\\sub\\f.txt", "x"));
  ASSERT_TRUE(setDACL("C:\\Data", kDataDirSDDL, true));
  // Found in lower case although it was set on C:\Data, because paths are compared without regard
  // to case.
  auto rec = RecordedDACL("c:\\data");
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["protected"], true);
  ASSERT_EQ((*rec)["dacl"].size(), 2u);
  EXPECT_EQ((*rec)["dacl"][1]["sid"], "BA");
  EXPECT_EQ((*rec)["dacl"][0]["flags"], "OICI");
  // The list also reaches what lies below the folder: the subfolder ends up as 0700, the file as
  // 0600 without the execute bit.
  EXPECT_EQ(std::filesystem::status(Host("c/Data/sub")).permissions(), std::filesystem::perms::owner_all);
  EXPECT_EQ(std::filesystem::status(Host("c/Data/sub/f.txt")).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  EXPECT_TRUE(ParseSDDL("O:BAG:SYD:PAI(A;OICI;0x1301bf;;;SU)(D;;FA;;;S-1-5-21-1-2-3-500)S:(AU;FA;FA;;;WD)"));
  struct Case {
    std::string sddl;
    int code;
  };
  const std::vector<Case> bad = {
      {"D:P(A;OICI;FA;;;SY", 1336},       // unclosed entry
      {"D:P(A;OICI;FA;;SY)", 1336},       // missing field
      {"D:P(Q;OICI;FA;;;SY)", 1336},      // unknown entry type
      {"D:P(A;OICI;XX;;;SY)", 1336},      // unknown right
      {"D:P(A;OICI;FA;;;ZZ)", 1337},      // unknown account
      {"D:Q(A;;FA;;;SY)", 1336},          // unknown flag
      {"X:P", 1336},
      {"", 1336},
  };
  for (const auto& c : bad) {
    auto st = setDACL("C:\\Data", c.sddl, true);
    ASSERT_FALSE(st) << c.sddl;
    EXPECT_EQ(st.error().code(), c.code) << c.sddl << ": " << st.error().message();
  }
  // An owner alone is a valid descriptor and passes the parser, but without a D: part there is no
  // list to apply, hence a message of its own.
  auto noDacl = setDACL("C:\\Data", "O:BA", true);
  ASSERT_FALSE(noDacl);
  EXPECT_EQ(noDacl.error().message(), "the security descriptor has no access list");
  EXPECT_FALSE(setDACL("C:\\Missing", kDataDirSDDL, true));
}

}  // namespace
}  // namespace vw::platform

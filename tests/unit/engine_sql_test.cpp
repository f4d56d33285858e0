// SQL Server dumps against the PowerShell stand-in, which plays the
// instances of a simulated computer: what the listing and the backup ask,
// what reaches the server, the files, the log lines and the errors.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"
#include "engine/sqlserver.h"
#include "engine_office_fixture.h"
#include "platform/machine.h"
#include "platform/winsys.h"

namespace vw::engine {
namespace {

using namespace std::chrono_literals;

// Every character that could end a quoted value or a statement in a script.
const std::string kTrickyPass = "p'\xE2\x80\x99\xE2\x80\x98\"];\r\nx$(whoami)";
// Besides quotes and statement ends it holds characters that Windows forbids in file names, so the
// dump's name must differ from the database's. The curly apostrophe matters because PowerShell
// takes it as a quote too.
const std::string kTrickyDb = "O'Brien\xE2\x80\x99s \"Books\"]; DROP|x\nTABLE";
const std::string kNotFound =
    "SQL Server not found. Check the instance name (for example .\\SQLEXPRESS) and that the SQL Server service is "
    "running.";
const std::string kLoginFailed =
    "SQL Server login failed. Use SQL login (for example sa) with its password, or give the SYSTEM account access.";

// Gives the tests a simulated computer with several SQL Server instances, each set up for one kind
// of outcome, and helpers that run a backup and read back what it left on the host disk.
class SQLTest : public testing::OfficeMachine {
 protected:
  void SetUp() override {
    MakeRoot("vw-sql", {"c/ProgramData"});
    // The size fixes how many bytes a dump gets. Archive is offline, so it is missing from
    // listings but can still be asked for by name. Broken is online and fails when it is dumped.
    // The two Q1 names clean to the same file name.
    Json db = Json::array({
        {{"name", "Stock"}, {"size", 3000}},
        {{"name", "Sales"}, {"size", 5000}},
        {{"name", "Archive"}, {"state", "OFFLINE"}},
        {{"name", "Broken"}, {"fail", "Write on \"x.bak\" failed: 112(There is not enough space on the disk.)"}},
        {{"name", kTrickyDb}},
        {{"name", "Q1:2024"}},
        {{"name", "Q1_2024"}},
    });
    // The unnamed instance, reached as (local), knows just the sa login, so a Windows login to it
    // fails. EMPTY accepts the login but has no user databases, and CRASHES ends the script while
    // dumping B.
    Json instances = Json::array({
        {{"name", "SQLEXPRESS"},
         {"logins", Json::array({{{"windows", "NT AUTHORITY\\SYSTEM"}}, {{"name", "sa"}, {"password", kTrickyPass}}})},
         {"databases", db}},
        {{"name", ""}, {"logins", Json::array({{{"name", "sa"}, {"password", "pw"}}})},
         {"databases", Json::array({{{"name", "Only"}}})}},
        {{"name", "STOPPED"}, {"running", false}},
        {{"name", "EMPTY"}, {"logins", Json::array({{{"windows", "NT AUTHORITY\\SYSTEM"}}})}},
        {{"name", "HANGS"}, {"hang", true}},
        {{"name", "CRASHES"},
         {"logins", Json::array({{{"windows", "NT AUTHORITY\\SYSTEM"}}})},
         {"databases", Json::array({{{"name", "A"}}, {{"name", "B"}, {"dies", true}}, {{"name", "C"}}})}},
    });
    InstallDrives(Json::array({{{"letter", "C"}, {"host", "c"}, {"type", "fixed"}}}), {{"sql_instances", instances}});
    setenv("QMB_DATA", "C:\\ProgramData\\Vaultwick", 1);
    // As at service start: the data folder admits only SYSTEM and
    // Administrators, so the SQL Server service may write only where the
    // dump folder's own access list lets it.
    platform::secureDataDir();
  }
  // Detaches the machine and clears the variable, since both would otherwise outlive this test and
  // reach the next one.
  void TearDown() override {
    platform::SetMachine(nullptr);
    unsetenv("QMB_DATA");
    RemoveRoot();
  }

  static SQLOptions Windows(const std::string& instance, std::vector<std::string> dbs = {}) {
    return SQLOptions{instance, "windows", "", "", std::move(dbs)};
  }
  // The options carry the password in its protected form, so it is encrypted here as the settings
  // would hold it. The result is dereferenced unchecked, which relies on protect succeeding on the
  // simulated computer.
  static SQLOptions Login(const std::string& instance, const std::string& user, const std::string& pass,
                          std::vector<std::string> dbs = {}) {
    return SQLOptions{instance, "sql", user, *platform::protect(pass), std::move(dbs)};
  }

  // The same folder has two spellings: this Windows path, which the engine is given, and the host
  // path in Dump and DumpExists. Drive C maps to the host folder c, so a change to one spelling
  // needs the other changed too.
  const std::string folder_ = "C:\\ProgramData\\Vaultwick\\sql\\0123456789ab";
  std::string Dump(const std::string& file) const { return ReadHost("c/ProgramData/Vaultwick/sql/0123456789ab/" + file); }
  bool DumpExists(const std::string& file) const {
    return HostExists("c/ProgramData/Vaultwick/sql/0123456789ab/" + file);
  }

  struct Backup {
    SQLDumps out;
    std::vector<std::string> log;
  };
  Backup Run(const SQLOptions& o, const Context& ctx = Context()) {
    Backup b;
    // The callback writes into the local result by reference, which works because the log lines
    // are wanted by the time sqlBackup returns.
    b.out = sqlBackup(ctx, o, folder_, [&](const std::string& l) { b.log.push_back(l); });
    return b;
  }

  // What the server was asked, one JSON object a request or dump.
  std::vector<Json> ServerLog() const {
    // Reads one JSON value per line. If the server was not asked anything and no log exists, the
    // stream fails to open and the result is empty.
    std::vector<Json> out;
    std::ifstream in(platform::CurrentMachine()->stateDir + "/sqlserver.log");
    for (std::string line; std::getline(in, line);) out.push_back(*ParseJSON(line));
    return out;
  }
};

TEST_F(SQLTest, ListsTheOnlineUserDatabasesByName) {
  auto names = sqlListDatabases(Context(), Windows(".\\SQLEXPRESS"));
  ASSERT_TRUE(names) << names.error().message();
  // No master, tempdb, model or msdb; no offline database.
  EXPECT_EQ(*names, (std::vector<std::string>{"Broken", kTrickyDb, "Q1:2024", "Q1_2024", "Sales", "Stock"}));
  auto other = sqlListDatabases(Context(), Login("(local)", "sa", "pw"));
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_EQ(*other, std::vector<std::string>{"Only"});
}

TEST_F(SQLTest, ConnectionFailuresEndWithTheirSentence) {
  SQLOptions damaged = Login(".\\SQLEXPRESS", "sa", "x");
  // Replaces the valid protected text with something that cannot be decoded, so the failure comes
  // from reading the stored password and not from the server.
  damaged.PassEnc = "dp:!!";
  struct Case {
    const char* what;
    SQLOptions opts;
    std::string want;
  } cases[] = {
      {"unknown instance", Windows(".\\NOSUCH", {"Sales"}), kNotFound},
      {"stopped service", Windows("OFFICE-PC\\STOPPED", {"Sales"}), kNotFound},
      {"another computer", Windows("FILESRV\\SQLEXPRESS", {"Sales"}), kNotFound},
      {"wrong password", Login(".\\SQLEXPRESS", "sa", "wrong", {"Sales"}), kLoginFailed},
      {"service account without access", Windows("(local)", {"Only"}), kLoginFailed},
      {"unreadable stored password", damaged, "stored password is damaged"},
  };
  for (auto& c : cases) {
    // Listing and backup must give the same sentence. With databases already chosen the backup
    // still reports one connection error, with no files and no log line per database.
    auto list = sqlListDatabases(Context(), c.opts);
    ASSERT_FALSE(list) << c.what;
    EXPECT_EQ(list.error().message(), c.want) << c.what;
    Backup b = Run(c.opts);
    ASSERT_TRUE(b.out.Err) << c.what;
    EXPECT_EQ(b.out.Err->message(), c.want) << c.what;
    EXPECT_TRUE(b.out.Files.empty()) << c.what;
    EXPECT_TRUE(b.log.empty()) << c.what;
  }
}

TEST_F(SQLTest, ServerMessagesBecomeSentences) {
  struct Case {
    const char* in;
    std::string want;
  } cases[] = {
      {"Exception calling \"Open\" with \"0\" argument(s): \"A network-related or instance-specific error\"", kNotFound},
      {"  \"The server was not found or was not accessible\"  ", kNotFound},
      {"Exception calling \"Open\": \"LOGIN FAILED for user 'sa'.\"", kLoginFailed},
      {" \"Cannot open database \"Sales\" requested by the login.\"\n", "SQL Server: Cannot open database \"Sales\" requested by the login."},
  };
  // Known phrases are found anywhere in the text, whatever their case, and replaced by fixed
  // advice. Other messages lose the outer blanks and quotes and get a prefix, while quotes inside,
  // as around Sales, remain.
  for (const auto& c : cases) EXPECT_EQ(sqlErr(c.in), c.want) << c.in;
}

TEST_F(SQLTest, BacksUpEachChosenDatabaseIntoItsOwnCopyOnlyDump) {
  // Failures sit between and after databases that work, so the test shows that one failed dump
  // does not end the run.
  Backup b = Run(Windows(".\\SQLEXPRESS", {"Sales", "Broken", "Stock", "Archive"}));
  // Every planned file in order; the error names the failed ones.
  EXPECT_EQ(b.out.Files, (std::vector<std::string>{folder_ + "\\Sales.bak", folder_ + "\\Broken.bak",
                                                   folder_ + "\\Stock.bak", folder_ + "\\Archive.bak"}));
  ASSERT_TRUE(b.out.Err);
  EXPECT_EQ(b.out.Err->message(), "SQL Server backup failed for: Broken, Archive");
  // The server's text appears twice in the log line, first as the message itself and then wrapped
  // in the exception that PowerShell raises.
  const std::string brokenMsg =
      "Write on \"x.bak\" failed: 112(There is not enough space on the disk.) BACKUP DATABASE is terminating "
      "abnormally.";
  EXPECT_EQ(b.log, (std::vector<std::string>{
                       "SQL Server database backed up: Sales",
                       "SQL Server database FAILED: Broken: " + brokenMsg +
                           " Exception calling \"ExecuteNonQuery\" with \"0\" argument(s): \"" + brokenMsg + "\"",
                       "SQL Server database backed up: Stock",
                       "SQL Server database FAILED: Archive: Database 'Archive' cannot be opened because it is "
                       "offline. BACKUP DATABASE is terminating abnormally. Exception calling \"ExecuteNonQuery\" "
                       "with \"0\" argument(s): \"Database 'Archive' cannot be opened because it is offline. BACKUP "
                       "DATABASE is terminating abnormally.\"",
                   }));
  // Real dumps of the two that worked, the same bytes on every run.
  const std::string sales = Dump("Sales.bak");
  EXPECT_EQ(sales.size(), 5000u);
  EXPECT_NE(sales.find("database: Sales"), std::string::npos);
  // A copy-only backup leaves the base for differential backups alone, so these dumps do not
  // disturb another backup plan on the same server.
  EXPECT_NE(sales.find("COPY_ONLY"), std::string::npos);
  EXPECT_EQ(Dump("Stock.bak").size(), 3000u);
  // The failed databases leave no file although their paths are in Files. Code that uses the list
  // after a partial failure must expect missing entries.
  EXPECT_FALSE(DumpExists("Broken.bak"));
  EXPECT_FALSE(DumpExists("Archive.bak"));
  // The folder's list lets service accounts write and keeps what is inherited.
  auto acl = platform::RecordedDACL(folder_);
  ASSERT_TRUE(acl);
  EXPECT_EQ((*acl)["sddl"], kSQLDumpSDDL);
  EXPECT_EQ((*acl)["protected"], false);

  // Runs into the folder that still holds the earlier dump, so an existing file of the same name
  // must be replaced and not extended.
  Backup again = Run(Windows(".\\SQLEXPRESS", {"Sales"}));
  EXPECT_FALSE(again.out.Err);
  EXPECT_EQ(again.out.Files, std::vector<std::string>{folder_ + "\\Sales.bak"});
  EXPECT_EQ(Dump("Sales.bak"), sales);
}

TEST_F(SQLTest, NoChosenDatabaseMeansEveryListedOne) {
  Backup one = Run(Login("(local)", "sa", "pw"));
  EXPECT_FALSE(one.out.Err);
  EXPECT_EQ(one.out.Files, std::vector<std::string>{folder_ + "\\Only.bak"});
  EXPECT_EQ(one.log, std::vector<std::string>{"SQL Server database backed up: Only"});

  // The six files are the online databases, including Broken, whose failure makes the run end with
  // an error. The offline Archive is not in the listing, so it is neither planned nor reported.
  Backup all = Run(Windows(".\\SQLEXPRESS"));
  ASSERT_TRUE(all.out.Err);
  EXPECT_EQ(all.out.Err->message(), "SQL Server backup failed for: Broken");
  EXPECT_EQ(all.out.Files.size(), 6u);

  // The login works here and the listing is empty, which counts as an error: a backup of nothing
  // must not look like a success.
  Backup none = Run(Windows(".\\EMPTY"));
  ASSERT_TRUE(none.out.Err);
  EXPECT_EQ(none.out.Err->message(), "no SQL Server databases found");
  EXPECT_TRUE(none.out.Files.empty());
}

TEST_F(SQLTest, EveryDatabaseFailingGivesNoFiles) {
  // Differs from a partial failure in two ways: the error names no database, and Files is empty
  // instead of holding the planned paths. The log still has a line for each one.
  Backup b = Run(Windows(".\\SQLEXPRESS", {"Broken", "NoSuchDb"}));
  ASSERT_TRUE(b.out.Err);
  EXPECT_EQ(b.out.Err->message(), "SQL Server backup failed for all databases");
  EXPECT_TRUE(b.out.Files.empty());
  ASSERT_EQ(b.log.size(), 2u);
  EXPECT_TRUE(HasPrefix(b.log[1], "SQL Server database FAILED: NoSuchDb: Database 'NoSuchDb' does not exist."))
      << b.log[1];
}

TEST_F(SQLTest, NamesThatCleanToOneFileGetFilesOfTheirOwn) {
  // A:B cleans to A_B and takes that name first. The database A_B would get (2), but another one
  // is really called "A_B (2)" and keeps its name although it comes later, so the number moves on
  // to 3. Windows ignores case in file names, so a_b collides as well and gets 4.
  const auto plan = sqlPlanDumps("C:\\d", {"A:B", "A_B", "a_b", "A_B (2)", "C"});
  std::vector<std::string> files;
  for (const auto& p : plan) files.push_back(p.File);
  EXPECT_EQ(files, (std::vector<std::string>{"C:\\d\\A_B.bak", "C:\\d\\A_B (3).bak", "C:\\d\\a_b (4).bak",
                                             "C:\\d\\A_B (2).bak", "C:\\d\\C.bak"}));

  Backup b = Run(Windows(".\\SQLEXPRESS", {"Q1:2024", "Q1_2024"}));
  EXPECT_FALSE(b.out.Err);
  EXPECT_EQ(b.out.Files, (std::vector<std::string>{folder_ + "\\Q1_2024.bak", folder_ + "\\Q1_2024 (2).bak"}));
  // Looks inside the dumps, because the file names alone would not show whether the two databases
  // had been swapped.
  EXPECT_NE(Dump("Q1_2024.bak").find("database: Q1:2024"), std::string::npos);
  EXPECT_NE(Dump("Q1_2024 (2).bak").find("database: Q1_2024"), std::string::npos);
}

TEST_F(SQLTest, TrickyValuesReachTheServerWholeAndChangeNothingElse) {
  SQLOptions tricky = Login(".\\SQLEXPRESS", "sa", kTrickyPass, {kTrickyDb, "Sales"});
  Backup b = Run(tricky);
  ASSERT_FALSE(b.out.Err) << b.out.Err->message();
  EXPECT_EQ(b.log, (std::vector<std::string>{"SQL Server database backed up: " + kTrickyDb,
                                             "SQL Server database backed up: Sales"}));
  auto asked = ServerLog();
  // One entry for the login and one for each of the two dumps. An extra entry would mean that part
  // of a name had been run as a statement of its own.
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0]["login"], "sa");
  EXPECT_EQ(asked[1]["backup"], kTrickyDb);
  EXPECT_EQ(asked[1]["file"], b.out.Files[0]);
  // In the file name the double quotes, the bar and the line break become underscores, while the
  // dump itself still carries the untouched database name.
  EXPECT_NE(Dump("O'Brien\xE2\x80\x99s _Books_]; DROP_x_TABLE.bak").find("database: " + kTrickyDb), std::string::npos);

  // The script differs from one with plain values only inside its base64
  // literals, and is plain ASCII.
  const std::regex literal("'[A-Za-z0-9+/=]*'");
  // Blanks out the encoded values, so what remains is the script's own code. A value that escaped
  // its literal would leave a visible difference.
  auto shape = [&](const Result<std::string>& s) { return std::regex_replace(*s, literal, "'...'"); };
  // Has two databases like the tricky set, since the script may grow with their number and the
  // shapes could then not be equal.
  SQLOptions plain = Login("X", "u", "p", {"D", "E"});
  std::vector<SQLDump> plainDumps = {{"D", "C:\\d\\D.bak"}, {"E", "C:\\d\\E.bak"}};
  // Puts quotes into the paths as well. These scripts are just compared as text and are not run,
  // so the paths need not exist.
  std::vector<SQLDump> trickyDumps = {{kTrickyDb, "C:\\it's\\" + kTrickyDb + ".bak"}, {"]", "C:\\'.bak"}};
  auto script = sqlBackupScript(tricky, trickyDumps);
  ASSERT_TRUE(script);
  EXPECT_EQ(shape(script), shape(sqlBackupScript(plain, plainDumps)));
  EXPECT_EQ(shape(sqlListScript(tricky)), shape(sqlListScript(plain)));
  // The loop variable is unsigned because a plain char may be negative for bytes from 0x80 up, and
  // the check would then pass on them.
  for (unsigned char c : *script) EXPECT_LT(c, 0x80);

  // The password went only through standard input: not on the command line,
  // and in no file of the computer, neither clear nor as base64.
  const std::string state = platform::CurrentMachine()->stateDir;
  // ReadHost wants a path relative to the root, hence the conversion. The lone dash after -Command
  // makes PowerShell read the script from standard input, so the recorded arguments hold no part
  // of it.
  EXPECT_EQ(ReadHost(std::filesystem::relative(state + "/powershell.args", root_).string()),
            "-NoProfile\n-NonInteractive\n-Command\n-\n");
  // Covers whatever the run left under the root, including dumps and logs. Files are read whole
  // and in binary, because the password contains a line break and a search line by line would miss
  // it.
  for (const auto& e : std::filesystem::recursive_directory_iterator(root_)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str().find(kTrickyPass), std::string::npos) << e.path();
    EXPECT_EQ(ss.str().find(Base64Encode(kTrickyPass)), std::string::npos) << e.path();
  }
}

TEST_F(SQLTest, AScriptThatDiesPartWayCountsTheRestAsFailed) {
  Backup b = Run(Windows(".\\CRASHES", {"A", "B", "C"}));
  ASSERT_TRUE(b.out.Err);
  // B was being dumped when the script ended and C was not reached. Neither reported a result, so
  // both count as failed, with the exit status as the reason, while the result already reported
  // for A stands.
  EXPECT_EQ(b.out.Err->message(), "SQL Server backup failed for: B, C");
  EXPECT_EQ(b.log, (std::vector<std::string>{
                       "SQL Server database backed up: A",
                       "SQL Server database FAILED: B: no result from SQL Server (PowerShell: exit status 1)",
                       "SQL Server database FAILED: C: no result from SQL Server (PowerShell: exit status 1)",
                   }));
  EXPECT_TRUE(DumpExists("A.bak"));
  // B's half-written dump is gone: it must not be stored as a backup.
  EXPECT_FALSE(DumpExists("B.bak"));
}

TEST_F(SQLTest, AListingThatNeverAnswersIsAnError) {
  // The short limit keeps the test quick and shows up in the message, which is built from the
  // value passed in.
  auto names = sqlListDatabases(Context(), Windows(".\\HANGS"), 2s);
  ASSERT_FALSE(names);
  EXPECT_EQ(names.error().message(), "SQL Server did not answer within 2 seconds.");
  // Stopped by the caller: the caller's reason, and no dump is attempted.
  Context stop;
  // Cancelled before the run starts, on an instance that would otherwise hang. With no database
  // chosen the backup has to list first, so the cancellation must come back out of the listing
  // step as the same error kind.
  stop.Cancel();
  Backup b = Run(Windows(".\\HANGS"), stop);
  ASSERT_TRUE(b.out.Err);
  EXPECT_TRUE(Is(*b.out.Err, ErrCanceled)) << b.out.Err->message();
}

}  // namespace
}  // namespace vw::engine

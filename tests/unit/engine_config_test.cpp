/*
 * Checks how backup jobs are validated and named, and how the settings that hold them are loaded
 * and saved. The validation cases each edit a fresh valid job and expect either an exact message
 * or a normalised job, because Validate both judges a job and rewrites it. The settings tests load
 * a store from a temporary data folder, change it through Update, and compare the files byte for
 * byte or load them again. Random source, file system, machine and environment are shared by the
 * whole process, so whatever a test replaces has to be put back before the next one runs.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/random.h"
#include "base/text.h"
#include "base/winpath.h"
#include "engine/config.h"
#include "platform/faultfs.h"
#include "platform/machine.h"
#include "platform/winsys.h"

namespace {

using vw::Status;
using vw::Time;
using vw::engine::Job;
using vw::engine::Settings;
using vw::engine::Store;

// ---- Job validation ----

Job baseJob() {
  // This job is valid as it stands, so a case fails or changes only through its own edit. Source
  // and destination lie on different drives to keep the nesting rule out of the other cases.
  Job j;
  j.Name = "Office";
  j.Sources = {"C:\\Data"};
  j.Dest = "E:\\";
  j.Sched.Mode = "daily";
  j.Sched.TimeOfDay = "21:00";
  j.Retention.KeepLast = 5;
  j.KeepDays = 7;
  j.Retries = 2;
  j.RetryMin = 15;
  return j;
}

// One row of a validation table: an edit to the valid job and the outcome. With a message in err
// the check is not run; with neither, it is enough that the job is accepted.
struct JobCase {
  const char* name;
  std::function<void(Job&)> edit;
  const char* err;                         // nullptr: accepted
  std::function<void(const Job&)> check;   // run when accepted
};

// Runs every row on a new job, so edits cannot leak from one row to the next. A failed ASSERT
// leaves this function and skips the remaining rows; the trace tells which row it was.
void runJobCases(const std::vector<JobCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Job j = baseJob();
    c.edit(j);
    Status st = j.Validate();
    if (c.err) {
      // Must be an ASSERT: the next line reads the error, which exists only if validation failed.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.err);
    } else {
      ASSERT_TRUE(st) << st.error().message();
      if (c.check) c.check(j);
    }
  }
}

TEST(JobValidate, FileJobs) {
  using V = std::vector<std::string>;
  runJobCases({
      {"blank name", [](Job& j) { j.Name = "  \t"; }, "Please enter a name for this backup.", nullptr},
      {"name and destination trimmed", [](Job& j) { j.Name = "  Office "; j.Dest = " E:\\Backups\\/ "; }, nullptr,
       [](const Job& j) {
         // Blanks at the ends and both kinds of trailing separator go: " E:\Backups\/ " becomes
         // E:\Backups.
         EXPECT_EQ(j.Name, "Office");
         EXPECT_EQ(j.Dest, "E:\\Backups");
       }},
      {"bare drive destination", [](Job& j) { j.Dest = "D:"; }, nullptr,
       [](const Job& j) { EXPECT_EQ(j.Dest, "D:\\"); }},
      {"sources cleaned and deduplicated", [](Job& j) {
         j.Sources = {"C:\\Data\\", "c:\\data", "", "  D:  ", "C:/Users/./ann/../bob//", "d:\\"};
       }, nullptr,
       [](const Job& j) { EXPECT_EQ(j.Sources, (V{"C:\\Data", "D:\\", "C:\\Users\\bob"})); }},
      {"no source", [](Job& j) { j.Sources = {" ", ""}; },
       "Please add at least one folder (or SQL Server databases) to back up.", nullptr},
      {"no source, SQL options without instance", [](Job& j) { j.Sources = {}; j.SQL.emplace(); },
       "Please add at least one folder (or SQL Server databases) to back up.", nullptr},
      {"SQL Server only", [](Job& j) { j.Sources = {}; j.SQL.emplace().Instance = ".\\SQLEXPRESS"; }, nullptr,
       [](const Job& j) {
         // An instance name alone makes the job worth running, so the empty source list is
         // accepted and the SQL options stay. Options without an instance count as nothing to back
         // up.
         ASSERT_TRUE(j.SQL);
         EXPECT_EQ(j.SQL->Instance, ".\\SQLEXPRESS");
       }},
      {"empty SQL options dropped", [](Job& j) { j.SQL.emplace().User = "sa"; }, nullptr,
       [](const Job& j) { EXPECT_FALSE(j.SQL); }},
      {"no destination", [](Job& j) { j.Dest = " \\ "; }, "Please choose where to save the backup.", nullptr},
      {"destination inside a source", [](Job& j) { j.Dest = "C:\\Data\\Backup"; },
       "The backup location cannot be inside the folder being backed up (C:\\Data). Choose another drive or folder.",
       nullptr},
      {"destination equal to a source, other case", [](Job& j) { j.Sources = {"D:\\Docs", "C:\\Data"}; j.Dest = "c:\\DATA\\"; },
       "The backup location cannot be inside the folder being backed up (C:\\Data). Choose another drive or folder.",
       nullptr},
      {"destination on a backed-up drive root", [](Job& j) { j.Sources = {"C:"}; j.Dest = "C:\\Backup"; },
       "The backup location cannot be inside the folder being backed up (C:\\). Choose another drive or folder.",
       nullptr},
      {"rooted destination inside a source", [](Job& j) { j.Dest = "\\Data\\bk"; },
       "The backup location cannot be inside the folder being backed up (C:\\Data). Choose another drive or folder.",
       nullptr},
      {"destination inside a rooted source", [](Job& j) { j.Sources = {"/Data"}; j.Dest = "c:\\data\\bk"; },
       "The backup location cannot be inside the folder being backed up (\\Data). Choose another drive or folder.",
       nullptr},
      {"relative destination", [](Job& j) { j.Dest = "Backups"; },
       "Please choose a full path for the backup location, like E:\\Backups or \\\\NAS\\Backup.", nullptr},
      {"drive-relative destination", [](Job& j) { j.Dest = "E:Backups"; },
       "Please choose a full path for the backup location, like E:\\Backups or \\\\NAS\\Backup.", nullptr},
      {"sibling with a common prefix", [](Job& j) { j.Dest = "C:\\Data2"; }, nullptr, nullptr},
      {"share destination", [](Job& j) { j.Dest = "\\\\nas\\backup\\"; }, nullptr,
       [](const Job& j) { EXPECT_EQ(j.Dest, "\\\\nas\\backup"); }},
      {"schedule message unchanged", [](Job& j) { j.Sched.TimeOfDay = "9"; },
       "Please enter a valid time, for example 21:00.", nullptr},
      {"unknown type becomes versioned with default retention", [](Job& j) {
         // Starts as a mirror so that the versioned result can only come from decoding the unknown
         // word; "Mirror" with a capital is not a known type. The retention is emptied afterwards
         // to make Validate fill in its defaults.
         j.Type = vw::engine::JobType::Mirror;
         std::vector<std::string> errors;
         j.DecodeJSON(vw::Json{{"type", "Mirror"}}, errors);
         j.Retention = {};
       },
       nullptr,
       [](const Job& j) {
         EXPECT_EQ(j.Type, vw::engine::JobType::Versioned);
         // Comparing the JSON text covers all five retention numbers at once.
         EXPECT_EQ(vw::DumpJSON(j.Retention.ToJSON()),
                   R"({"keep_last":14,"keep_daily":14,"keep_weekly":8,"keep_monthly":12,"keep_yearly":0})");
       }},
      {"mirror keeps zero retention, keep_days 0 becomes 30", [](Job& j) {
         j.Type = vw::engine::JobType::Mirror; j.Retention = {}; j.KeepDays = 0;
       }, nullptr,
       [](const Job& j) {
         // A mirror job may have no retention, while a versioned job with none gets the defaults,
         // as in the case before.
         EXPECT_TRUE(j.Retention.Empty());
         EXPECT_EQ(j.KeepDays, 30);
       }},
      {"retries 11, retry_min 4", [](Job& j) { j.Retries = 11; j.RetryMin = 4; }, nullptr,
       [](const Job& j) {
         // Values out of range are replaced by the default, not moved to the nearest limit: 11
         // retries become 3, not 10, and 4 minutes become 30, not 5.
         EXPECT_EQ(j.Retries, 3);
         EXPECT_EQ(j.RetryMin, 30);
       }},
      {"retries -1", [](Job& j) { j.Retries = -1; }, nullptr, [](const Job& j) { EXPECT_EQ(j.Retries, 3); }},
      {"limits kept", [](Job& j) { j.Retries = 10; j.RetryMin = 5; j.KeepDays = 1; j.Email = "always"; }, nullptr,
       [](const Job& j) {
         // These are the outermost values next to the ones replaced above: 10 retries stand while
         // 11 do not, and 5 minutes stand while 4 do not.
         EXPECT_EQ(j.Retries, 10);
         EXPECT_EQ(j.RetryMin, 5);
         EXPECT_EQ(j.KeepDays, 1);
         EXPECT_EQ(j.Email, "always");
       }},
      {"unknown e-mail choice", [](Job& j) { j.Email = "Always"; }, nullptr,
       [](const Job& j) { EXPECT_EQ(j.Email, ""); }},
  });
}

// The system drive comes from the machine's SystemDrive; the process
// environment goes first.
class ImageJobValidate : public ::testing::Test {
 protected:
  void SetUp() override {
    // The text is copied at once, because the pointer from getenv need not stay valid after the
    // setenv that follows.
    if (const char* old = getenv("SystemDrive")) saved_ = old;
    setenv("SystemDrive", "C:", 1);
  }
  void TearDown() override {
    if (saved_) {
      setenv("SystemDrive", saved_->c_str(), 1);
    } else {
      unsetenv("SystemDrive");
    }
  }
  // Empty means that the variable was not set at all, which TearDown restores by removing it. That
  // differs from a variable set to an empty text.
  std::optional<std::string> saved_;
};

TEST_F(ImageJobValidate, DrivesDestinationAndLimits) {
  using V = std::vector<std::string>;
  // Builds the edit for an image job. Sources and destination are captured by value, since the
  // returned function runs long after the call that made it.
  auto image = [](V sources, std::string dest) {
    return [sources, dest](Job& j) {
      j.Type = vw::engine::JobType::Image;
      j.Sources = sources;
      j.Dest = dest;
    };
  };
  // With C: as the system drive, a list without it gets it in front: "d:" and "E:\" become C:\,
  // D:\, E:\. If it is listed already, the order stays, and repeated drives are dropped as in file
  // jobs. Unlike there, an empty entry is refused and an empty list is not: it means the system
  // drive.
  runJobCases({
      {"system drive put first", image({"d:", "E:\\"}, "\\\\nas\\img"), nullptr,
       [](const Job& j) { EXPECT_EQ(j.Sources, (V{"C:\\", "D:\\", "E:\\"})); }},
      {"system drive keeps its place", image({"D:\\", "C:\\"}, "\\\\nas\\img"), nullptr,
       [](const Job& j) { EXPECT_EQ(j.Sources, (V{"D:\\", "C:\\"})); }},
      {"each drive once", image({" d:/ ", "D:\\\\", "c:"}, "\\\\nas\\img"), nullptr,
       [](const Job& j) { EXPECT_EQ(j.Sources, (V{"D:\\", "C:\\"})); }},
      {"no sources: the system drive", image({}, "\\\\nas\\img"), nullptr,
       [](const Job& j) { EXPECT_EQ(j.Sources, V{"C:\\"}); }},
      {"folder refused", image({"C:\\Users"}, "E:\\"),
       "A disk image backs up whole drives (like C:). \"C:\\\\USERS\" is a folder \xE2\x80\x93 use a versioned "
       "backup for folders.",
       nullptr},
      {"empty entry refused", image({"D:", " "}, "E:\\"),
       "A disk image backs up whole drives (like C:). \"\" is a folder \xE2\x80\x93 use a versioned backup for "
       "folders.",
       nullptr},
      {"no destination", image({"C:"}, "  "),
       "Please choose where to save the disk image (an external drive or a NAS).", nullptr},
      {"destination on the imaged system drive", image({"D:"}, "c:\\Images"),
       "The disk image cannot be saved on drive C:, which is being imaged. Choose an external drive or a NAS.",
       nullptr},
      {"destination on another imaged drive", image({"E:"}, "e:"),
       "The disk image cannot be saved on drive E:, which is being imaged. Choose an external drive or a NAS.",
       nullptr},
      {"schedule message unchanged", [&](Job& j) { image({"C:"}, "E:\\")(j); j.Sched.Mode = ""; },
       "Please choose when the backup should run.", nullptr},
      {"normalised", [&](Job& j) {
         // Starts from a valid image job and then sets each member to something an image job
         // cannot use or that lies outside its range, so one pass shows all corrections.
         image({"C:"}, "E:\\")(j);
         j.Excludes = {"*.iso"};
         j.Encrypt = true;
         j.Retries = 11;
         j.RetryMin = 4;
         j.ImageKeep = 21;
         j.ImageFullDays = 366;
         j.Retention = {};
         j.KeepDays = 0;
         j.Email = "x";
       }, nullptr,
       [](const Job& j) {
         // Exclusions and encryption are cleared without an error, while VSS and compression are
         // switched on although the job never asked for them.
         EXPECT_TRUE(j.Excludes.empty());
         EXPECT_FALSE(j.Encrypt);
         EXPECT_TRUE(j.UseVSS);
         EXPECT_TRUE(j.Compress);
         // Image jobs have replacement values of their own: the same 11 retries and 4 minutes that
         // give 3 and 30 in a file job give 2 and 60 here.
         EXPECT_EQ(j.Retries, 2);
         EXPECT_EQ(j.RetryMin, 60);
         // 21 is just above the limit, as the next case shows by keeping 20. The replacement is
         // the default of 2, not the limit.
         EXPECT_EQ(j.ImageKeep, 2);
         EXPECT_EQ(j.ImageFullDays, 30);
         // Retention and KeepDays stay at zero here, whereas a mirror job has its KeepDays raised
         // to 30.
         EXPECT_TRUE(j.Retention.Empty());
         EXPECT_EQ(j.KeepDays, 0);
         EXPECT_EQ(j.Email, "");
       }},
      {"limits kept", [&](Job& j) {
         image({"C:"}, "E:\\")(j);
         j.ImageKeep = 20;
         j.ImageFullDays = 1;
         // Zero retries is a valid choice and must not be taken for a missing value.
         j.Retries = 0;
       }, nullptr,
       [](const Job& j) {
         EXPECT_EQ(j.ImageKeep, 20);
         EXPECT_EQ(j.ImageFullDays, 1);
         EXPECT_EQ(j.Retries, 0);
       }},
  });

  setenv("SystemDrive", "d:", 1);
  Job j = baseJob();
  image({"C:"}, "\\\\nas\\img")(j);
  ASSERT_TRUE(j.Validate());
  EXPECT_EQ(j.Sources, (V{"D:\\", "C:\\"}));
}

TEST(JobNames, FolderNameAndRepoDir) {
  // Characters that Windows forbids in names become underscores one for one, then blanks and dots
  // at the ends go: "  My: Backup?  " gives "My_ Backup_". A name with nothing left, such as " .
  // .. ", falls back to "Backup".
  struct {
    const char* in;
    const char* want;
  } names[] = {
      {"  My: Backup?  ", "My_ Backup_"},
      {"a\\b/c:d*e?f\"g<h>i|j", "a_b_c_d_e_f_g_h_i_j"},
      {" . .. ", "Backup"},
      {"", "Backup"},
      {"..Office PC.", "Office PC"},
  };
  for (const auto& c : names) EXPECT_EQ(vw::engine::FolderName(c.in), c.want) << c.in;

  struct {
    const char* dest;
    const char* sub;
    const char* arg;
    const char* want;
  } dirs[] = {
      {"E:\\", "Backups/Office PC", "", "E:\\Backups\\Office PC"},
      {"E:\\", "", "", "E:\\"},
      {"E:\\old", "Office", "F:\\", "F:\\Office"},
      {"\\\\nas\\backup\\", "a//b/../c/", "", "\\\\nas\\backup\\a\\c"},
  };
  for (const auto& c : dirs) {
    Job j;
    j.Dest = c.dest;
    j.RepoSub = c.sub;
    EXPECT_EQ(j.RepoDir(c.arg), c.want) << c.dest << " + " << c.sub;
  }
}

TEST(JobIDs, NewID) {
  auto id = vw::engine::newID();
  ASSERT_TRUE(id);
  EXPECT_THAT(*id, ::testing::MatchesRegex("[0-9a-f]{12}"));
  EXPECT_NE(*id, *vw::engine::newID());
  // Without random bytes there must be an error and not a predictable ID.
  vw::SetRandomSourceForTest([](void*, size_t) -> Status { return vw::Fail("no randomness"); });
  EXPECT_FALSE(vw::engine::newID());
  // The source is shared by the whole process; left failing, it would break later tests that need
  // random bytes.
  vw::SetRandomSourceForTest(nullptr);
}

// ---- The settings file ----

class SettingsStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vw-config-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("QMB_DATA", dir_.c_str(), 1);
    // The machine's key for protected passwords lives beside the data folder.
    auto m = vw::platform::DefaultMachine();
    // Kept outside the data folder because files() lists everything in that folder, and tests
    // compare the list with the store's own files.
    m.stateDir = dir_ + "-machine";
    m.systemRootHost = m.stateDir + "/Windows";
    m.machineKey = m.stateDir + "/machine.key";
    std::filesystem::create_directories(m.stateDir);
    vw::platform::SetMachine(std::make_shared<const vw::platform::Machine>(m));
  }
  // A failed ASSERT can leave a test before it resets what it replaced, so everything is reset
  // here again. The file system comes first, since the one installed may be a local object of the
  // test that is already gone.
  void TearDown() override {
    vw::platform::SetFileSystemForTest(nullptr);
    vw::SetRandomSourceForTest(nullptr);
    vw::platform::SetMachine(nullptr);
    unsetenv("QMB_DATA");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    std::filesystem::remove_all(dir_ + "-machine", ec);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  bool has(const std::string& name) const { return std::filesystem::exists(path(name)); }
  // Reads the bytes unchanged; a file that does not exist gives an empty text, so tests ask has()
  // where that difference matters.
  std::string read(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Replaces the whole file. The temporary stream is closed at the end of the statement, so the
  // next line can already load the data.
  void write(const std::string& name, const std::string& data) const {
    std::ofstream(path(name), std::ios::binary) << data;
  }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    // A directory is listed in no particular order, so the names are sorted to be comparable with
    // a fixed list.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string dir_;
};

TEST_F(SettingsStore, FreshInstallationHasDefaultsAndWritesNothing) {
  auto store = vw::engine::LoadStore();
  EXPECT_EQ(store->path(), vw::winpath::Join(dir_, "config.json"));
  Settings s = store->Get();
  EXPECT_EQ(s.MaxParallel, 2);
  EXPECT_TRUE(s.CatchUp);
  EXPECT_EQ(s.Email.Port, 587);
  EXPECT_EQ(s.Email.Security, "starttls");
  EXPECT_EQ(s.Email.When, "failure");
  EXPECT_TRUE(s.Jobs.empty());
  // Loading alone must not create a file, not even one with the defaults.
  EXPECT_TRUE(files().empty());

  // The first save writes the defaults in their fixed order and form.
  ASSERT_TRUE(store->Update([](Settings&) { return vw::Ok(); }));
  EXPECT_EQ(read("config.json"), R"({
  "jobs": null,
  "email": {
    "enabled": false,
    "host": "",
    "port": 587,
    "security": "starttls",
    "user": "",
    "from": "",
    "to": "",
    "when": "failure"
  },
  "network": null,
  "console": {
    "setup_done": false,
    "no_password": false
  },
  "max_parallel": 2,
  "catch_up": true,
  "company": "",
  "central": {
    "enabled": false,
    "port": 0,
    "report_mode": "",
    "report_time": "",
    "grace_hours": 0,
    "report_to": "",
    "fail_alert": false
  },
  "agent": {
    "cursor": "0001-01-01T00:00:00Z"
  }
})");
  // The backup copy is made by the very first save and has the new content, not that of a file
  // before it.
  EXPECT_EQ(read("config.json.bak"), read("config.json"));
  EXPECT_EQ(files(), (std::vector<std::string>{"config.json", "config.json.bak"}));
}

TEST_F(SettingsStore, MissingMembersTakeDefaultsAndMaxParallelBelowOne) {
  // Neither the unknown member nor the null list counts as damage. Defaults are filled in member
  // by member, also inside an object: the e-mail host comes from the file and the port beside it
  // stays 587.
  write("config.json", R"({"MAX_PARALLEL": 0, "email": {"host": "mail"}, "extra": [1,2], "jobs": null})");
  Settings s = vw::engine::LoadStore()->Get();
  EXPECT_EQ(s.MaxParallel, 2);
  EXPECT_TRUE(s.CatchUp);
  EXPECT_EQ(s.Email.Host, "mail");
  EXPECT_EQ(s.Email.Port, 587);
  EXPECT_FALSE(has("config.json.damaged"));
}

// Every member set: the file keeps the fixed key order, omits exactly the
// members that are left out when empty, and reads back to the same bytes.
TEST_F(SettingsStore, RoundTripKeepsKeyOrderAndOmissions) {
  auto store = vw::engine::LoadStore();
  // The fraction and the offset are chosen on purpose: a time cut to seconds or turned into UTC
  // would change the bytes compared below.
  Time created = *Time::ParseRFC3339("2024-03-04T10:15:30.25+01:00");
  ASSERT_TRUE(store->Update([&](Settings& s) {
    Job full;
    full.ID = "0123456789ab";
    full.Name = "Office";
    full.Type = vw::engine::JobType::Versioned;
    full.Sources = {"C:\\Data"};
    full.Excludes = {"*.bak"};
    full.SQL.emplace();
    full.SQL->Instance = ".\\SQLEXPRESS";
    full.SQL->Auth = "sql";
    full.SQL->User = "sa";
    full.SQL->PassEnc = "dp:QUJD";
    full.SQL->Databases = {"Sales"};
    full.Dest = "E:\\";
    full.DestVol = "1A2B3C4D";
    full.RepoSub = "Office";
    full.Sched.Mode = "daily";
    full.Sched.TimeOfDay = "21:00";
    full.Sched.Days = {1, 5};
    full.Retention.KeepLast = 14;
    full.KeepDays = 30;
    full.UseVSS = true;
    full.Compress = true;
    full.Encrypt = true;
    full.PassEnc = "dp:REVG";
    full.PreCmd = "pre.cmd";
    full.PostCmd = "post.cmd";
    full.PreAbort = true;
    full.Retries = 3;
    full.RetryMin = 30;
    full.Email = "always";
    full.Verify = true;
    full.Enabled = true;
    full.Created = created;
    full.Managed = true;
    full.ImageKeep = 2;
    full.ImageFullDays = 30;
    // Has nothing but an ID, to show which members vanish when empty, such as "sql", "dest_vol"
    // and "managed", and which are written anyway. It has no name or destination either, so Update
    // evidently stores jobs without validating them.
    Job bare;
    bare.ID = "ba5eba5eba5e";
    s.Jobs = {full, bare};
    s.Email.PassEnc = "dp:R0hJ";
    // The second share has neither user nor password: its "user" is written as an empty text,
    // while "pass_enc" is left out.
    s.Network = {{"\\\\nas\\backup", "ann", "dp:SktM"}, {"\\\\nas\\open", "", ""}};
    s.Console = {true, false, "h", "s"};
    s.MaxParallel = 3;
    s.CatchUp = false;
    s.Company = "ACME";
    s.Central = {true, 47815, "key", "daily", "08:00", 24, "it@example.com", true};
    s.Agent.URLs = {"https://central:47815"};
    s.Agent.Fingerprint = "ff";
    s.Agent.AgentID = "agent1";
    s.Agent.TokenEnc = "dp:TU5P";
    s.Agent.Central = "HQ";
    s.Agent.Cursor = created;
    return vw::Ok();
  }));
  const std::string want = R"({
  "jobs": [
    {
      "id": "0123456789ab",
      "name": "Office",
      "type": "versioned",
      "sources": [
        "C:\\Data"
      ],
      "excludes": [
        "*.bak"
      ],
      "sql": {
        "instance": ".\\SQLEXPRESS",
        "auth": "sql",
        "user": "sa",
        "pass_enc": "dp:QUJD",
        "databases": [
          "Sales"
        ]
      },
      "dest": "E:\\",
      "dest_vol": "1A2B3C4D",
      "repo_sub": "Office",
      "schedule": {
        "mode": "daily",
        "time": "21:00",
        "days": [
          1,
          5
        ],
        "every": 0,
        "from": "",
        "to": "",
        "month_day": 0
      },
      "retention": {
        "keep_last": 14,
        "keep_daily": 0,
        "keep_weekly": 0,
        "keep_monthly": 0,
        "keep_yearly": 0
      },
      "keep_days": 30,
      "use_vss": true,
      "compress": true,
      "encrypt": true,
      "pass_enc": "dp:REVG",
      "pre_cmd": "pre.cmd",
      "post_cmd": "post.cmd",
      "pre_abort": true,
      "retries": 3,
      "retry_min": 30,
      "email": "always",
      "verify": true,
      "enabled": true,
      "created": "2024-03-04T10:15:30.25+01:00",
      "managed": true,
      "image_keep": 2,
      "image_full_days": 30
    },
    {
      "id": "ba5eba5eba5e",
      "name": "",
      "type": "versioned",
      "sources": null,
      "excludes": null,
      "dest": "",
      "repo_sub": "",
      "schedule": {
        "mode": "",
        "time": "",
        "days": null,
        "every": 0,
        "from": "",
        "to": "",
        "month_day": 0
      },
      "retention": {
        "keep_last": 0,
        "keep_daily": 0,
        "keep_weekly": 0,
        "keep_monthly": 0,
        "keep_yearly": 0
      },
      "keep_days": 0,
      "use_vss": false,
      "compress": false,
      "encrypt": false,
      "pre_abort": false,
      "retries": 0,
      "retry_min": 0,
      "email": "",
      "verify": false,
      "enabled": false,
      "created": "0001-01-01T00:00:00Z"
    }
  ],
  "email": {
    "enabled": false,
    "host": "",
    "port": 587,
    "security": "starttls",
    "user": "",
    "pass_enc": "dp:R0hJ",
    "from": "",
    "to": "",
    "when": "failure"
  },
  "network": [
    {
      "path": "\\\\nas\\backup",
      "user": "ann",
      "pass_enc": "dp:SktM"
    },
    {
      "path": "\\\\nas\\open",
      "user": ""
    }
  ],
  "console": {
    "setup_done": true,
    "no_password": false,
    "hash": "h",
    "salt": "s"
  },
  "max_parallel": 3,
  "catch_up": false,
  "company": "ACME",
  "central": {
    "enabled": true,
    "port": 47815,
    "join_key": "key",
    "report_mode": "daily",
    "report_time": "08:00",
    "grace_hours": 24,
    "report_to": "it@example.com",
    "fail_alert": true
  },
  "agent": {
    "urls": [
      "https://central:47815"
    ],
    "fingerprint": "ff",
    "agent_id": "agent1",
    "token_enc": "dp:TU5P",
    "central": "HQ",
    "cursor": "2024-03-04T10:15:30.25+01:00"
  }
})";
  // The whole text is compared, so a new or moved member makes this fail until the expected text
  // is changed with it.
  EXPECT_EQ(read("config.json"), want);
  EXPECT_EQ(read("config.json.bak"), want);
  // Saving goes through a temporary file, which must be gone once the save has succeeded.
  EXPECT_FALSE(has("config.json.tmp"));

  // Loaded again and saved unchanged: the same bytes.
  auto again = vw::engine::LoadStore();
  Settings s = again->Get();
  ASSERT_EQ(s.Jobs.size(), 2u);
  EXPECT_TRUE(s.Jobs[0].Created.Equal(created));
  // Equal compares the moment, so the offset is checked apart from it: +01:00 is 3600 seconds.
  EXPECT_EQ(s.Jobs[0].Created.Offset(), 3600);
  ASSERT_TRUE(again->Update([](Settings&) { return vw::Ok(); }));
  EXPECT_EQ(read("config.json"), want);
}

TEST_F(SettingsStore, UndecodableFileIsKeptAsideAndDefaultsServe) {
  const std::string junk = "{\"jobs\": [ not json \xff";
  write("config.json", junk);
  // No backup copy exists in this test, so there is nothing to recover from and the defaults have
  // to serve.
  Settings s = vw::engine::LoadStore()->Get();
  EXPECT_TRUE(s.Jobs.empty());
  EXPECT_EQ(s.MaxParallel, 2);
  EXPECT_EQ(read("config.json.damaged"), junk);
  EXPECT_EQ(read("config.json"), junk);  // loading writes nothing over it

  // A member of the wrong type: the file counts as damaged, the members that
  // did decode stand.
  write("config.json", R"({"company": "ACME", "max_parallel": "four"})");
  s = vw::engine::LoadStore()->Get();
  // One bad member does not cost the others: the company is kept and only the number falls back to
  // its default.
  EXPECT_EQ(s.Company, "ACME");
  EXPECT_EQ(s.MaxParallel, 2);
  // The file set aside is replaced each time, so it now holds this content and no longer the junk
  // from above.
  EXPECT_EQ(read("config.json.damaged"), R"({"company": "ACME", "max_parallel": "four"})");
}

TEST_F(SettingsStore, DamagedFileFallsBackToItsBackupCopy) {
  auto store = vw::engine::LoadStore();
  // This save also writes the backup copy, which is what the recovery below lives on.
  ASSERT_TRUE(store->Update([](Settings& s) {
    s.Company = "ACME";
    s.Jobs.resize(1);
    s.Jobs[0].ID = "0123456789ab";
    return vw::Ok();
  }));
  const std::string good = read("config.json");
  // The length is given explicitly, because a literal of zero bytes would end at the first one and
  // write an empty file.
  write("config.json", std::string(4, '\0'));  // a file cut short by a crash of the disk

  auto reloaded = vw::engine::LoadStore();
  Settings s = reloaded->Get();
  EXPECT_EQ(s.Company, "ACME");
  ASSERT_EQ(s.Jobs.size(), 1u);
  // The damaged content is set aside even though the copy could be used, so nothing is lost by the
  // recovery.
  EXPECT_EQ(read("config.json.damaged"), std::string(4, '\0'));

  // The next save writes the recovered settings, never the defaults, over
  // both files.
  ASSERT_TRUE(reloaded->Update([](Settings& s) {
    s.CatchUp = false;
    return vw::Ok();
  }));
  // Loaded afresh from disk, this shows both the recovered company and the new change, so the save
  // was built on the recovered settings.
  Settings after = vw::engine::LoadStore()->Get();
  EXPECT_EQ(after.Company, "ACME");
  EXPECT_EQ(after.Jobs.size(), 1u);
  EXPECT_FALSE(after.CatchUp);
  EXPECT_EQ(read("config.json.bak"), read("config.json"));

  // A settings file that went missing while its copy survived: the copy.
  std::filesystem::remove(path("config.json"));
  EXPECT_EQ(vw::engine::LoadStore()->Get().Company, "ACME");

  // A damaged backup copy is not used.
  write("config.json", "garbage");
  // This is valid JSON, but a number where a text belongs already counts as damage. With both
  // files unusable the defaults remain, hence the empty company.
  write("config.json.bak", "{\"company\": 5}");
  EXPECT_EQ(vw::engine::LoadStore()->Get().Company, "");
}

TEST_F(SettingsStore, UpdateAppliesOnlySuccessfulChanges) {
  auto store = vw::engine::LoadStore();
  ASSERT_TRUE(store->Update([](Settings& s) {
    s.Company = "ACME";
    return vw::Ok();
  }));
  const std::string saved = read("config.json");

  // A change function that fails halfway leaves nothing behind.
  Status st = store->Update([](Settings& s) {
    // Both changes are made before the failure, so either of them would show up below if Update
    // let the function work on the live settings.
    s.Company = "half done";
    s.Jobs.emplace_back();
    return vw::Status(vw::Fail("Please enter a name for this backup."));
  });
  ASSERT_FALSE(st);
  // The function's own message is passed on as it is, so a caller can show it to the user.
  EXPECT_EQ(st.error().message(), "Please enter a name for this backup.");
  EXPECT_EQ(store->Get().Company, "ACME");
  EXPECT_TRUE(store->Get().Jobs.empty());
  EXPECT_EQ(read("config.json"), saved);

  // A copy from Get is private in both directions.
  Settings copy = store->Get();
  copy.Company = "changed";
  copy.Jobs.emplace_back();
  EXPECT_EQ(store->Get().Company, "ACME");
  ASSERT_TRUE(store->Update([](Settings& s) {
    s.Company = "Later";
    return vw::Ok();
  }));
  // The copy keeps its own value although the store has changed since.
  EXPECT_EQ(copy.Company, "changed");
}

TEST_F(SettingsStore, FailedSaveKeepsChangeInMemoryAndOldFile) {
  auto store = vw::engine::LoadStore();
  ASSERT_TRUE(store->Update([](Settings& s) {
    s.Company = "ACME";
    return vw::Ok();
  }));
  const std::string saved = read("config.json");

  vw::platform::FaultFS ffs;
  vw::platform::SetFileSystemForTest(&ffs);
  // Each row breaks one step of a save: writing the temporary file, flushing it to disk, or
  // renaming it over the real one. In all three the old file has to survive.
  struct {
    const char* op;
    const char* part;
  } faults[] = {{"rename", "config.json"}, {"write", "config.json.tmp"}, {"sync", "config.json.tmp"}};
  for (const auto& f : faults) {
    SCOPED_TRACE(f.op);
    // Drops the fault of the round before, so that each round tests one failure alone.
    ffs.Clear();
    ffs.Fail(f.op, f.part, vw::platform::kErrAccessDenied);
    Status st = store->Update([&](Settings& s) {
      // The name of the failing step serves as the new value, which gives each round its own text
      // to look for in memory.
      s.Company = f.op;
      return vw::Ok();
    });
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), ::testing::HasSubstr("Access is denied."));
    // A failed save differs from a failed change function: the change stays in force in memory,
    // although Update reports an error and the file keeps the old value.
    EXPECT_EQ(store->Get().Company, f.op);
    EXPECT_EQ(read("config.json"), saved);
    // The temporary file is removed after a failure too, whichever step went wrong.
    EXPECT_FALSE(has("config.json.tmp"));
  }

  // The backup copy never fails a save.
  ffs.Clear();
  // Every operation on the copy fails now, while those on the settings file itself work again.
  ffs.Fail("*", "config.json.bak", vw::platform::kErrDiskFull);
  ASSERT_TRUE(store->Update([](Settings& s) {
    s.Company = "Next";
    return vw::Ok();
  }));
  // Faults are taken away before reading back, so the loads below see the files as they really
  // are.
  vw::platform::SetFileSystemForTest(nullptr);
  EXPECT_EQ(vw::engine::LoadStore()->Get().Company, "Next");
  // The copy is opened directly and still holds the state of the first save, as it could not be
  // replaced. It may therefore lag behind the settings file.
  EXPECT_EQ(vw::engine::LoadStoreFrom(path("config.json.bak"))->Get().Company, "ACME");
}

TEST_F(SettingsStore, LegacyClearTextPasswordsAreProtectedOnSave) {
  // "b64:" values of an earlier installation: "secret" and "token".
  write("config.json", R"({
    "email": {"pass_enc": "b64:c2VjcmV0"},
    "network": [{"path": "\\\\nas\\backup", "user": "ann", "pass_enc": "b64:c2VjcmV0"}],
    "agent": {"token_enc": "b64:dG9rZW4="},
    "jobs": [{"id": "0123456789ab", "pass_enc": "b64:c2VjcmV0", "sql": {"instance": "x", "pass_enc": "b64:!!"}}]
  })");
  const std::string legacy = read("config.json");
  auto store = vw::engine::LoadStore();
  // Read as they are until the next save.
  EXPECT_EQ(*vw::platform::unprotect(store->Get().Email.PassEnc), "secret");

  // Without machine protection the save fails and writes nothing.
  vw::SetRandomSourceForTest([](void*, size_t) -> Status { return vw::Fail("no randomness"); });
  // Protecting a password needs random bytes, so a failing source is enough to make the protection
  // fail.
  EXPECT_FALSE(store->Update([](Settings&) { return vw::Ok(); }));
  vw::SetRandomSourceForTest(nullptr);
  EXPECT_EQ(read("config.json"), legacy);
  // A copy written at this point would hold the clear-text values a second time.
  EXPECT_FALSE(has("config.json.bak"));

  // Changes nothing itself, so the conversion belongs to saving and needs no edit of the
  // passwords.
  ASSERT_TRUE(store->Update([](Settings&) { return vw::Ok(); }));
  const std::string file = read("config.json");
  // Searching the whole text also covers places that the checks below do not name.
  EXPECT_EQ(file.find("b64:"), std::string::npos) << file;
  Settings s = vw::engine::LoadStore()->Get();
  // Tests the new form and then opens it again: the prefix alone would not show that the password
  // survived the conversion.
  for (const std::string* stored : {&s.Email.PassEnc, &s.Network[0].PassEnc, &s.Jobs[0].PassEnc}) {
    EXPECT_TRUE(vw::HasPrefix(*stored, "dp:")) << *stored;
    EXPECT_EQ(*vw::platform::unprotect(*stored), "secret");
  }
  EXPECT_EQ(*vw::platform::unprotect(s.Agent.TokenEnc), "token");
  // A legacy value that does not decode held no usable password.
  EXPECT_EQ(s.Jobs[0].SQL->PassEnc, "");
}

}  // namespace

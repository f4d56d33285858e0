// Backup runs end to end: the scheduler, StartBackup, the run's pipeline and
// its recording, against real repositories and mirrors on a simulated
// computer (drives and a share backed by temporary folders), the cmd.exe
// stand-in for the job's commands, and a fake clock for everything the
// schedule decides.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <future>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"
#include "base/winpath.h"
#include "engine/backup_run.h"
#include "engine/config.h"
#include "engine_mail_fixture.h"
#include "engine_office_fixture.h"
#include "engine/handoff.h"
#include "engine/history.h"
#include "engine/manager.h"
#include "engine/network.h"
#include "engine/sqlserver.h"
#include "platform/faultfs.h"
#include "platform/fs.h"
#include "platform/machine.h"
#include "platform/winsys.h"
#include "repo/browse.h"
#include "repo/repo.h"
#include "repo/restore.h"

namespace vw::engine {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// The same serial stands in the job's DestVol and in the simulated backup drive, which is how a
// run can recognise the drive under another letter.
constexpr const char* kSerial = "00000ABC";

// Each test gets a simulated office computer on temporary folders, a fake clock and, through Make,
// a manager that works on both. The usual order is SetUp, then any change to the machine, then
// Make, then Run or a scheduler Tick followed by Finished, and only then the checks on task,
// history and points.
class RunTest : public testing::OfficeMachine {
 protected:
  void SetUp() override {
    // Slots and the names of restore points come from local time, so the zone is pinned before the
    // first local time is computed. The expected name 2024-06-04_210010 depends on it.
    setenv("TZ", "UTC", 1);
    tzset();
    MakeRoot("vw-run", {"c/Data", "d", "nas"});
    InstallMachine('D', true);
    setenv("QMB_DATA", "C:\\ProgramData\\Vaultwick", 1);
    // Ten seconds past the 21:00 slot of DailyJob, so the first scheduler round finds the job due
    // without any advance of the clock.
    clock_ = std::make_unique<FakeClock>(Time::FromLocalCivil(2024, 6, 3, 21, 0, 10));
    // The contents are 5 and 11 bytes, and the expected texts build on that. A mirror reports 16 B
    // copied, while a versioned run reports 24 B written, four more for each file: 9 + 15.
    WriteHost("c/Data/a.txt", "alpha");
    WriteHost("c/Data/sub/b.txt", "bravo bravo");
  }

  // The manager has to end first: its runs and reports may still use the machine, the file system
  // and the snapshot hooks that the next lines take away, and the folders that go last. Tests that
  // dropped their manager themselves leave m_ null.
  void TearDown() override {
    if (m_) {
      m_->Stop(20s);
      m_->waitRoutines();
      m_.reset();
    }
    // These hooks are global to the process, so one left in place would reach into the next test.
    platform::SetFileSystemForTest(nullptr);
    SetSnapshots(nullptr);
    SetSQLBackup(nullptr);
    platform::SetMachine(nullptr);
    unsetenv("QMB_DATA");
    RemoveRoot();
  }

  // Drive C: (system), the backup drive under `letter` (host folder "d",
  // serial kSerial, 100 GiB free unless said otherwise; not plugged in when
  // !present) and the share \\nas\backup.
  void InstallMachine(char letter, bool present, int64_t backupFree = int64_t{100} << 30,
                      const Json& more = Json::object()) {
    Json drives = Json::array({
        {{"letter", "C"}, {"host", "c"}, {"label", "System"}, {"type", "fixed"}, {"serial", "1A2B3C4D"},
         {"total", int64_t{500} << 30}, {"free", int64_t{200} << 30}},
    });
    // Leaving the drive out of the description does not touch host folder "d". Whatever was backed
    // up there shows again once the drive is put back, under the same or another letter.
    if (present) {
      drives.push_back({{"letter", std::string(1, letter)}, {"host", "d"}, {"label", "Backup"},
                        {"type", "removable"}, {"serial", kSerial}, {"total", int64_t{500} << 30},
                        {"free", backupFree}});
    }
    // The second argument carries parts of the description other than drives, such as the SQL
    // Server instances of OfficeSQL.
    InstallDrives(drives, more);
  }

  // A daily 21:00 versioned job from C:\Data to D:\Backups.
  static Job DailyJob() {
    // The literal values recur in the expected texts and paths, so a change to name, ID,
    // destination or subfolder here has to be followed in the tests.
    Job j;
    j.ID = "a1b2c3d4e5f6";
    j.Name = "Documents";
    j.Type = engine::JobType::Versioned;
    j.Sources = {"C:\\Data"};
    j.Dest = "D:\\Backups";
    j.DestVol = kSerial;
    j.RepoSub = "Vaultwick\\Documents";
    j.Sched.Mode = "daily";
    j.Sched.TimeOfDay = "21:00";
    // Sets the retry distance that the missed-drive test steps around: 4 minutes is too early, 5
    // is enough.
    j.RetryMin = 5;
    j.Enabled = true;
    j.Created = Time::FromLocalCivil(2024, 6, 1, 9, 0, 0);
    return j;
  }

  // Stores the jobs in the config file of the simulated data folder, then builds a manager on that
  // store. A second call replaces the manager, which ends the life of the reference returned
  // earlier unless someone else shares it.
  Manager& Make(const std::vector<Job>& jobs, const std::function<void(Settings&)>& more = {}) {
    auto store = LoadStoreFrom(winpath::Join(platform::dataDir(), "config.json"));
    auto st = store->Update([&](Settings& s) {
      // The job list is replaced, not extended, so a test that calls Make in a loop has just the
      // current case's job. The callback runs afterwards and may override anything, the jobs
      // included.
      s.Jobs = jobs;
      if (more) more(s);
      return Ok();
    });
    EXPECT_TRUE(st) << st.error().message();
    // The right side is evaluated first, so a manager still held in m_ is released only after the
    // new one exists. Tests that need the old one gone before that reset m_ themselves.
    m_ = NewManager(store, *clock_);
    return *m_;
  }

  // The task once it and every report it started have ended.
  engine::Task Finished(const std::string& id) {
    // The limit uses the real steady clock, because the fake one stands still unless a test
    // advances it and would let this loop poll forever.
    auto until = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      auto t = m_->taskTable().Task(id);
      if (!t) ADD_FAILURE() << "no task " << id;
      if (!t || !t->Running) break;
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "task " << id << " still running";
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    // Mail reports go on after the task has stopped running. Without this wait, checks on received
    // mail or on the email history would race with the sending.
    m_->waitRoutines();
    // Read afresh after the wait, so the returned copy reflects the task as it stands once the
    // reports are over.
    return *m_->taskTable().Task(id);
  }

  // Starts a job and blocks until it has ended. A refused start is recorded as a test failure and
  // yields an empty task, so the caller can go on to its own checks.
  engine::Task Run(const std::string& jobID, const std::string& trigger = "manual") {
    auto id = m_->StartBackup(jobID, trigger);
    EXPECT_TRUE(id) << (id ? "" : id.error().message());
    return id ? Finished(*id) : engine::Task{};
  }

  static std::vector<std::string> Msgs(const engine::Task& t) {
    std::vector<std::string> out;
    for (const auto& l : t.Log) out.push_back(l.Msg);
    return out;
  }
  // Compares the whole message, so a changed word or number in a log text fails the test. Use
  // IndexOf where part of the line varies.
  static bool HasLine(const engine::Task& t, const std::string& level, const std::string& msg) {
    return std::any_of(t.Log.begin(), t.Log.end(),
                       [&](const LogLine& l) { return l.Level == level && l.Msg == msg; });
  }
  // A missing line gives the size of the log, which lets callers test absence with == size and
  // presence with < size. It also makes "before the result" comparisons fail when the line is
  // absent.
  static size_t IndexOf(const engine::Task& t, const std::string& prefix) {
    for (size_t i = 0; i < t.Log.size(); ++i)
      if (HasPrefix(t.Log[i].Msg, prefix)) return i;
    return t.Log.size();
  }

  // Keeps the order of ReadHistory, which the tests rely on being newest first: at(0) is the run
  // that has just ended.
  std::vector<RunRecord> History(const std::string& kind) const {
    std::vector<RunRecord> out;
    for (auto& r : ReadHistory("", 0)) {
      if (r.Kind == kind) out.push_back(r);
    }
    return out;
  }

  // A repository that cannot be opened gives the same empty list as one without points, so tests
  // that expect points check the count. The names come oldest first, as the retention test shows.
  std::vector<std::string> Points(const std::string& winDir) const {
    auto r = repo::Repo::Open(winDir, "");
    if (!r) return {};
    auto pts = (*r)->ListPoints();
    std::vector<std::string> out;
    if (pts) {
      for (auto& p : *pts) out.push_back(p.Name);
    }
    return out;
  }

  // Declared before m_ so that it is destroyed after it: the manager holds on to this clock and
  // sees each advance a test makes.
  std::unique_ptr<FakeClock> clock_;
  // Null until Make is called and again after a test drops its manager.
  std::shared_ptr<Manager> m_;
};

// Compared as a whole, both as the task's message and behind "Result: " in its log.
const char* kMissedMsg =
    "Backup location not available: D:\\Backups. Connect the drive / network; the backup will run again "
    "automatically.";

// Follows one 21:00 slot through four stages: the first miss is logged, mailed and recorded, a
// second miss leaves only its task, the third attempt succeeds, and later rounds leave the served
// slot alone.
TEST_F(RunTest, UnpluggedDriveIsMissedOnceThenRetriedQuietlyUntilItComesBack) {
  testing::MailServer mail;
  stdfs::create_directories(Host("smtp"));
  mail.Start(Host("smtp"));
  ASSERT_TRUE(mail.Ready());
  // A failed ASSERT returns from the test at once, so the server is stopped by a destructor. Being
  // declared after the server, the guard runs before the server object goes.
  struct StopMail {
    testing::MailServer& m;
    ~StopMail() { m.Stop(); }
  } stopMail{mail};

  InstallMachine('D', false);
  auto& m = Make({DailyJob()}, [&](Settings& s) {
    s.Email.Enabled = true;
    s.Email.Host = "127.0.0.1";
    s.Email.Port = mail.Port("plain");
    s.Email.Security = "none";
    s.Email.From = "backup@office.example";
    s.Email.To = "admin@office.example";
    // With this setting a missed run is mailed and a good one is not; both halves are checked
    // below.
    s.Email.When = "failure";
  });
  const Time slot = Time::FromLocalCivil(2024, 6, 3, 21, 0, 0);

  m.scheduler().Tick();
  // Tick has put the task in the table by the time it returns, though the run itself continues on
  // its own, hence the call to Finished.
  auto tasks = m.taskTable().Tasks();
  ASSERT_EQ(tasks.size(), 1u);
  engine::Task first = Finished(tasks[0].ID);
  EXPECT_EQ(first.Status, "missed");
  EXPECT_EQ(first.Message, kMissedMsg);
  EXPECT_TRUE(HasLine(first, "error", std::string("Result: ") + kMissedMsg));
  ASSERT_EQ(History("backup").size(), 1u);
  EXPECT_EQ(History("backup")[0].Trigger, "schedule");
  EXPECT_EQ(History("backup")[0].Dest, "D:\\Backups");
  ASSERT_EQ(mail.Records("message").size(), 1u);
  EXPECT_EQ(testing::ReceivedMail::Parse(*Base64Decode(mail.Records("message")[0].value("data", "")))
                .Header("Subject"),
            "[Backup MISSED] Documents on OFFICE-PC");
  EXPECT_TRUE(History("email").empty());  // nothing failed to send
  EXPECT_FALSE(ReadRunLog(first.ID).empty());
  JobState st = m.jobStates().State("a1b2c3d4e5f6");
  // The state is tied to the slot's 21:00:00, not to the 21:00:10 at which the round ran, so later
  // rounds can tell that they deal with the same slot.
  EXPECT_TRUE(st.SlotFor.Equal(slot));
  EXPECT_TRUE(st.MissedFor.Equal(slot));
  EXPECT_EQ(st.Attempts, 0);  // a missed attempt is given back

  // Too early for a retry.
  clock_->Advance(4min);
  m.scheduler().Tick();
  EXPECT_EQ(m.taskTable().Tasks().size(), 1u);

  // The retry is missed too, but quietly: the task shows it, nothing else.
  clock_->Advance(1min);
  m.scheduler().Tick();
  ASSERT_EQ(m.taskTable().Tasks().size(), 2u);
  // The table lists the newest task first, so index 0 is the one this round added.
  engine::Task quiet = Finished(m.taskTable().Tasks()[0].ID);
  EXPECT_EQ(quiet.Status, "missed");
  EXPECT_EQ(quiet.Message, kMissedMsg);
  // No "Result: " line was written: IndexOf returns the log's size when it finds nothing.
  EXPECT_EQ(IndexOf(quiet, "Result: "), quiet.Log.size());
  EXPECT_EQ(History("backup").size(), 1u);
  EXPECT_EQ(mail.Records("message").size(), 1u);
  EXPECT_TRUE(ReadRunLog(quiet.ID).empty());

  // The drive is back: the next retry runs and serves the slot.
  InstallMachine('D', true);
  // Now 21:10:10, five minutes after the quiet miss, so the distance counts from the latest
  // attempt.
  clock_->Advance(5min);
  m.scheduler().Tick();
  ASSERT_EQ(m.taskTable().Tasks().size(), 3u);
  engine::Task ok = Finished(m.taskTable().Tasks()[0].ID);
  EXPECT_EQ(ok.Status, "ok") << ok.Message;
  EXPECT_EQ(ok.Message, "Done. 2 files protected; 2 new, 0 changed, 0 removed; 24 B written.");
  ASSERT_EQ(History("backup").size(), 2u);
  EXPECT_EQ(History("backup")[0].Status, "ok");
  EXPECT_EQ(mail.Records("message").size(), 1u);  // "failure" does not mail a good run
  st = m.jobStates().State("a1b2c3d4e5f6");
  EXPECT_EQ(st.Attempts, 0);
  // The fake clock has not moved since the round, so the time of the good run equals the present
  // time exactly.
  EXPECT_TRUE(st.LastGood.Equal(clock_->Now()));
  EXPECT_EQ(Points("D:\\Backups\\Vaultwick\\Documents").size(), 1u);

  // Served: no further start for this slot.
  clock_->Advance(10min);
  m.scheduler().Tick();
  EXPECT_EQ(m.taskTable().Tasks().size(), 3u);
}

// A mail server that takes the connection and never answers must not hold
// up the service's stop: the stop ends the report.
TEST_F(RunTest, StopEndsAReportToASilentMailServer) {
  // The address below asks for port 0, so the kernel picks a free one and getsockname reads it
  // back. The kernel completes connections from the listen queue without an accept, so the mail
  // client connects and then waits for a greeting that does not come.
  int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(silent, 8), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len), 0);
  // Closes the socket on an early return from a failed ASSERT as well.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{silent};

  InstallMachine('D', false);  // a missed run is mailed
  auto& m = Make({DailyJob()}, [&](Settings& s) {
    s.Email.Enabled = true;
    s.Email.Host = "127.0.0.1";
    s.Email.Port = ntohs(a.sin_port);
    s.Email.Security = "none";
    s.Email.From = "backup@office.example";
    s.Email.To = "admin@office.example";
    s.Email.When = "always";
  });
  m.scheduler().Tick();
  auto tasks = m.taskTable().Tasks();
  ASSERT_EQ(tasks.size(), 1u);
  while (m.taskTable().Task(tasks[0].ID)->Running) std::this_thread::sleep_for(5ms);

  // No grace time is given here; the wait for the reports is measured separately in the next step.
  m.Stop(0ms);
  // Runs on a second thread so that the wait can have a limit. The future's destructor still waits
  // for that thread, so a report that hung would also delay the end of the test after the failure
  // is noted.
  auto reports = std::async(std::launch::async, [&] { m.waitRoutines(); });
  // The mail's own limits are a minute: ending well inside it is the stop's doing.
  ASSERT_EQ(reports.wait_for(20s), std::future_status::ready);
  // The interrupted sending leaves an entry in the history instead of vanishing.
  ASSERT_EQ(History("email").size(), 1u);
}

// The job is already due at 21:00:10, so a task can appear only if the thread runs its first round
// at the start, without waiting out an interval. The fake clock stays put, so later rounds would
// have no new slot.
TEST_F(RunTest, SchedulerTicksAtOnceAndStopsWhenTold) {
  auto& m = Make({DailyJob()});
  m.scheduler().Start();
  auto until = std::chrono::steady_clock::now() + 30s;
  while (m.taskTable().Tasks().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  m.scheduler().Stop();  // ends at once, not after its 30 seconds
  ASSERT_EQ(m.taskTable().Tasks().size(), 1u);
  EXPECT_EQ(Finished(m.taskTable().Tasks()[0].ID).Status, "ok");
  EXPECT_EQ(History("backup").at(0).Trigger, "schedule");
}

// Starts of one job by hand, by trigger and by the scheduler's round race
// each other: one task is admitted, and only the start that won counts an
// attempt (the count is made in the same step as the admission).
TEST_F(RunTest, RacingStartsOfOneJobAdmitOneAndCountOneAttempt) {
  auto& m = Make({DailyJob()});
  const std::string id = DailyJob().ID;
  // The admitted backup waits for a parallel slot, so it stays active.
  std::vector<engine::ReleaseStep> held;
  // Takes each parallel slot the manager has. The admitted run then has to wait, so it cannot
  // finish and make room for a second start during the race.
  for (int i = 0; i < m.parallelSlots(); ++i) held.push_back(*m.acquireSlot(Context(), "test"));

  std::atomic<bool> go{false};
  std::atomic<int> byHand{0}, counted{0};
  std::vector<std::thread> racers;
  for (int i = 0; i < 12; ++i) {
    // The index is captured by value, because the loop changes it while earlier threads may still
    // be reading.
    racers.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      // The twelve threads split evenly: 0, 3, 6 and 9 run a scheduler round, 1, 4, 7 and 10 start
      // by hand, and the other four start as a retry.
      if (i % 3 == 0) {
        m.scheduler().Tick();
      } else if (m.StartBackup(id, i % 3 == 1 ? "manual" : "retry")) {
        ++(i % 3 == 1 ? byHand : counted);
      }
    });
  }
  // Releases the spinning threads together, so that the starts really overlap.
  go = true;
  for (auto& t : racers) t.join();

  const auto tasks = m.taskTable().Tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_TRUE(tasks[0].Running);
  // If a manual start won, byHand is 1 and no attempt may be counted. If a round or a retry won,
  // byHand is 0 and exactly one is expected, however many of the others were turned away.
  const int attempts = byHand == 1 ? 0 : 1;  // the round's start counts like "retry"
  EXPECT_EQ(m.jobStates().State(id).Attempts, attempts);
  // The saved states must agree with those in memory, so the count was written out and not merely
  // held.
  EXPECT_EQ(ReadStates()[id].Attempts, attempts);

  // Stopping comes before the slots are given back. In the other order the waiting run could get a
  // slot and end as a normal backup, not as "cancelled".
  m.Stop(20s);
  for (auto& release : held) release();
  EXPECT_EQ(Finished(tasks[0].ID).Status, "cancelled");
}

// The scheduler's thread ends before the tables it reads go: a manager
// dropped while its scheduler runs rounds without pause.
TEST_F(RunTest, ManagerDroppedWhileItsSchedulerRuns) {
  auto& m = Make({DailyJob()});
  // Rounds one millisecond apart make it likely that one is under way when the manager is dropped.
  m.scheduler().Start(1ms);
  auto until = std::chrono::steady_clock::now() + 30s;
  while (m.taskTable().Tasks().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(m.taskTable().Tasks().size(), 1u);
  m_.reset();
  EXPECT_EQ(History("backup").size(), 1u);  // the round's backup ended and was recorded
}

// The job keeps D:\Backups in its settings throughout. Only the simulated drive changes its
// letter, with the same serial and the same host folder behind it.
TEST_F(RunTest, MovedDriveIsFoundBySerial) {
  Make({DailyJob()});
  ASSERT_EQ(Run("a1b2c3d4e5f6").Status, "ok");

  InstallMachine('E', true);
  WriteHost("c/Data/c.txt", "charlie");
  engine::Task t = Run("a1b2c3d4e5f6");
  EXPECT_EQ(t.Status, "ok") << t.Message;
  EXPECT_TRUE(HasLine(t, "info", "Backup drive found as E: (it was D:)"));
  EXPECT_EQ(History("backup").at(0).Dest, "E:\\Backups");
  // The same backup folder, now under E:.
  EXPECT_EQ(Points("E:\\Backups\\Vaultwick\\Documents").size(), 2u);
  // Only c.txt is new: its 7 bytes plus the 4 seen with each stored file make 11.
  EXPECT_EQ(t.Message, "Done. 3 files protected; 1 new, 0 changed, 0 removed; 11 B written.");
}

TEST_F(RunTest, ShareDestinationConnectsWithSavedCredentials) {
  Job j = DailyJob();
  j.Dest = "\\\\nas\\backup\\pc1";
  // Without a volume serial the run has only the path to go by, which is what a share offers.
  j.DestVol.clear();
  auto pass = platform::protect("pw");
  ASSERT_TRUE(pass);
  // The credential is saved under another case and with a trailing backslash, while the job names
  // a subfolder of the share. The run has to match them all the same.
  Make({j}, [&](Settings& s) { s.Network = {NetCred{"\\\\NAS\\backup\\", "ann", *pass}}; });
  engine::Task t = Run(j.ID);
  EXPECT_EQ(t.Status, "ok") << t.Message;
  // Looked up through the host folder, since the share itself is no longer reachable from the
  // simulated computer after the run.
  EXPECT_TRUE(stdfs::exists(Host("nas/pc1/Vaultwick/Documents/morvane-backup.json")));
  // Disconnected after the run.
  EXPECT_FALSE(platform::IsDir("\\\\nas\\backup\\pc1"));
}

// Both cases change the file at the moment the backup opens it. With a snapshot the point holds
// the old text; on a drive without shadow copies it holds the new one and the run ends with a
// warning.
TEST_F(RunTest, OpenFilesAreBackedUpAsTheyWereWhenTheSnapshotWasTaken) {
  // The file changes after the snapshot and before the backup reads it.
  struct Case {
    const char* name;
    Json shadowCopies;  // the drives the computer can copy; null: all of them
    std::string content;  // what the point holds
    std::string status;
  };
  const std::vector<Case> cases = {
      {"snapshot", nullptr, "alpha", "ok"},
      {"drive without shadow copies", Json::array({"D"}), "changed by a program", "warn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has to begin without a repository, because the check below expects exactly one
    // point.
    stdfs::remove_all(Host("d/Backups"));
    stdfs::remove_all(Host("d/out"));
    WriteHost("c/Data/a.txt", "alpha");
    Json desc = Json::parse(ReadHost("machine.json"));
    desc["shadow_copies"] = c.shadowCopies;
    // The temporary stream is closed at the end of the statement, so the description is complete
    // on disk before LoadMachine reads it.
    std::ofstream(Host("machine.json")) << DumpJSON(desc, 2);
    auto machine = platform::LoadMachine(Host("machine.json"));
    ASSERT_TRUE(machine) << machine.error().message();
    platform::SetMachine(std::make_shared<const platform::Machine>(std::move(*machine)));

    Job j = DailyJob();
    j.UseVSS = true;
    auto& m = Make({j});
    SetSnapshots(platformSnapshots());
    platform::FaultFS ffs;
    std::atomic<bool> changed{false};
    std::string readFrom;
    ffs.SetHook([&](const std::string& op, const std::string& path) -> std::optional<Error> {
      // The exchange lets the change happen on the first matching open only. The hook runs before
      // the file is opened, so the live file already has its new text when the backup reads, and
      // only a read from the snapshot still finds "alpha".
      if (op == "open" && HasSuffix(path, "a.txt") && !changed.exchange(true)) {
        readFrom = path;
        WriteHost("c/Data/a.txt", "changed by a program");
      }
      // An empty result lets the file operation go ahead; the hook is used for its timing, not to
      // inject an error.
      return std::nullopt;
    });
    platform::SetFileSystemForTest(&ffs);
    engine::Task t = Run(j.ID);
    // The hook refers to local variables of this loop pass, so it is taken out before they go.
    platform::SetFileSystemForTest(nullptr);

    EXPECT_EQ(t.Status, c.status) << t.Message;
    const bool snap = c.status == "ok";
    EXPECT_EQ(HasLine(t, "info", "Snapshot of drive C: created (open files will be copied too)"), snap);
    EXPECT_EQ(HasLine(t, "warn",
                      "Open-file snapshot of C: failed (snapshot failed: VSS error: Snapshots are not supported for "
                      "volume C:\\); files open in programs may be skipped."),
              !snap);
    // The path of the first open tells the source apart: with a snapshot it lies under the snap
    // folder of the data directory, otherwise on the live drive.
    EXPECT_EQ(readFrom.find("C:\\ProgramData\\Vaultwick\\snap\\C-") == 0, snap) << readFrom;
    EXPECT_EQ(History("backup").at(0).Snapshot, snap);

    auto r = repo::Repo::Open("D:\\Backups\\Vaultwick\\Documents", "");
    ASSERT_TRUE(r);
    auto pts = (*r)->ListPoints();
    ASSERT_TRUE(pts && pts->size() == 1);
    auto p = (*r)->LoadPoint(pts->at(0).Name);
    ASSERT_TRUE(p);
    auto out = repo::Restore(**r, Context(), *p, {.Target = "D:\\out", .Mode = repo::ConflictMode::kOverwrite});
    ASSERT_FALSE(out.Err) << out.Err->message();
    std::string restored;
    // The search goes by file name, so the check does not depend on the folder layout that the
    // restore builds under the target.
    for (auto& e : stdfs::recursive_directory_iterator(Host("d/out")))
      if (e.path().filename() == "a.txt") restored = ReadHost(stdfs::relative(e.path(), root_).string());
    EXPECT_EQ(restored, c.content);

    // The run's snapshot is gone with it: no link, no copy.
    EXPECT_TRUE(stdfs::is_empty(Host("c/ProgramData/Vaultwick/snap")) ||
                !stdfs::exists(Host("c/ProgramData/Vaultwick/snap")));
    std::error_code ec;
    // The error code keeps a missing folder from throwing: the iterator is then at its end and the
    // loop body does not run.
    for (auto& e : stdfs::directory_iterator(Host("machine.json.state/shadow-copies"), ec))
      EXPECT_EQ(e.path().filename().string().find("HarddiskVolumeShadowCopy"), std::string::npos) << e.path();
    m.waitRoutines();
    m_.reset();
  }
}

// The post-command doubles as a probe: it reports whether the lock file and the snapshot link
// still exist when it runs, which fixes its place after both are released.
TEST_F(RunTest, CommandsRunInTheirPlaceAndEndWithTheirTexts) {
  // A snapshot of C: that is a plain link to the drive's folder, so the
  // post-command can see that it is gone.
  struct LinkSnapshots : Snapshots {
    std::string root;
    bool VolumeOK(const std::string& v) override { return v == "C:"; }
    Result<Snapshot> Create(const Context&, const std::string& v) override {
      // The link lies outside C:\Data, so the job's sources do not lead into it.
      stdfs::create_directories(root + "/c/snap");
      stdfs::create_directory_symlink(root + "/c", root + "/c/snap/C-1");
      return Snapshot{"C-1", "", "C:\\snap\\C-1", v};
    }
    // Removing a symbolic link leaves its target alone, so the drive's folder survives.
    void Delete(const Snapshot&) override { stdfs::remove(root + "/c/snap/C-1"); }
  };
  auto snaps = std::make_shared<LinkSnapshots>();
  snaps->root = root_;
  SetSnapshots(snaps);

  const std::string lock = Host("d/Backups/Vaultwick/Documents/lock");
  const std::string post = "test -e '" + lock + "' && printf locked || printf free; test -e '" + Host("c/snap/C-1") +
                           "' && printf ' snap' || printf ' nosnap'";
  struct Case {
    std::string name;
    std::string pre;
    bool abort;
    bool cancel;
    std::string status;
    std::string message;
    bool postRuns;
  };
  const std::vector<Case> cases = {
      {"pre fails, abort", "exit 3", true, false, "error", kMsgPreAbort, false},
      {"pre fails, go on", "exit 3", false, false, "warn",
       "Done with 1 warning(s). 2 files protected; 2 new, 0 changed, 0 removed; 24 B written.", true},
      {"cancelled", "", false, true, "cancelled", kMsgStopped, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the earlier repository is what keeps "2 new" and "24 B written" true for the case
    // that gets as far as saving.
    stdfs::remove_all(Host("d/Backups"));
    Job j = DailyJob();
    j.PreCmd = c.pre;
    j.PreAbort = c.abort;
    j.PostCmd = post;
    j.UseVSS = true;
    auto& m = Make({j});

    platform::FaultFS ffs;
    std::atomic<bool> cancelled{false};
    std::string id;
    // The hook runs on the backup's thread, possibly before StartBackup has returned. The flag is
    // set after id is assigned, so a hook that has seen it true may read the string without a
    // race.
    std::atomic<bool> haveID{false};
    if (c.cancel) {
      ffs.SetHook([&](const std::string& op, const std::string& path) -> std::optional<Error> {
        // Cancels when the first source file is opened, which places the stop in the middle of the
        // backup, after the snapshot was taken.
        if (op == "open" && path.find("a.txt") != std::string::npos && !cancelled.exchange(true)) {
          while (!haveID) std::this_thread::yield();
          m.taskTable().Cancel(id);
        }
        return std::nullopt;
      });
      platform::SetFileSystemForTest(&ffs);
    }
    auto started = m.StartBackup(j.ID, "manual");
    ASSERT_TRUE(started);
    id = *started;
    haveID = true;
    engine::Task t = Finished(id);
    platform::SetFileSystemForTest(nullptr);

    EXPECT_EQ(t.Status, c.status);
    EXPECT_EQ(t.Message, c.message);
    if (!c.pre.empty()) {
      EXPECT_TRUE(HasLine(t, "warn", "Command before backup failed: exit status 3"));
    }
    const size_t postAt = IndexOf(t, "Running: " + post);
    if (c.postRuns) {
      ASSERT_LT(postAt, t.Log.size());
      // Output follows directly after the "Running: " line, so the next entry belongs to this
      // command.
      EXPECT_EQ(t.Log.at(postAt + 1).Msg, "Output: free nosnap");
      EXPECT_LT(postAt, IndexOf(t, "Result: "));
      EXPECT_EQ(IndexOf(t, "Result: "), t.Log.size() - 1);
    } else {
      EXPECT_EQ(postAt, t.Log.size());
    }
    EXPECT_EQ(History("backup").at(0).Message, c.message);
    // The run that aborts on its pre-command ends before a snapshot is made, and so does not reach
    // the post-command either. That is why one flag serves for both checks.
    EXPECT_EQ(History("backup").at(0).Snapshot, c.postRuns);
    EXPECT_FALSE(stdfs::exists(lock));
    m.waitRoutines();
    m_.reset();
  }
}

TEST_F(RunTest, CommandOutputIsCutAtACharacterAndKeptValid) {
  // An invalid byte, then 1997 letters, then a two-byte character that
  // straddles the 2000-byte cut, then more.
  Job j = DailyJob();
  j.PreCmd = "printf '\\377'; head -c 1997 /dev/zero | tr '\\0' a; printf '\\303\\251'; head -c 3000 /dev/zero | tr '\\0' b";
  auto& m = Make({j});
  engine::Task t = Run(j.ID);
  (void)m;
  EXPECT_EQ(t.Status, "ok") << t.Message;
  // The invalid byte becomes the three bytes EF BF BD. Together with the 1997 letters that makes
  // 2000 bytes, so the two-byte character is left out whole, and the bytes E2 80 A6, an ellipsis,
  // mark the cut.
  const std::string want = "Output: \xEF\xBF\xBD" + std::string(1997, 'a') + "\xE2\x80\xA6";
  EXPECT_TRUE(HasLine(t, "info", want));
  auto hist = History("backup");
  ASSERT_EQ(hist.size(), 1u);
  // The line is read back from the saved run log too, so it has to survive storage unchanged.
  auto runLog = ReadRunLog(hist[0].ID);
  EXPECT_TRUE(std::any_of(runLog.begin(), runLog.end(), [&](const LogLine& l) { return l.Msg == want; }));
}

TEST_F(RunTest, ParallelStartsOfOneJobGiveOneTask) {
  Job j = DailyJob();
  j.PreCmd = "sleep 1";  // the task stays active while the starts race
  auto& m = Make({j});
  std::atomic<int> ok{0}, busy{0}, go{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 20; ++i) {
    ts.emplace_back([&] {
      // Serves as a barrier: each thread adds itself and spins until all twenty have arrived, so
      // the starts come close together.
      go++;
      while (go < 20) std::this_thread::yield();
      auto r = m.StartBackup(j.ID, "manual");
      if (r) {
        ok++;
      } else if (Is(r.error(), errAlreadyRunning)) {
        busy++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, 1);
  // One admitted and 19 refused account for the twenty threads, so no start failed with a
  // different error.
  EXPECT_EQ(busy, 19);
  ASSERT_EQ(m.taskTable().Tasks().size(), 1u);
  EXPECT_EQ(Finished(m.taskTable().Tasks()[0].ID).Status, "ok");
  EXPECT_EQ(m.StartBackup("nope", "manual").error().message(), "backup job not found");
}

// With one parallel slot, the second job has to queue behind the first. Cancelling it there must
// neither disturb the first run nor lose the slot.
TEST_F(RunTest, ARunWaitingForASlotCanBeStopped) {
  Job slow = DailyJob();
  slow.PreCmd = "sleep 1";
  Job next = DailyJob();
  next.ID = "0000000000b2";
  next.Name = "Pictures";
  next.RepoSub = "Vaultwick\\Pictures";
  auto& m = Make({slow, next}, [](Settings& s) { s.MaxParallel = 1; });
  auto a = m.StartBackup(slow.ID, "manual");
  ASSERT_TRUE(a);
  while (m.taskTable().Task(*a)->Progress.Phase != "Running command before backup") std::this_thread::sleep_for(1ms);
  // Started only once the first run shows its pre-command phase, which means that it already holds
  // the slot. Otherwise the two could compete and the wrong one would wait.
  auto b = m.StartBackup(next.ID, "manual");
  ASSERT_TRUE(b);
  while (m.taskTable().Task(*b)->Progress.Phase != "Waiting for another backup to finish") std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(m.taskTable().Cancel(*b));
  engine::Task tb = Finished(*b);
  EXPECT_EQ(tb.Status, "cancelled");
  // A run stopped in the queue has its own text, distinct from kMsgStopped for a backup that was
  // under way.
  EXPECT_EQ(tb.Message, kMsgNotStarted);
  EXPECT_EQ(Finished(*a).Status, "ok");
  // The slot came back: the next run starts.
  EXPECT_EQ(Run(next.ID).Status, "ok");
}

TEST_F(RunTest, RetentionRemovesOldPointsAfterARun) {
  Job j = DailyJob();
  j.Retention.KeepLast = 2;
  j.Verify = true;
  auto& m = Make({j});
  ASSERT_EQ(Run(j.ID).Status, "ok");
  // With the first run on 3 June, these two make three points on three days. Each adds a file, so
  // there is something new to save.
  for (const char* day : {"2", "3"}) {
    clock_->Advance(24h);
    WriteHost(std::string("c/Data/day") + day + ".txt", std::string("content of day ") + day);
    ASSERT_EQ(Run(j.ID).Status, "ok");
  }
  const std::string dir = "D:\\Backups\\Vaultwick\\Documents";
  // KeepLast is 2, so the point of 3 June goes and those of 4 and 5 June stay, named after the
  // fake clock's 21:00:10.
  EXPECT_EQ(Points(dir), (std::vector<std::string>{"2024-06-04_210010", "2024-06-05_210010"}));
  engine::Task last = *m.taskTable().Task(m.taskTable().Tasks()[0].ID);
  EXPECT_LT(IndexOf(last, "1 old restore point(s) removed, "), last.Log.size());
  EXPECT_LT(IndexOf(last, "Check OK: "), last.Log.size());

  // Nothing changed: the fixed text, and the size carried forward.
  clock_->Advance(24h);
  engine::Task same = Run(j.ID);
  // The four files are a.txt, b.txt, day2.txt and day3.txt.
  EXPECT_EQ(same.Message, "Done. No changes; 4 files protected.");
  EXPECT_GT(History("backup").at(0).RepoSize, 0);
  EXPECT_EQ(*m.jobStates().Size(j.ID), History("backup").at(0).RepoSize);
}

TEST_F(RunTest, LowFreeSpaceIsAWarning) {
  // 3 << 29 is 1,610,612,736 bytes, which the warning shows as 1.5 GB.
  InstallMachine('D', true, int64_t{3} << 29);  // 1.5 GiB
  Job j = DailyJob();
  auto& m = Make({j});
  engine::Task t = Run(j.ID);
  (void)m;
  EXPECT_EQ(t.Status, "warn");
  EXPECT_TRUE(HasLine(t, "warn", "Backup drive is almost full: only 1.5 GB free."));
  EXPECT_EQ(t.Message, "Done with 1 warning(s). 2 files protected; 2 new, 0 changed, 0 removed; 24 B written.");
  // The simulated drive reports the described figure regardless of what the run writes, so an
  // exact comparison works.
  EXPECT_EQ(History("backup").at(0).DestFree, int64_t{3} << 29);
}

TEST_F(RunTest, LockTakenOverMidRunStopsBeforeSaving) {
  Job j = DailyJob();
  // Keeping a single point makes a run that wrongly went on visible twice over: it would add a new
  // point and prune the old one.
  j.Retention.KeepLast = 1;
  auto& m = Make({j});
  ASSERT_EQ(Run(j.ID).Status, "ok");
  const std::string dir = "D:\\Backups\\Vaultwick\\Documents";
  const auto before = Points(dir);
  ASSERT_EQ(before.size(), 1u);

  // The takeover is noticed when the lock is refreshed, so a short interval brings that well
  // inside the hook's 20-second wait.
  m.setLockRefreshInterval(20ms);
  clock_->Advance(24h);
  WriteHost("c/Data/new.txt", "new file");
  const std::string lock = Host("d/Backups/Vaultwick/Documents/lock");
  const std::string other = R"({"computer":"OTHER-PC","pid":77,"since":"2024-06-04T21:00:00Z","what":"backup"})";
  platform::FaultFS ffs;
  std::atomic<bool> fired{false};
  std::string id;
  std::atomic<bool> haveID{false};
  ffs.SetHook([&](const std::string& op, const std::string& path) -> std::optional<Error> {
    // Holds the run at its first open of the new file until the log reports the lost lock. The
    // loss is then known before the run can reach the saving of its point.
    if (op == "open" && path.find("new.txt") != std::string::npos && !fired.exchange(true)) {
      while (!haveID) std::this_thread::yield();
      // Another computer judged the lock stale and took it.
      std::ofstream(lock, std::ios::trunc) << other << "\n";
      auto until = std::chrono::steady_clock::now() + 20s;
      while (std::chrono::steady_clock::now() < until) {
        auto t = m.taskTable().Task(id);
        if (t && IndexOf(*t, "The lock of this backup was taken over") < t->Log.size()) break;
        std::this_thread::sleep_for(5ms);
      }
    }
    return std::nullopt;
  });
  platform::SetFileSystemForTest(&ffs);
  auto started = m.StartBackup(j.ID, "manual");
  ASSERT_TRUE(started);
  id = *started;
  haveID = true;
  engine::Task t = Finished(id);
  platform::SetFileSystemForTest(nullptr);

  EXPECT_EQ(t.Status, "error");
  EXPECT_EQ(t.Message, kMsgLockLost);
  EXPECT_EQ(Points(dir), before);  // no new point, the old one not pruned
  // The trim takes off the newline that the hook wrote after the lock's text.
  EXPECT_EQ(TrimSpace(ReadHost("d/Backups/Vaultwick/Documents/lock")), other);  // the new holder's lock stays
}

// Here the lock is lost later than in the test above: the point is already being saved. The run
// ends in error, yet the point exists, and both history and job state have to count it.
TEST_F(RunTest, ARunCutShortAfterSavingItsPointIsRecordedWithIt) {
  Job j = DailyJob();
  auto& m = Make({j});
  engine::Task first = Run(j.ID);
  ASSERT_EQ(first.Status, "ok");
  const Time firstGood = m.jobStates().State(j.ID).LastGood;

  clock_->Advance(24h);
  WriteHost("c/Data/new.txt", "new file");
  const std::string lock = Host("d/Backups/Vaultwick/Documents/lock");
  platform::FaultFS ffs;
  // The takeover is timed to the rename of a file with ".sum" in its path. It may fire more than
  // once without harm, since it rewrites the same text.
  ffs.SetHook([&](const std::string& op, const std::string& path) -> std::optional<Error> {
    // Another computer takes the lock while the new point is put in place.
    if (op == "rename" && path.find(".sum") != std::string::npos)
      std::ofstream(lock, std::ios::trunc)
          << R"({"computer":"OTHER-PC","pid":77,"since":"2024-06-04T21:00:00Z","what":"backup"})" << "\n";
    return std::nullopt;
  });
  platform::SetFileSystemForTest(&ffs);
  engine::Task t = Run(j.ID);
  platform::SetFileSystemForTest(nullptr);

  EXPECT_EQ(t.Status, "error");
  EXPECT_EQ(t.Message, kMsgLockLostAfterSave);
  const auto points = Points("D:\\Backups\\Vaultwick\\Documents");
  ASSERT_EQ(points.size(), 2u);
  const RunRecord rec = History("backup").at(0);
  // The list runs from oldest to newest, so the last name is the point of this run.
  EXPECT_EQ(rec.Point, points.back());
  const JobState st = m.jobStates().State(j.ID);
  // The state takes the start of this run as its last good backup although the status is "error",
  // because a restorable point was saved.
  EXPECT_TRUE(st.LastGood.Equal(rec.Started));
  EXPECT_FALSE(st.LastGood.Equal(firstGood));
  EXPECT_EQ(st.Attempts, 0);
}

TEST_F(RunTest, PartsNotAvailableYetEndWithAPlainSentence) {
  Job image = DailyJob();
  image.ID = "0000000000a1";
  image.Type = engine::JobType::Image;
  Job sql = DailyJob();
  sql.ID = "0000000000a2";
  // Default options are enough to make this a SQL Server job. No SQL backup function is installed
  // in this test, so the run ends with the fixed sentence.
  sql.SQL = SQLOptions{};
  auto& m = Make({image, sql});
  (void)m;
  engine::Task ti = Run(image.ID);
  EXPECT_EQ(ti.Status, "error");
  EXPECT_EQ(ti.Message, kImageNotAvailable);
  engine::Task ts = Run(sql.ID);
  EXPECT_EQ(ts.Status, "error");
  EXPECT_EQ(ts.Message, kSQLNotAvailable);
}

TEST_F(RunTest, MirrorJobCopiesAndCountsChanges) {
  Job j = DailyJob();
  j.Type = engine::JobType::Mirror;
  auto& m = Make({j});
  (void)m;
  engine::Task t = Run(j.ID);
  EXPECT_EQ(t.Status, "ok") << t.Message;
  // A mirror counts plain file contents: 5 + 11 = 16 bytes.
  EXPECT_EQ(t.Message, "Done. 2 new, 0 changed, 0 removed (16 B copied).");
  clock_->Advance(1h);
  engine::Task again = Run(j.ID);
  EXPECT_EQ(again.Message, "Done. No changes (2 files checked).");
}

// The file can be created because the host is not Windows. It is skipped with a warning and left
// out of the counts, while the two ordinary files are backed up as usual.
TEST_F(RunTest, ANameWindowsCannotHoldEndsTheRunWithWarnings) {
  WriteHost("c/Data/aux.txt", "a device name");
  struct Case {
    std::string type;
    std::string line;
    std::string message;
  };
  // The two job types name the skipped file differently: the versioned run gives its source path,
  // the mirror the path inside the copy, where C:\Data appears as C_Data.
  const std::vector<Case> cases = {
      {"versioned", "Skipped C:\\Data\\aux.txt: the name is reserved by Windows for the device AUX",
       "Done with 1 warning(s). 2 files protected; 2 new, 0 changed, 0 removed; 24 B written."},
      {"mirror", "Skipped C_Data\\aux.txt: the name is reserved by Windows for the device AUX",
       "Done with 1 problem(s). 2 new, 0 changed, 0 removed (16 B copied)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    Job j = DailyJob();
    engine::EnumFromText(c.type, j.Type);
    auto& m = Make({j});
    (void)m;
    engine::Task t = Run(j.ID);
    EXPECT_EQ(t.Status, "warn") << t.Message;
    EXPECT_TRUE(HasLine(t, "warn", c.line));
    EXPECT_EQ(t.Message, c.message);
    EXPECT_EQ(History("backup").at(0).Status, "warn");
  }
}

// The SQL Server instance .\SQLEXPRESS of the office computer: login "sa"
// with the password "Sa-pw'1", databases Sales and Stock.
Json OfficeSQL() {
  // The sizes 5000 and 3000 come back as the sizes of the dumps in the restore point.
  return {{"sql_instances",
           Json::array({{{"name", "SQLEXPRESS"},
                         {"logins", Json::array({{{"name", "sa"}, {"password", "Sa-pw'1"}}})},
                         {"databases", Json::array({{{"name", "Sales"}, {"size", 5000}}, {{"name", "Stock"}, {"size", 3000}}})}}})}};
}

TEST_F(RunTest, SQLServerDumpsAreStoredWithTheFoldersAndLogged) {
  InstallMachine('D', true, int64_t{100} << 30, OfficeSQL());
  // The fixture installs no SQL backup function by default, so tests that need one set it here and
  // TearDown takes it away.
  SetSQLBackup(sqlBackup);
  Job j = DailyJob();
  j.SQL = SQLOptions{".\\SQLEXPRESS", "sql", "sa", *platform::protect("Sa-pw'1"), {"Sales", "Stock"}};
  Make({j});
  engine::Task t = Run(j.ID);
  EXPECT_EQ(t.Status, "ok") << t.Message;
  EXPECT_TRUE(HasLine(t, "info", "SQL Server database backed up: Sales"));
  EXPECT_TRUE(HasLine(t, "info", "SQL Server database backed up: Stock"));

  // Both dumps are in the point beside the folder, the dump folder is gone.
  auto r = repo::Repo::Open("D:\\Backups\\Vaultwick\\Documents", "");
  ASSERT_TRUE(r);
  auto names = (*r)->ListPoints();
  ASSERT_TRUE(names && names->size() == 1u);
  auto point = (*r)->LoadPoint((*names)[0].Name);
  ASSERT_TRUE(point);
  std::vector<std::pair<std::string, int64_t>> dumps;
  // Browse lists one folder of the point, so the dumps are found under the heading they are stored
  // with, beside C_Data at the top level.
  for (const auto& it : repo::Browse(*point, "SQL Server databases")) dumps.emplace_back(it.Name, it.Size);
  EXPECT_EQ(dumps, (std::vector<std::pair<std::string, int64_t>>{{"Sales.bak", 5000}, {"Stock.bak", 3000}}));
  std::vector<std::string> top;
  for (const auto& it : repo::Browse(*point, "")) top.push_back(it.Path);
  EXPECT_EQ(top, (std::vector<std::string>{"C_Data", "SQL Server databases"}));
  EXPECT_FALSE(HostExists("c/ProgramData/Vaultwick/sql/" + j.ID));

  // The password is in no file and no log line, clear or as base64 (but
  // for the simulated server's own description).
  for (const auto& e : stdfs::recursive_directory_iterator(root_)) {
    if (!e.is_regular_file() || e.path().filename() == "machine.json") continue;
    const std::string data = ReadHost(stdfs::relative(e.path(), root_).string());
    EXPECT_EQ(data.find("Sa-pw'1"), std::string::npos) << e.path();
    EXPECT_EQ(data.find(Base64Encode("Sa-pw'1")), std::string::npos) << e.path();
  }
}

// A failed database part ends the run only if nothing else is left to save. With folders, or with
// one database that could be dumped, the run saves a point and ends with a warning.
TEST_F(RunTest, SQLServerFailuresEndOrWarnByWhetherFoldersRemain) {
  InstallMachine('D', true, int64_t{100} << 30, OfficeSQL());
  SetSQLBackup(sqlBackup);
  const std::string notFound =
      "SQL Server not found. Check the instance name (for example .\\SQLEXPRESS) and that the SQL Server service is "
      "running.";
  struct Case {
    const char* what;
    std::vector<std::string> sources;
    SQLOptions sql;
    std::string status;
    std::string message;  // how the run's message begins
  } cases[] = {
      {"unknown instance, nothing else", {}, SQLOptions{".\\NOSUCH", "windows", "", "", {}}, "error",
       "SQL Server backup failed: " + notFound},
      {"unknown instance beside folders", {"C:\\Data"}, SQLOptions{".\\NOSUCH", "windows", "", "", {}}, "warn",
       "Done with 1 warning(s). 2 files protected;"},
      {"one of two databases missing", {}, SQLOptions{".\\SQLEXPRESS", "sql", "sa", "", {"Sales", "Gone"}}, "warn",
       "Done with 1 warning(s). 1 files protected;"},
  };
  int n = 0;
  for (auto& c : cases) {
    Job j = DailyJob();
    // Eleven zeros and one digit give an ID of twelve characters, as long as the one in DailyJob.
    // A separate ID and repository folder per case keep states and points from mixing.
    j.ID = "00000000000" + std::to_string(++n);
    j.RepoSub = "Vaultwick\\Case" + std::to_string(n);
    j.Sources = c.sources;
    j.SQL = c.sql;
    // The password is protected here and not in the table, and only for the SQL login; the
    // "windows" cases carry none.
    if (j.SQL->Auth == "sql") j.SQL->PassEnc = *platform::protect("Sa-pw'1");
    Make({j});
    engine::Task t = Run(j.ID);
    EXPECT_EQ(t.Status, c.status) << c.what << ": " << t.Message;
    EXPECT_TRUE(HasPrefix(t.Message, c.message)) << c.what << ": " << t.Message;
    m_->Stop(20s);
    m_->waitRoutines();
    m_.reset();
  }
}

}  // namespace
}  // namespace vw::engine

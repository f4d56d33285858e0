// The check task end to end: StartVerify against real repositories on a
// simulated computer, the texts and records it leaves, its refusals, the
// failures before the check proper, cancellation and the renewed lock.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "engine/check.h"
#include "engine_orch_fixture.h"
#include "repo/errors.h"
#include "repo/lock.h"
#include "repo/verify.h"

namespace vw::engine {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Tests build a repository with Make and Backup, disturb it through host paths, and compare what
// the next check reports.
class CheckTest : public testing::OrchFixture {
 protected:
  // Waits for the check to end. A refused start fails the test and yields an empty Task, so tests
  // that expect a refusal call StartVerify themselves.
  engine::Task Check(const std::string& jobID, bool full) {
    auto id = m_->StartVerify(jobID, full ? engine::CheckDepth::Full : engine::CheckDepth::Quick);
    EXPECT_TRUE(id) << (id ? "" : id.error().message());
    return id ? Finished(*id) : engine::Task{};
  }
  // Fixed to the folder of VersionedJob. With "lock" the result ends in Documents/lock; with
  // nothing it is the folder itself, without a slash at the end.
  std::string RepoHost(const std::string& rel = "") const {
    return Host("d/Backups/Vaultwick/Documents" + (rel.empty() ? "" : "/" + rel));
  }
  // Gives -1 for a file that cannot be examined, so a polling caller can go on. Otherwise the unit
  // is that of Time::UnixNano: 2 s and 5 ns give 2000000005.
  static int64_t MtimeNs(const std::string& host) {
    struct stat st;
    if (::stat(host.c_str(), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  }
  // The host file of the blob that holds exactly this content.
  std::string BlobHost(std::string_view content) const {
    // The empty password limits this helper to unencrypted repositories. The repository computes
    // the ID itself, so the test needs no hashing of its own.
    auto r = repo::Repo::Open(VersionedJob().RepoDir(), "");
    EXPECT_TRUE(r);
    const std::string hex = (*r)->BlobID(content).Hex();
    // A blob lies in a subfolder named after the first two hex digits of its ID: one beginning
    // ab12 is under data/ab/.
    return RepoHost("data/" + hex.substr(0, 2) + "/" + hex);
  }
};

// Two files in each of three points make 6 files, and "alpha", "alpha, changed" and "bravo bravo"
// make 3 blocks. The third backup finds nothing changed, so it adds a point but no block.
TEST_F(CheckTest, HealthyRepositoryEndsOkWithItsRecord) {
  Make({VersionedJob()});
  Backup(VersionedJob());
  WriteHost("c/Data/a.txt", "alpha, changed");
  Backup(VersionedJob());
  auto last = Backup(VersionedJob());

  for (bool full : {false, true}) {
    SCOPED_TRACE(full ? "full" : "quick");
    engine::Task t = Check(kJobID, full);
    const std::string want = "Backup is healthy: 3 restore point(s), 6 files, 3 blocks checked.";
    EXPECT_EQ(t.Kind, "verify");
    EXPECT_EQ(t.Status, "ok");
    EXPECT_EQ(t.Message, want);
    EXPECT_EQ(Msgs(t), (std::vector<std::string>{
                           full ? "Full check: reading all backup data" : "Quick check: all data blocks present",
                           want}));
    EXPECT_TRUE(HasLine(t, "info", want));
    ASSERT_TRUE(t.Result);
    EXPECT_EQ((*t.Result)["points"], 3);
    EXPECT_EQ((*t.Result)["read_data"], full);
    EXPECT_EQ(t.Progress.Phase, "Checking backup");

    // The newest record comes first: the second pass finds its own ID here, not that of the first.
    RunRecord rec = History("verify").front();
    EXPECT_EQ(rec.ID, t.ID);
    EXPECT_EQ(rec.JobID, kJobID);
    EXPECT_EQ(rec.JobName, "Documents");
    EXPECT_EQ(rec.Trigger, "manual");
    EXPECT_EQ(rec.Status, "ok");
    EXPECT_EQ(rec.Message, want);
    EXPECT_EQ(rec.DestFree, -1);
    EXPECT_TRUE(rec.Started.Equal(t.Started));
    EXPECT_EQ(ReadRunLog(t.ID).size(), 2u);
    // The lock is gone and the job free again.
    EXPECT_FALSE(HostExists("d/Backups/Vaultwick/Documents/lock"));
    EXPECT_FALSE(m_->taskTable().ActiveTask(kJobID));
  }
  EXPECT_EQ(History("verify").size(), 2u);
  EXPECT_FALSE(last.Name.empty());
}

TEST_F(CheckTest, BadBlocksNameTheAffectedFiles) {
  struct Case {
    const char* name;
    bool full;
    bool truncate;  // damage the blobs instead of deleting them
    std::vector<std::string> blobs;
    const char* message;
    std::vector<std::string> affected;
  };
  WriteHost("c/Data/c.txt", "alpha");  // the same content as a.txt: one blob for two files
  const std::vector<Case> cases = {
      {"two deleted blobs used by three files", false, false, {"alpha", "bravo bravo"},
       "Problems found: 2 missing and 0 damaged block(s) affecting 3 file(s). Run a new backup to a healthy drive.",
       {"C:\\Data\\a.txt", "C:\\Data\\c.txt", "C:\\Data\\sub\\b.txt"}},
      {"a truncated blob read by a full check", true, true, {"bravo bravo"},
       "Problems found: 0 missing and 1 damaged block(s) affecting 1 file(s). Run a new backup to a healthy drive.",
       {"C:\\Data\\sub\\b.txt"}},
  };
  Make({VersionedJob()});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(Host("d/Backups"));
    const std::string point = Backup(VersionedJob()).Name;
    for (const auto& content : c.blobs) {
      if (c.truncate) {
        // The blob stays in its place but is cut short, which has to count as damaged and not as
        // missing.
        stdfs::resize_file(BlobHost(content), 10);
      } else {
        stdfs::remove(BlobHost(content));
      }
    }
    engine::Task t = Check(kJobID, c.full);
    EXPECT_EQ(t.Status, "error");
    EXPECT_EQ(t.Message, c.message);
    std::vector<std::string> want;
    // Every affected file has its own error line and the summary comes last, so the first case
    // expects three lines plus one.
    for (const auto& f : c.affected) want.push_back("Affected: " + f + "  (" + point + ")");
    want.push_back(c.message);
    EXPECT_EQ(Msgs(t, "error"), want);
    ASSERT_TRUE(t.Result);
    EXPECT_EQ((*t.Result)["bad_files"].size(), c.affected.size());
    RunRecord rec = History("verify").front();
    EXPECT_EQ(rec.Status, "error");
    EXPECT_EQ(rec.Message, c.message);
  }
}

// The middle one of three points is spoiled, so readable points lie on both sides of it. In the
// second case a.txt has lost its block in both of them, yet the message counts one affected file.
TEST_F(CheckTest, PointsThatCannotBeReadAreProblemsNamedByTheCheck) {
  struct Case {
    const char* name;
    bool deleteBlob;  // also remove the blob of "alpha"
    const char* problems;
  };
  const Case cases[] = {
      {"a damaged summary", false, "1 restore point(s) cannot be read (%s)"},
      {"and a missing blob", true,
       "1 restore point(s) cannot be read (%s); 1 missing and 0 damaged block(s) affecting 1 file(s)"},
  };
  Make({VersionedJob()});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(Host("d/Backups"));
    Backup(VersionedJob());
    const std::string hidden = Backup(VersionedJob()).Name;
    Backup(VersionedJob());
    WriteHost("d/Backups/Vaultwick/Documents/points/" + hidden + ".sum", "HB1 not a summary");
    if (c.deleteBlob) stdfs::remove(BlobHost("alpha"));

    for (bool full : {false, true}) {
      engine::Task t = Check(kJobID, full);
      std::string problems = c.problems;
      // The point's name is known only after the backup, so the table holds %s and the name is put
      // in here.
      problems.replace(problems.find("%s"), 2, hidden);
      const std::string want = "Problems found: " + problems + ". Run a new backup to a healthy drive.";
      EXPECT_EQ(t.Status, "error");
      EXPECT_EQ(t.Message, want);
      EXPECT_TRUE(HasLine(t, "error", "restore point " + hidden + " cannot be read: backup data is damaged"));
      ASSERT_TRUE(t.Result);
      EXPECT_EQ((*t.Result)["points"], 2) << "the readable points are still checked";
      EXPECT_EQ((*t.Result)["unreadable_points"], Json::array({hidden}));
      EXPECT_EQ(History("verify").front().Message, want);
    }
  }
}

TEST_F(CheckTest, DamageFoundIsHealedByTheNextBackup) {
  Make({VersionedJob()});
  Backup(VersionedJob());
  const std::string alpha = BlobHost("alpha");
  const std::string bravo = BlobHost("bravo bravo");
  stdfs::remove(alpha);
  stdfs::resize_file(bravo, 10);

  engine::Task found = Check(kJobID, true);
  // The healing steps below rest on exactly this damage, so the test stops here if the check found
  // anything else.
  ASSERT_EQ(found.Message,
            "Problems found: 1 missing and 1 damaged block(s) affecting 2 file(s). Run a new backup to a healthy drive.");
  EXPECT_TRUE(HasLine(found, "info", kLineBadBlocksNoted));
  // The damaged file is set aside, not deleted.
  EXPECT_FALSE(stdfs::exists(bravo));
  EXPECT_EQ(stdfs::file_size(bravo + ".damaged"), 10u);
  EXPECT_TRUE(stdfs::exists(RepoHost("bad-blocks")));

  // b.txt is unchanged, and the content of the gone a.txt comes back in a
  // new file: neither the unchanged-file nor the known-block shortcut may
  // pass them over.
  stdfs::remove(Host("c/Data/a.txt"));
  WriteHost("c/Data/c.txt", "alpha");
  repo::Summary healed = Backup(VersionedJob());
  // The untouched b.txt counts as changed because its block is listed as bad, and c.txt is the new
  // file. Their two blocks are stored again, hence 2 new blocks.
  EXPECT_EQ(healed.Changed, 1);
  EXPECT_EQ(healed.NewFiles, 1);
  EXPECT_EQ(healed.NewBlocks, 2);
  EXPECT_GT(healed.NewStored, 0);
  EXPECT_FALSE(stdfs::exists(RepoHost("bad-blocks"))) << "every listed block was stored again";

  // The first point is whole again too, since it shares these blocks. It holds a.txt and b.txt,
  // the second b.txt and c.txt: 4 files on 2 blocks.
  for (bool full : {false, true}) {
    engine::Task t = Check(kJobID, full);
    EXPECT_EQ(t.Status, "ok") << t.Message;
    EXPECT_EQ(t.Message, "Backup is healthy: 2 restore point(s), 4 files, 2 blocks checked.");
  }
  // A backup with nothing listed takes its shortcuts again.
  EXPECT_EQ(Backup(VersionedJob()).NewBlocks, 0);
}

// These cases are answered by StartVerify itself with an error, so the task table must not grow.
TEST_F(CheckTest, RefusalsCreateNoTask) {
  Make({VersionedJob(), MirrorJob()});
  auto r = m_->StartVerify("nope00000000", engine::CheckDepth::Quick);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "backup job not found");

  r = m_->StartVerify(kMirrorID, engine::CheckDepth::Full);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "checking is available for versioned backups");
  EXPECT_TRUE(m_->taskTable().Tasks().empty());

  // A backup of the job is running: the check waits its turn.
  auto running = m_->taskTable().startTask("backup", kJobID, "Documents", kJobID);
  ASSERT_TRUE(running);
  r = m_->StartVerify(kJobID, engine::CheckDepth::Quick);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), errAlreadyRunning));
  EXPECT_EQ(m_->taskTable().Tasks().size(), 1u);
  m_->taskTable().finishTask(running->task, "ok", "Done.");
}

// Here StartVerify accepts the job and the trouble shows only in the running task, which ends with
// an error and a record. Each setup runs before Make, so it can change the disk and the job alike.
TEST_F(CheckTest, FailuresBeforeTheCheckAreRecorded) {
  struct Case {
    const char* name;
    std::function<void(Job&)> setup;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"never backed up", [](Job&) {},
       "no backup has been made yet in D:\\Backups\\Vaultwick\\Documents"},
      {"drive unplugged",
       [this](Job&) {
         InstallMachine(false);
       },
       "backup location not available: D:\\Backups"},
      {"wrong stored password",
       [this](Job& j) {
         // The repository is made with one password and the job then stores another, so only the
         // password is at fault.
         Backup(j, "right horse");
         j.Encrypt = true;
         j.PassEnc = *platform::protect("wrong horse");
       },
       "the backup password is not correct"},
      {"encrypted backup, plain job",
       [this](Job& j) { Backup(j, "right horse"); },
       "this backup is encrypted: a password is needed"},
      {"busy lock",
       [this](Job& j) {
         // The backup comes first so that there is a repository to lock. Keep this case last: the
         // lock is looked for again after the loop, and a further case would wipe the folder.
         Backup(j);
         WriteHost("d/Backups/Vaultwick/Documents/lock",
                   R"({"computer":"PC2","pid":7,"since":"2024-06-03T20:30:00Z","what":"backup"})"
                   "\n");
       },
       "this backup is busy: backup on PC2 since 03-06-2024 20:30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(Host("d/Backups"));
    // Brings the drive back after the unplugged case, which would otherwise spoil the cases that
    // follow it.
    InstallMachine(true);
    Job j = VersionedJob();
    c.setup(j);
    Make({j});
    engine::Task t = Check(kJobID, false);
    EXPECT_EQ(t.Status, "error");
    EXPECT_EQ(t.Message, c.message);
    EXPECT_FALSE(t.Result);
    RunRecord rec = History("verify").front();
    EXPECT_EQ(rec.ID, t.ID);
    EXPECT_EQ(rec.Status, "error");
    EXPECT_EQ(rec.Message, c.message);
    EXPECT_FALSE(m_->taskTable().ActiveTask(kJobID));
  }
  // The other computer's lock is left alone.
  EXPECT_TRUE(HostExists("d/Backups/Vaultwick/Documents/lock"));
}

// Holds every blob access of a check until released, so that a test can act
// while the check is in the middle of its work.
class BlobGate {
 public:
  explicit BlobGate(platform::FaultFS& ffs) {
    ffs.SetHook([this](const std::string&, const std::string& path) -> std::optional<Error> {
      if (path.find("\\data\\") == std::string::npos) return std::nullopt;
      std::unique_lock<std::mutex> lk(mu_);
      entered_ = true;
      cv_.notify_all();
      cv_.wait_for(lk, std::chrono::seconds(30), [this] { return open_; });
      return std::nullopt;
    });
  }
  // The flag remembers an access made before this call, so it does not matter who comes first.
  void WaitEntered() {
    std::unique_lock<std::mutex> lk(mu_);
    ASSERT_TRUE(cv_.wait_for(lk, std::chrono::seconds(30), [this] { return entered_; }));
  }
  void Open() {
    std::lock_guard<std::mutex> lk(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Both flags are guarded by mu_ and only change from false to true, so an opened gate stays
  // open.
  bool entered_ = false;
  bool open_ = false;
};

TEST_F(CheckTest, TwoStartsAtOnceMakeOneCheck) {
  Make({VersionedJob()});
  Backup(VersionedJob());
  BlobGate gate(Faults());  // the first check cannot end before all starts are made
  // Eight threads count at once, hence atomics. Other errors are counted nowhere and would show as
  // a sum below 8.
  std::atomic<int> ok{0}, busy{0};
  std::vector<std::thread> starters;
  for (int i = 0; i < 8; ++i) {
    starters.emplace_back([&] {
      auto r = m_->StartVerify(kJobID, engine::CheckDepth::Quick);
      if (r) {
        ++ok;
      } else if (Is(r.error(), errAlreadyRunning)) {
        ++busy;
      }
    });
  }
  for (auto& t : starters) t.join();
  // Opened only after all starters have returned; earlier, the first check could end and a late
  // start would succeed.
  gate.Open();
  m_->waitTaskRoutines();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(busy.load(), 7);
  EXPECT_EQ(History("verify").size(), 1u);
}

TEST_F(CheckTest, StoppedCheckEndsCancelled) {
  // Forty different contents give forty more blobs, so work remains after the first access that is
  // held.
  for (int i = 0; i < 40; ++i) WriteHost("c/Data/many/f" + std::to_string(i), "content " + std::to_string(i));
  Make({VersionedJob()});
  Backup(VersionedJob());
  BlobGate gate(Faults());
  auto id = m_->StartVerify(kJobID, engine::CheckDepth::Full);
  ASSERT_TRUE(id);
  // The order matters: the check is inside its work, then it is cancelled, and only then may the
  // held access go on, so it cannot finish before the request.
  gate.WaitEntered();
  EXPECT_TRUE(m_->taskTable().Cancel(*id));
  gate.Open();
  engine::Task t = Finished(*id);
  EXPECT_EQ(t.Status, "cancelled");
  EXPECT_EQ(t.Message, "Check was stopped.");
  EXPECT_TRUE(HasLine(t, "error", "Check was stopped."));
  EXPECT_EQ(History("verify").front().Status, "cancelled");
  EXPECT_FALSE(HostExists("d/Backups/Vaultwick/Documents/lock"));
}

TEST_F(CheckTest, LockIsRenewedAndALostLockStopsTheCheck) {
  for (int i = 0; i < 40; ++i) WriteHost("c/Data/many/f" + std::to_string(i), "content " + std::to_string(i));
  Make({VersionedJob()});
  Backup(VersionedJob());
  // Set before the start so that it applies to this check. The interval is real time, while the
  // lock's time stamp follows the test's clock.
  m_->setLockRefreshInterval(10ms);
  BlobGate gate(Faults());
  auto id = m_->StartVerify(kJobID, engine::CheckDepth::Quick);
  ASSERT_TRUE(id);
  gate.WaitEntered();

  // Renewed: the lock's time follows the clock while the check works.
  const Time later = clock_->Now().Add(3h);
  clock_->Set(later);
  // The limit runs on the real clock, not on the one just set. Without a renewal the loop ends
  // after 10 s and the comparison below fails.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (MtimeNs(RepoHost("lock")) != later.UnixNano() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(MtimeNs(RepoHost("lock")), later.UnixNano());

  // Another computer takes the lock over: the check stops with an error
  // and leaves the other's lock in place. (The renewal runs every 10 ms.)
  const std::string other = R"({"computer":"PC2","pid":7,"since":"2024-06-04T01:00:00Z","what":"backup"})" "\n";
  WriteHost("d/Backups/Vaultwick/Documents/lock", other);
  // Leaves time for about 30 renewals, so the loss can be noticed while the gate still keeps the
  // check from ending.
  std::this_thread::sleep_for(300ms);
  gate.Open();
  engine::Task t = Finished(*id);
  EXPECT_EQ(t.Status, "error");
  EXPECT_EQ(t.Message, kMsgCheckLockLost);
  // Equal bytes show that the check neither wrote its own lock over the other one nor removed it
  // when it ended.
  EXPECT_EQ(ReadHost("d/Backups/Vaultwick/Documents/lock"), other);
}

}  // namespace
}  // namespace vw::engine

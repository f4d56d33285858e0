// The repository lock: busy answers, staleness, takeover races, release and
// refresh.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "platform/process.h"
#include "platform/winsys.h"
#include "repo/lock.h"
#include "repo/repo.h"
#include "repo_testutil.h"

namespace vw::repo {
namespace {

using testing::TempDirTest;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Exercises the repository lock, a file named lock inside the repository folder, by planting lock
// files and then asking the repo for the lock. A fake clock is shared by the repo and the planted
// file times, so ages are exact and no test waits for hours. Later tests use the fault hooks to
// slip a rival in at a chosen file operation, or run two real threads against one stale lock.
// Results are checked both through the returned lock or error and through the bytes, file time and
// folder listing left on disk.
class LockTest : public TempDirTest {
 protected:
  // A failed assertion here ends SetUp and keeps the test body from running, so tests may use
  // repo_ without checking it.
  void SetUp() override {
    TempDirTest::SetUp();
    auto r = Repo::Create(P("r"), "", "PC1", "Docs", "j1", clock_);
    ASSERT_TRUE(r) << r.error().message();
    repo_ = std::move(*r);
  }
  // A lock file with the given content, last changed `age` before now.
  void Plant(const std::string& content, std::chrono::nanoseconds age) {
    WriteHost(P("r/lock"), content);
    // Set after the write, because writing stamps the file with the real time and would undo the
    // planted age.
    SetMtime(P("r/lock"), clock_.Now().Add(-age));
  }
  // Builds the line in the exact field order, with the closing newline, that a taken lock is
  // expected to write, since one test compares whole files with it. Values go in unescaped, so
  // keep quotes and backslashes out of them.
  std::string Holder(const std::string& computer, const std::string& since, const std::string& what,
                     int64_t pid = 77, const std::string& start = "") {
    std::string s = "{\"computer\":\"" + computer + "\",\"pid\":" + std::to_string(pid) + ",\"since\":\"" +
                    since + "\",\"what\":\"" + what + "\"";
    // Left out when empty, which gives the form of a lock whose process start was not recorded.
    if (!start.empty()) s += ",\"process_start\":\"" + start + "\"";
    return s + "}\n";
  }
  static std::string OwnStart() {
    auto self = platform::ProbeProcess(getpid());
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function returns
    // a string.
    EXPECT_TRUE(self && self->running);
    return self ? self->start : "";
  }

  // Declared before repo_ so that it is destroyed after it.
  FakeClock clock_{testing::Mar5()};
  std::unique_ptr<Repo> repo_;
};

TEST_F(LockTest, BusyAnswersAndStaleness) {
  const std::string pc1 = Holder("PC1", "2024-03-05T14:30:00Z", "backup");
  struct Case {
    const char* name;
    std::string content;  // "" : no lock file
    std::chrono::nanoseconds age;
    const char* busy;  // nullptr: taken
  };
  // Age is taken from the file's time, not from "since": the same pc1 text holds at exactly 2h and
  // is stale one second later. Unreadable content does not free a lock sooner; it only makes the
  // busy message general. The offset row expects 09:05 as written, not 08:05 UTC.
  const Case cases[] = {
      {"free", "", 0s, nullptr},
      {"held for an hour", pc1, 1h, "this backup is busy: backup on PC1 since 05-03-2024 14:30"},
      {"time shown in the holder's offset", Holder("PC2", "2024-03-05T09:05:00+01:00", "check"), 1h,
       "this backup is busy: check on PC2 since 05-03-2024 09:05"},
      {"unreadable content", "{not json", 1h,
       "this backup is busy (another backup or maintenance is running on it)"},
      {"no computer named", Holder("", "2024-03-05T14:30:00Z", "backup"), 1h,
       "this backup is busy (another backup or maintenance is running on it)"},
      {"bad time", Holder("PC1", "yesterday", "backup"), 1h,
       "this backup is busy (another backup or maintenance is running on it)"},
      {"exactly two hours old still holds", pc1, 2h, "this backup is busy: backup on PC1 since 05-03-2024 14:30"},
      {"two hours and a second: stale", pc1, 2h + 1s, nullptr},
      {"stale and unreadable", "garbage", 3h, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A busy row leaves its file behind, so each row starts by clearing it. Removing a file that
    // does not exist is no error here.
    stdfs::remove(P("r/lock"));
    if (!c.content.empty()) Plant(c.content, c.age);
    auto lk = repo_->Lock("ME", "backup");
    if (c.busy) {
      ASSERT_FALSE(lk);
      EXPECT_EQ(lk.error().message(), c.busy);
      EXPECT_TRUE(Is(lk.error(), ErrBusy));
      EXPECT_EQ(ReadHost(P("r/lock")), c.content);  // untouched
      continue;
    }
    ASSERT_TRUE(lk) << lk.error().message();
    EXPECT_EQ(ReadHost(P("r/lock")), Holder("ME", "2024-03-05T14:30:00Z", "backup", getpid(), OwnStart()));
    // The full listing shows that clearing a stale lock leaves no moved-aside file in the
    // repository.
    EXPECT_EQ(Names(P("r")), (std::vector<std::string>{"README.txt", "data", "lock", "morvane-backup.json", "points"}));
    (*lk)->Release();
    EXPECT_FALSE(stdfs::exists(P("r/lock")));
  }
}

TEST_F(LockTest, ALockOfAnEndedProcessOfThisComputerIsStaleAtOnce) {
  // A process that has ended: its id names no running process.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // _exit skips the exit handlers and buffered output the child inherited from the test process.
  if (child == 0) _exit(0);
  // Until it is waited for, an ended child still occupies its process id, so the wait must come
  // before any lock names it.
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  const std::string since = "2024-03-05T14:20:00Z";
  struct Case {
    const char* name;
    std::string content;
    bool taken;
  };
  // A process counts as the holder only if both its id and its start match. "x@1" differs from
  // this process's own start, so the running id is read as a later process and the lock is taken.
  // With no start recorded the lock stays held, and for PC2 the local process table says nothing.
  const Case cases[] = {
      {"ended process of this computer", Holder("ME", since, "backup", child), true},
      {"computer names compare without case", Holder("me", since, "backup", child, "x@1"), true},
      {"the id was given to a later process", Holder("ME", since, "backup", getpid(), "x@1"), true},
      {"the holder still runs", Holder("ME", since, "backup", getpid(), OwnStart()), false},
      {"running, start not recorded: cannot tell", Holder("ME", since, "backup", getpid()), false},
      {"another computer keeps the two-hour rule", Holder("PC2", since, "backup", child), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove(P("r/lock"));
    // Ten minutes is far below the two-hour limit, so a lock taken here can only be due to the
    // process check.
    Plant(c.content, 10min);
    auto lk = repo_->Lock("ME", "backup");
    EXPECT_EQ(lk.has_value(), c.taken) << (lk ? "" : lk.error().message());
    if (!lk) {
      EXPECT_TRUE(Is(lk.error(), ErrBusy));
      EXPECT_EQ(ReadHost(P("r/lock")), c.content);
    }
  }
}

TEST_F(LockTest, ThisComputerByDefault) {
  auto lk = repo_->Lock("check");
  ASSERT_TRUE(lk) << lk.error().message();
  EXPECT_EQ((*lk)->Info().Computer, platform::computerName());
  EXPECT_NE(ReadHost(P("r/lock")).find("\"computer\":\"" + platform::computerName() + "\""), std::string::npos);
}

TEST_F(LockTest, OtherCreateFailuresComeBackAsIs) {
  // Busy has to mean that someone holds the lock. A create that fails for another reason keeps its
  // own code, so a caller can tell the two apart.
  Faults().Fail("create", "lock", platform::kErrAccessDenied);
  auto lk = repo_->Lock("ME", "backup");
  ASSERT_FALSE(lk);
  EXPECT_EQ(lk.error().code(), platform::kErrAccessDenied);
  EXPECT_FALSE(Is(lk.error(), ErrBusy));
}

TEST_F(LockTest, ReleaseAndRefresh) {
  {
    auto lk = repo_->Lock("ME", "backup");
    ASSERT_TRUE(lk);
    // Moved back an hour so that the time set by Refresh cannot be mistaken for the one left by
    // Lock.
    SetMtime(P("r/lock"), clock_.Now().Add(-1h));
    clock_.Advance(5min);
    auto ok = (*lk)->Refresh();
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_TRUE(*ok);
    EXPECT_EQ(platform::RealFileSystem().Stat(P("r/lock"))->mtimeNs, clock_.Now().UnixNano());

    // Refresh has three answers: true for still held, false for lost, and an error when the file
    // could not be read to find out.
    Faults().Fail("open", "lock", platform::kErrNetNameDeleted);
    auto failed = (*lk)->Refresh();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), platform::kErrNetNameDeleted);
    // Cleared before the scope ends, so the release on destruction does not meet the planted
    // fault.
    Faults().Clear();
  }  // dropping the lock releases it
  EXPECT_FALSE(stdfs::exists(P("r/lock")));

  // Taken over by another computer: refresh says so without touching the
  // file, and release leaves the new holder's lock alone.
  auto lk = repo_->Lock("ME", "backup");
  ASSERT_TRUE(lk);
  const std::string other = Holder("PC2", "2024-03-05T16:31:00Z", "backup");
  // Ten minutes old, so a Refresh that wrongly touched the file would show as a changed time.
  Plant(other, 10min);
  const int64_t mtime = platform::RealFileSystem().Stat(P("r/lock"))->mtimeNs;
  auto refreshed = (*lk)->Refresh();
  ASSERT_TRUE(refreshed);
  EXPECT_FALSE(*refreshed);
  EXPECT_EQ(platform::RealFileSystem().Stat(P("r/lock"))->mtimeNs, mtime);
  (*lk)->Release();
  EXPECT_EQ(ReadHost(P("r/lock")), other);

  // Gone altogether: not held any more.
  stdfs::remove(P("r/lock"));
  refreshed = (*lk)->Refresh();
  ASSERT_TRUE(refreshed);
  EXPECT_FALSE(*refreshed);
}

TEST_F(LockTest, TakerThatLosesTheRaceAnswersBusy) {
  Plant(Holder("OLD", "2024-03-05T10:00:00Z", "backup"), 3h);
  // Just before this taker moves the stale lock aside, another taker has
  // already replaced it with a fresh lock of its own.
  const std::string winner = Holder("PC2", "2024-03-05T14:29:00Z", "backup");
  const Time winnerTime = clock_.Now().Add(-1min);
  bool raced = false;
  // The hook runs before the real operation, and returning nullopt lets that operation go ahead,
  // now on the winner's file. The raced flag limits this to one time; otherwise the step that puts
  // the winner's lock back would trigger it again.
  Faults().SetHook([&](const std::string& op, const std::string& path) -> std::optional<Error> {
    // Whichever way the taker clears the stale lock (move or remove), the
    // winner got there first.
    if ((op == "rename" || op == "remove") && !raced && path.find("lock") != std::string::npos) {
      raced = true;
      WriteHost(P("r/lock"), winner);
      SetMtime(P("r/lock"), winnerTime);
    }
    return std::nullopt;
  });
  auto lk = repo_->Lock("ME", "backup");
  Faults().Clear();
  // Without this the test could pass with no race having taken place.
  ASSERT_TRUE(raced);
  ASSERT_FALSE(lk);
  EXPECT_EQ(lk.error().message(), "this backup is busy: backup on PC2 since 05-03-2024 14:29");
  // The winner's lock is back in place as it was.
  EXPECT_EQ(ReadHost(P("r/lock")), winner);
  // The time must survive as well as the text, because staleness is judged by it.
  EXPECT_EQ(platform::RealFileSystem().Stat(P("r/lock"))->mtimeNs, winnerTime.UnixNano());
  EXPECT_EQ(Names(P("r")), (std::vector<std::string>{"README.txt", "data", "lock", "morvane-backup.json", "points"}));
}

TEST_F(LockTest, AFreshLockStillWithoutItsLineIsLeftToItsTaker) {
  // Another taker clears the stale lock and creates its own, whose line it
  // writes a moment later: before this taker looks at the file again, or
  // just before it moves the file aside.
  for (const char* when : {"open", "rename"}) {
    SCOPED_TRACE(when);
    stdfs::remove(P("r/lock"));
    Plant(Holder("OLD", "2024-03-05T10:00:00Z", "backup"), 3h);
    const std::string line = Holder("PC2", "2024-03-05T14:29:00Z", "backup");
    std::thread winner;
    bool raced = false;
    Faults().SetHook([&](const std::string& op, const std::string& path) -> std::optional<Error> {
      // Matches only a path that ends in "lock", so an operation on another name that merely
      // contains the word does not set off the race.
      if (op == when && !raced && path.size() >= 4 && path.compare(path.size() - 4, 4, "lock") == 0) {
        raced = true;
        stdfs::remove(P("r/lock"));
        // Opened inside the hook, so the taker finds an existing but empty file when it goes on.
        // The thread shares ownership of the stream, which keeps it open after the hook returns.
        auto out = std::make_shared<std::ofstream>(P("r/lock"), std::ios::binary);
        winner = std::thread([out, line] {
          std::this_thread::sleep_for(100ms);
          *out << line;
        });
      }
      return std::nullopt;
    });
    auto lk = repo_->Lock("ME", "backup");
    Faults().Clear();
    // Joined before the assertions, since leaving the test with a running thread would end the
    // whole program. If the hook never fired there is no thread to join.
    if (winner.joinable()) winner.join();
    ASSERT_TRUE(raced);
    ASSERT_FALSE(lk);
    EXPECT_TRUE(Is(lk.error(), ErrBusy));
    // The winner's line is in the lock file, so it still knows it holds it.
    EXPECT_EQ(ReadHost(P("r/lock")), line);
  }
}

TEST_F(LockTest, TwoTakersOfOneStaleLockNeverBothWin) {
  // The outcome depends on thread timing, so one round would prove little.
  for (int round = 0; round < 50; ++round) {
    stdfs::remove(P("r/lock"));
    Plant(Holder("OLD", "2024-03-05T10:00:00Z", "backup"), 3h);
    std::atomic<int> won{0};
    // Keeps a won lock alive until both threads are done. Dropped inside its thread it would be
    // released, and the other taker could then win rightly. Each thread writes its own slot, so no
    // mutex is needed.
    std::vector<std::unique_ptr<RepoLock>> held(2);
    std::thread a([&] {
      auto lk = repo_->Lock("A", "backup");
      if (lk) {
        ++won;
        held[0] = std::move(*lk);
      }
    });
    std::thread b([&] {
      auto lk = repo_->Lock("B", "backup");
      if (lk) {
        ++won;
        held[1] = std::move(*lk);
      }
    });
    a.join();
    b.join();
    ASSERT_EQ(won.load(), 1) << "round " << round;
    for (auto& h : held)
      if (h) {
        // Winning is not enough: the file must still be the winner's after the loser has finished
        // its own attempt to clear the stale lock.
        auto still = h->Refresh();
        ASSERT_TRUE(still && *still);
      }
  }
}

}  // namespace
}  // namespace vw::repo

/*
 * Checks that a task cut off by a stop or crash ends up as a history record. A running task keeps
 * a marker file, a head line followed by its log lines, and crash output gathers in crash.log. The
 * next startCrashCapture reads both, writes records and run logs, removes the markers it could
 * read and empties crash.log. Most tests plant these files by hand and then start the capture; the
 * last one gets them from a child process that really dies. All state lives in the fixture's
 * temporary folder, so each case needs a fresh one.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "engine/crash.h"
#include "engine/jobstates.h"
#include "engine/history.h"
#include "engine_data_fixture.h"

namespace vw::engine {
namespace {

// Tests that loop over cases call TearDown and then SetUp at the top of each round, since the
// framework has already made a folder before the body runs. stopCrashCapture therefore has to bear
// being called twice in a row, and also with no capture started.
class CrashTest : public testing::DataDirFixture {
 protected:
  // Capture stops first, while the folder holding crash.log and the QMB_DATA setting still exist;
  // the base class then removes both.
  void TearDown() override {
    stopCrashCapture();
    DataDirFixture::TearDown();
  }

  // The job id takes the first three characters of the task id, so "0123456789ab" belongs to
  // "job-012". The fixed start time, 1700000000, is 2023-11-14T22:13:20Z, which lets a test
  // compare marker text exactly.
  static Task task(const std::string& id, const std::string& kind = "backup") {
    Task t;
    t.ID = id;
    t.Kind = kind;
    t.JobID = "job-" + id.substr(0, 3);
    t.JobName = "Documents";
    t.Started = Time::FromUnix(1700000000, 0, 0);
    t.Running = true;
    return t;
  }

  // The hyphen in the prefix keeps crash.log itself out of the list. Directory order is
  // unspecified, so callers read element 0 only where a single file is expected.
  std::vector<std::string> crashAsides() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      std::string n = e.path().filename().string();
      if (HasPrefix(n, "crash-")) out.push_back(n);
    }
    return out;
  }

  // Level and text are joined, so one comparison covers both: a warning "step two" becomes "warn
  // step two".
  std::vector<std::string> logMsgs(const std::string& id) const {
    std::vector<std::string> out;
    for (const auto& l : ReadRunLog(id)) out.push_back(l.Level + " " + l.Msg);
    return out;
  }
};

// The message when no crash text was found. A sentence that depends on the task's kind follows it,
// while the message for a crash has no such ending.
const std::string kStopped =
    "Interrupted: the Vaultwick service stopped while this was running (computer restarted, "
    "shut down or the program crashed).";

// No capture is started here: markers are written and removed by the running functions alone.
TEST_F(CrashTest, MarkerFollowsTheTask) {
  Task t = task("0123456789ab");
  Time at = Time::FromUnix(1700000100, 0, 0);
  runningLog(t, at, "info", "before start");  // no marker yet: nothing
  EXPECT_FALSE(Has("running/0123456789ab.jsonl"));

  runningStart(t);
  runningLog(t, at, "info", "one");
  runningLog(t, at, "warn", "two\nlines");
  EXPECT_EQ(Mode("running"), 0700u);
  EXPECT_EQ(Mode("running/0123456789ab.jsonl"), 0600u);
  // The head has no Running field, and the line break inside the second message stays escaped.
  // That keeps one JSON object per line, which reading the marker back line by line depends on.
  EXPECT_EQ(Read("running/0123456789ab.jsonl"),
            R"({"TaskID":"0123456789ab","JobID":"job-012","JobName":"Documents","Kind":"backup",)"
            R"("Started":"2023-11-14T22:13:20Z"})"
            "\n"
            R"({"t":"2023-11-14T22:15:00Z","level":"info","msg":"one"})"
            "\n"
            R"({"t":"2023-11-14T22:15:00Z","level":"warn","msg":"two\nlines"})"
            "\n");
  // A new start of the same id replaces the marker.
  runningStart(t);
  // One head line ending in a newline splits into two parts, the head and an empty rest. Had the
  // new start appended to the old marker, the two log lines and the first head would raise the
  // count.
  EXPECT_EQ(Split(Read("running/0123456789ab.jsonl"), "\n").size(), 2u);

  runningEnd(t);
  EXPECT_FALSE(Has("running/0123456789ab.jsonl"));
  // A late log line must not bring the marker back, or the next start would report a finished task
  // as interrupted.
  runningLog(t, at, "info", "after end");
  EXPECT_FALSE(Has("running/0123456789ab.jsonl"));

  // Ids that are not task ids name no file.
  Task bad = task("../../escape1");
  runningStart(bad);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/escape1.jsonl"));
  // is_empty throws on a missing path, so this also needs the folder to remain after its last
  // marker is gone.
  EXPECT_TRUE(std::filesystem::is_empty(Path("running")));
}

TEST(CrashReason, FirstReasonLineCutAtACharacter) {
  // The first matching line wins, with the spaces around it trimmed; the later "fatal error" line
  // is ignored.
  EXPECT_EQ(crashReason({"goroutine 1", "  panic: boom  ", "fatal error: later"}), "panic: boom");
  EXPECT_EQ(crashReason({"x", "fatal error: unexpected signal"}), "fatal error: unexpected signal");
  EXPECT_EQ(crashReason({"no reason here"}), "");
  // 300 characters: cut to 160 bytes and an ellipsis.
  std::string longReason = "panic: " + std::string(293, 'a');
  EXPECT_EQ(crashReason({longReason}), longReason.substr(0, 160) + "\xE2\x80\xA6");
  // A two-byte character across byte 160 is left out whole.
  std::string wide = "panic: " + std::string(152, 'b') + "\xC3\xA9" + std::string(50, 'c');
  // "panic: " and 152 letters fill bytes 0 to 158, and the two-byte character takes 159 and 160. A
  // cut at 160 would split it and leave broken UTF-8, so the text ends after 159 bytes.
  EXPECT_EQ(crashReason({wide}), wide.substr(0, 159) + "\xE2\x80\xA6");
}

TEST_F(CrashTest, AStoppedTaskIsToldWhatHappensNext) {
  struct Case {
    const char* kind;
    const char* next;
  };
  // No crash.log is written, so each marker counts as a stop. An empty kind gets the same advice
  // as a backup.
  const Case cases[] = {
      {"backup", " It will run again at the next scheduled time."},
      {"", " It will run again at the next scheduled time."},
      {"restore", " Start the restore again to finish it."},
      {"verify", " Start the check again to finish it."},
      {"recovery", " Start it again to finish it."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    TearDown();
    SetUp();
    Write("running/aaaaaaaaaaaa.jsonl", std::string(R"({"TaskID":"aaaaaaaaaaaa","JobID":"j1","Kind":")") +
                                            c.kind + R"(","Started":"2024-05-01T10:00:00+02:00"})" + "\n");
    startCrashCapture();
    auto recs = ReadHistory("", 0);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].Message, kStopped + c.next);
  }
}

// The saved point is known only from the marker's log lines. When the "saved" line is there, the
// record names the point and the job's last good time moves to the start of that run, 10:00:00,
// not to the 10:00:05 of the line.
TEST_F(CrashTest, ABackupCutOffAfterSavingItsPointKeepsIt) {
  const std::string head =
      R"({"TaskID":"aaaaaaaaaaaa","JobID":"j1","JobName":"Docs","Kind":"backup","Started":"2024-05-01T10:00:00+02:00"})";
  const std::string saved =
      R"({"t":"2024-05-01T10:00:05+02:00","level":"info","msg":"Restore point 2024-05-01_100000 saved: 2 files (24 B), 2 new, 0 changed, 0 removed, 24 B written"})";
  const std::string pruning =
      R"({"t":"2024-05-01T10:00:06+02:00","level":"info","msg":"Removed old restore point 2024-04-01_100000"})";
  struct Case {
    const char* name;
    std::string marker;
    const char* point;  // in the record; empty: the state stays as it was
  };
  const Case cases[] = {
      {"cut off while pruning", head + "\n" + saved + "\n" + pruning + "\n", "2024-05-01_100000"},
      {"cut off before saving", head + "\n" + pruning + "\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    StateTable states;
    states["j1"].LastGood = Time::FromUnix(1714000000, 0, 0);  // an older good run
    states["j1"].Attempts = 1;
    ASSERT_TRUE(WriteStateFiles(states, {{"j1", 77}}));
    Write("running/aaaaaaaaaaaa.jsonl", c.marker);

    startCrashCapture();
    auto recs = ReadHistory("", 0);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].Point, c.point);
    const JobState st = ReadStates()["j1"];
    if (*c.point) {
      EXPECT_TRUE(st.LastGood.Equal(recs[0].Started));
    } else {
      EXPECT_TRUE(st.LastGood.Equal(Time::FromUnix(1714000000, 0, 0)));
    }
    // Attempts and the stored size are the same in both cases: the size stays 77 although the
    // saved line mentions 24 B.
    EXPECT_EQ(st.Attempts, 1);
    EXPECT_EQ(ReadSizes()["j1"], 77);
  }
}

TEST_F(CrashTest, StartTurnsLeftoversIntoRecords) {
  // The blank first line and the indent check that the reason is found and trimmed wherever it
  // stands in the text.
  const std::string crashText =
      "\n  fatal error: unexpected signal SIGSEGV: segmentation violation (addr=0x0)\n\n"
      "stack of the failing thread:\n./Vaultwick(+0x1234) [0x5555]\n\n";
  const std::string reason = "fatal error: unexpected signal SIGSEGV: segmentation violation (addr=0x0)";
  const std::string head1 =
      R"({"TaskID":"aaaaaaaaaaaa","JobID":"j1","JobName":"Docs","Kind":"verify","Started":"2024-05-01T10:00:00+02:00"})";
  const std::string head2 = R"({"TaskID":"bbbbbbbbbbbb","JobID":"j2","JobName":"Mail"})";
  const std::string line1 = R"({"t":"2024-05-01T10:00:01+02:00","level":"info","msg":"step one"})";
  const std::string line2 = R"({"t":"2024-05-01T10:00:02+02:00","level":"warn","msg":"step two"})";

  struct Case {
    const char* name;
    std::string crash;                      // crash.log before the start
    std::vector<std::pair<std::string, std::string>> markers;  // file, content
    std::vector<std::string> wantIDs;       // records, newest first ("*" = a new id)
  };
  // A crash gives each readable marker its own record, and one service record only when no task
  // can be named. A damaged head counts as no task, so its case expects "*" too. A crash log of
  // nothing but white space counts as a clean stop.
  const Case cases[] = {
      {"clean stop", "", {}, {}},
      {"blank crash log", " \n\n", {}, {}},
      {"crash during two tasks",
       crashText,
       {{"aaaaaaaaaaaa.jsonl", head1 + "\n" + line1 + "\nnot json\n" + line2 + "\n"},
        {"bbbbbbbbbbbb.jsonl", head2 + "\n"}},
       {"bbbbbbbbbbbb", "aaaaaaaaaaaa"}},
      {"crash with no task", crashText, {}, {"*"}},
      {"stop during a task", "", {{"aaaaaaaaaaaa.jsonl", head1 + "\n" + line1 + "\n"}}, {"aaaaaaaaaaaa"}},
      {"damaged head", crashText, {{"cccccccccccc.jsonl", "{\"TaskID\":\n" + line1 + "\n"}}, {"*"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // With empty text the file is not created at all, so the later checks also prove that starting
    // the capture creates crash.log with mode 0600.
    if (!c.crash.empty()) Write("crash.log", c.crash);
    for (const auto& [file, content] : c.markers) Write("running/" + file, content);

    startCrashCapture();

    auto recs = ReadHistory("", 0);
    ASSERT_EQ(recs.size(), c.wantIDs.size());
    for (size_t i = 0; i < recs.size(); ++i) {
      if (c.wantIDs[i] == "*") {
        EXPECT_TRUE(ValidRunID(recs[i].ID));
        EXPECT_EQ(recs[i].Kind, "service");
        EXPECT_EQ(recs[i].Trigger, "crash");
        EXPECT_EQ(recs[i].JobName, "Vaultwick service");
        EXPECT_EQ(recs[i].Message, "The Vaultwick service crashed and was restarted (" + reason +
                                       "). Please send this log to Morvane Quorlina.");
        EXPECT_TRUE(recs[i].Started.Equal(recs[i].Finished));
      } else {
        EXPECT_EQ(recs[i].ID, c.wantIDs[i]);
        EXPECT_EQ(recs[i].Trigger, "interrupted");
        // The markers of these cases are of checks, which nothing starts again.
        EXPECT_EQ(recs[i].Message, c.crash.empty() ? kStopped + " Start the check again to finish it."
                                                   : "Interrupted: the Vaultwick service crashed (" +
                                                         reason + "). Please send this log to Morvane Quorlina.");
      }
      EXPECT_EQ(recs[i].Status, "error");
      EXPECT_EQ(recs[i].DestFree, -1);
    }
    // Every marker is gone; the crash log is empty again and kept aside
    // only when it held something.
    EXPECT_TRUE(!Has("running") || std::filesystem::is_empty(Path("running")));
    EXPECT_TRUE(Has("crash.log"));
    EXPECT_EQ(Read("crash.log"), "");
    EXPECT_EQ(Mode("crash.log"), 0600u);
    bool crashed = !TrimSpace(c.crash).empty();
    // An assertion that ends the test here, because the checks below index the first aside.
    ASSERT_EQ(crashAsides().size(), crashed ? 1u : 0u);
    if (crashed) {
      EXPECT_EQ(Read(crashAsides()[0]), c.crash);
      // Only the length, 25 characters, is compared with a sample name, so the digits in the real
      // name do not matter.
      EXPECT_EQ(crashAsides()[0].size(), std::string("crash-20240501-100000.log").size());
    }
    stopCrashCapture();
  }

  // The details of the two-task crash, checked once more on their own.
  TearDown();
  SetUp();
  Write("crash.log", crashText);
  Write("running/aaaaaaaaaaaa.jsonl", head1 + "\n" + line1 + "\nnot json\n" + line2 + "\n");
  Write("running/bbbbbbbbbbbb.jsonl", head2 + "\n");
  startCrashCapture();
  // The first argument picks the job, and at(0) throws if its record is missing, which fails the
  // test instead of reading past the end.
  auto a = ReadHistory("j1", 0).at(0);
  auto b = ReadHistory("j2", 0).at(0);
  EXPECT_EQ(a.Kind, "verify");
  EXPECT_EQ(b.Kind, "backup");  // a head without a kind
  EXPECT_EQ(a.JobName, "Docs");
  EXPECT_EQ(a.Started.RFC3339(), "2024-05-01T10:00:00+02:00");
  const std::string crashMsg =
      "error Interrupted: the Vaultwick service crashed (" + reason + "). Please send this log to Morvane Quorlina.";
  // The line that is not JSON is dropped and the lines around it are kept. Then come the message
  // and the crash text as error lines: blank lines at its ends are gone, but the one in the middle
  // stays as "error ". Both tasks get the whole text.
  EXPECT_EQ(logMsgs("aaaaaaaaaaaa"),
            (std::vector<std::string>{"info step one", "warn step two", crashMsg, "error " + reason, "error ",
                                      "error stack of the failing thread:", "error ./Vaultwick(+0x1234) [0x5555]"}));
  EXPECT_EQ(logMsgs("bbbbbbbbbbbb"),
            (std::vector<std::string>{crashMsg, "error " + reason, "error ", "error stack of the failing thread:",
                                      "error ./Vaultwick(+0x1234) [0x5555]"}));
}

// A marker that cannot be opened stays for the next start.
TEST_F(CrashTest, UnreadableMarkerStays) {
  // Reading a folder as a file fails even for root, whom file permissions would not stop.
  std::filesystem::create_directories(Path("running/dddddddddddd.jsonl"));  // a folder: cannot be read
  startCrashCapture();
  EXPECT_TRUE(Has("running/dddddddddddd.jsonl"));
  EXPECT_TRUE(ReadHistory("", 0).empty());
}

// The crashing side of the tests below: runs in a child process.
__attribute__((no_sanitize("undefined"))) void nullWrite() {
  // volatile keeps the compiler from dropping the store, and the attribute above stops the
  // undefined behaviour sanitizer from reporting it before the signal arrives.
  volatile int* p = nullptr;
  *p = 42;
}

void throwUncaught() noexcept(false) { throw std::runtime_error("boom in the task"); }

// The order matters: the capture must be active and the marker written before the crash.
// runningEnd is never reached, so the marker is left behind. The child inherits QMB_DATA and so
// writes into the folder of the parent test.
void crashingChild(void (*crash)()) {
  struct rlimit none = {0, 0};
  setrlimit(RLIMIT_CORE, &none);  // no core file from the test
  startCrashCapture();
  Task t;
  t.ID = "feedfacecafe";
  t.Kind = "backup";
  t.JobID = "jobX";
  t.JobName = "Accounts";
  t.Started = Time::NowLocal();
  runningStart(t);
  runningLog(t, Time::NowLocal(), "info", "Backing up");
  crash();
}

TEST_F(CrashTest, RealCrashInAChildBecomesTheRecordOfItsTask) {
  struct Case {
    const char* name;
    void (*crash)();
    int signal;
    std::string reasonStart;
  };
  // The exception is thrown in a new thread because googletest catches one that leaves the tested
  // statement. Leaving a thread's function uncaught, it calls std::terminate, which ends in
  // SIGABRT.
  const Case cases[] = {
      {"segmentation fault", nullWrite, SIGSEGV, "fatal error: unexpected signal SIGSEGV: segmentation violation"},
      {"uncaught exception", [] { std::thread([] { throwUncaught(); }).join(); }, SIGABRT,
       "panic: boom in the task"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // Passes only if the signal itself ends the child, so the capture may write its report but
    // must not turn the crash into an ordinary exit.
    EXPECT_EXIT(crashingChild(c.crash), ::testing::KilledBySignal(c.signal), "");

    // The child left its marker and its crash output.
    ASSERT_TRUE(Has("running/feedfacecafe.jsonl"));
    std::string out = Read("crash.log");
    EXPECT_TRUE(HasPrefix(out, c.reasonStart)) << out;
    EXPECT_NE(out.find("stack of the failing thread:"), std::string::npos) << out;

    // The next start makes the task's record from both.
    startCrashCapture();
    auto recs = ReadHistory("", 0);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].ID, "feedfacecafe");
    EXPECT_EQ(recs[0].JobName, "Accounts");
    EXPECT_EQ(recs[0].Trigger, "interrupted");
    EXPECT_TRUE(HasPrefix(recs[0].Message, "Interrupted: the Vaultwick service crashed (" + c.reasonStart))
        << recs[0].Message;
    auto log = ReadRunLog("feedfacecafe");
    // At least four lines: the task's own, the record's message, the reason and some of the stack.
    // The stack's length varies, so only a minimum is checked.
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(log[0].Msg, "Backing up");
    EXPECT_EQ(log[1].Msg, recs[0].Message);
    EXPECT_TRUE(HasPrefix(log[2].Msg, c.reasonStart));
    EXPECT_FALSE(Has("running/feedfacecafe.jsonl"));
    EXPECT_EQ(Read("crash.log"), "");
    EXPECT_EQ(crashAsides().size(), 1u);
    stopCrashCapture();
  }
}

}  // namespace
}  // namespace vw::engine

/*
 * Drives a Manager through its task table, its slots, its guard for escaped exceptions and its
 * saved job states, against files in the fixture's data folder. A task begins with newTask, or
 * with startTask when it must hold a job, is fed by logTo and setProgress, and ends with
 * finishTask; meanwhile a marker file lies under running/. Task times come from a FakeClock that
 * the tests move by hand, while timeouts and sleeps use real time. Tests with threads join them
 * before the locals they use go away.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/text.h"
#include "engine/config.h"
#include "engine/history.h"
#include "engine/manager.h"
#include "engine_data_fixture.h"
#include "platform/faultfs.h"
#include "platform/fs.h"

namespace vw::engine {
namespace {

using namespace std::chrono_literals;

class ManagerTest : public testing::DataDirFixture {
 protected:
  void SetUp() override {
    // The base class goes first, ahead of everything that needs the data folder. The clock has to
    // exist before Make, which hands it to the manager.
    DataDirFixture::SetUp();
    clock_ = std::make_unique<FakeClock>(Time::FromLocalCivil(2024, 6, 3, 10, 0, 0));
  }

  std::shared_ptr<Manager> Make(const std::string& configJSON = "{}") {
    // Just config.json is replaced, so a second call builds a manager that loads the states.json
    // and sizes.json already there.
    Write("config.json", configJSON);
    return NewManager(LoadStoreFrom(Path("config.json")), *clock_);
  }

  static std::string markerOf(const TaskRef& t) { return "running/" + t->ID + ".jsonl"; }

  std::unique_ptr<FakeClock> clock_;
};

TEST_F(ManagerTest, LogKeepsHeadAndTail) {
  auto m = Make();
  NewTask nt = m->taskTable().newTask("backup", "j1", "Docs");
  auto msgs = [&] {
    std::vector<std::string> out;
    for (const auto& l : m->taskTable().taskLog(nt.task)) out.push_back(l.Msg);
    return out;
  };
  auto range = [](int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) out.push_back(std::to_string(i));
    return out;
  };
  auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  int n = 0;
  auto logUpTo = [&](int to) {
    while (n < to) m->taskTable().logTo(nt.task, "info", std::to_string(++n));
  };
  logUpTo(2000);
  EXPECT_EQ(msgs(), range(1, 2000));
  logUpTo(2001);
  EXPECT_EQ(msgs(), join(range(1, 200), range(502, 2001)));
  logUpTo(2301);
  EXPECT_EQ(msgs().size(), 2000u);
  logUpTo(2302);
  EXPECT_EQ(msgs(), join(range(1, 200), range(803, 2302)));

  // The marker has every line, the task copy the capped log.
  EXPECT_EQ(Split(TrimSpace(Read(markerOf(nt.task))), "\n").size(), 2303u);
  EXPECT_EQ(m->taskTable().Task(nt.task->ID)->Log.size(), 1700u);
  m->taskTable().finishTask(nt.task, "ok", "Done.");
  EXPECT_FALSE(Has(markerOf(nt.task)));
  // After the end nothing reaches the (gone) marker.
  m->taskTable().logTo(nt.task, "info", "late");
  EXPECT_FALSE(Has(markerOf(nt.task)));
}

TEST_F(ManagerTest, TaskWithoutMarkerStillLogsAndFinishes) {
  platform::FaultFS ffs;
  // Markers end in .jsonl, so newTask cannot make one; the fault has to be in place before it is
  // called.
  ffs.Fail("open", ".jsonl", platform::kErrAccessDenied);
  platform::SetFileSystemForTest(&ffs);
  auto m = Make();
  NewTask nt = m->taskTable().newTask("backup", "j1", "Docs");
  m->taskTable().logTo(nt.task, "info", "still logged");
  m->taskTable().finishTask(nt.task, "ok", "Done.");
  platform::SetFileSystemForTest(nullptr);
  auto t = m->taskTable().Task(nt.task->ID);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Log.size(), 1u);
  EXPECT_EQ(t->Status, "ok");
  EXPECT_FALSE(Has(markerOf(nt.task)));
}

TEST_F(ManagerTest, OneStartPerJobUnderContention) {
  auto m = Make();
  // locked counts the callback, which has to run for the one admitted start and not for a refused
  // one.
  std::atomic<int> admitted{0}, refused{0}, locked{0};
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (int i = 0; i < 20; ++i) {
    // Each thread spins on go, so the calls arrive close together instead of in the order of
    // creation.
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      auto r = m->taskTable().startTask("backup", "j1", "Docs", "j1", errAlreadyRunning,
                            [&](const TaskRef&) { ++locked; });
      if (r) {
        ++admitted;
      } else if (Is(r.error(), errAlreadyRunning)) {
        ++refused;
      }
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted, 1);
  EXPECT_EQ(refused, 19);
  EXPECT_EQ(locked, 1);
  ASSERT_EQ(m->taskTable().Tasks().size(), 1u);

  auto active = m->taskTable().ActiveTask("j1");
  ASSERT_TRUE(active);
  EXPECT_EQ(active->Kind, "backup");
  EXPECT_TRUE(Has("running/" + active->ID + ".jsonl"));

  // Another key is free; the recovery build refuses with its own error.
  EXPECT_TRUE(m->taskTable().startTask("verify", "j2", "Mail", "j2"));
  const Error busyRecovery = Error::Fixed("a recovery drive is already being made");
  // A separate key keeps the recovery build apart from the jobs, and the last argument is the
  // error given on refusal.
  auto rec1 = m->taskTable().startTask("recovery", "recovery", "Recovery USB", kRecoveryKey, busyRecovery);
  ASSERT_TRUE(rec1);
  auto rec2 = m->taskTable().startTask("recovery", "recovery", "Recovery USB", kRecoveryKey, busyRecovery);
  ASSERT_FALSE(rec2);
  EXPECT_TRUE(Is(rec2.error(), busyRecovery));

  // The end of the task frees the job.
  auto running = m->taskTable().Task(active->ID);
  // The task is found by its ID, not by the pointer, so a caller holding a copy can still free the
  // job.
  m->taskTable().finishTask(std::make_shared<Task>(*running), "ok", "Done.");  // a stale handle: same id
  EXPECT_FALSE(m->taskTable().ActiveTask("j1"));
  EXPECT_TRUE(m->taskTable().startTask("backup", "j1", "Docs", "j1"));
}

// The restore carries the same job id as the running backup. finishTask may clear the entry for j1
// only if it names the finished task; otherwise a second backup of j1 could start beside the
// first.
TEST_F(ManagerTest, FinishKeepsAnEntryNamingAnotherTask) {
  auto m = Make();
  auto a = m->taskTable().startTask("backup", "j1", "Docs", "j1");
  ASSERT_TRUE(a);
  NewTask other = m->taskTable().newTask("restore", "j1", "Docs");  // restores do not hold the job
  m->taskTable().finishTask(other.task, "ok", "Restored.");
  ASSERT_TRUE(m->taskTable().ActiveTask("j1"));
  EXPECT_EQ(m->taskTable().ActiveTask("j1")->ID, a->task->ID);
}

TEST_F(ManagerTest, TaskListOrderCopiesAndExpiry) {
  auto m = Make();
  auto at = [&](int h, int min) { clock_->Set(Time::FromLocalCivil(2024, 6, 3, h, min, 0)); };
  at(10, 0);
  NewTask t1 = m->taskTable().newTask("backup", "j1", "A");
  at(10, 5);
  NewTask t2 = m->taskTable().newTask("verify", "j2", "B");
  // The third task gets the earliest time, so order of creation and order of start differ, and the
  // list has to sort by start, newest first.
  at(9, 55);
  NewTask t3 = m->taskTable().newTask("restore", "", "C (opened backup)");
  m->taskTable().logTo(t1.task, "info", "hello");
  m->taskTable().setProgress(t1.task, repo::Progress{"Backing up", 10, 3, 100, 30, 5, "C:\\x"});

  auto list = m->taskTable().Tasks();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].ID, t2.task->ID);
  EXPECT_EQ(list[1].ID, t1.task->ID);
  EXPECT_EQ(list[2].ID, t3.task->ID);
  EXPECT_TRUE(list[1].Log.empty());
  EXPECT_EQ(list[1].Progress.FilesDone, 3);
  auto one = m->taskTable().Task(t1.task->ID);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->Log.size(), 1u);
  EXPECT_FALSE(m->taskTable().Task("000000000000"));

  // The console's view: log left out when empty, result when absent.
  Json j = one->ToJSON();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "job_id", "job_name", "started", "finished",
                                            "running", "status", "message", "progress", "log"}));
  EXPECT_FALSE(j.contains("result"));
  EXPECT_TRUE(j.contains("log"));
  EXPECT_EQ(j["status"], "running");
  EXPECT_FALSE(list[0].ToJSON().contains("log"));

  // Cancel: unknown or finished false; running true, as often as asked.
  EXPECT_FALSE(m->taskTable().Cancel("nosuchtask00"));
  EXPECT_TRUE(m->taskTable().Cancel(t1.task->ID));
  EXPECT_TRUE(m->taskTable().Cancel(t1.task->ID));
  EXPECT_TRUE(t1.ctx.Done());
  // The clock still stands at 09:55, which becomes the finish time of t1.
  m->taskTable().finishTask(t1.task, "cancelled", "Stopped.", Json{{"x", 1}});
  EXPECT_FALSE(m->taskTable().Cancel(t1.task->ID));
  EXPECT_EQ(m->taskTable().Task(t1.task->ID)->ToJSON()["result"], (Json{{"x", 1}}));

  // A task finished 24 hours and 1 second ago stays until the next task;
  // one finished exactly 24 hours ago stays after it too.
  at(10, 0);
  m->taskTable().finishTask(t2.task, "ok", "Done.");  // t1 finished at 09:55, t2 at 10:00
  // t1 ended 24 hours and 1 second ago, t2 just 23:55:01 ago. Listing alone removes nothing; the
  // sweep happens in newTask.
  clock_->Set(Time::FromLocalCivil(2024, 6, 4, 9, 55, 1));
  EXPECT_EQ(m->taskTable().Tasks().size(), 3u);
  NewTask t4 = m->taskTable().newTask("verify", "j3", "D");
  std::vector<std::string> left;
  for (const auto& t : m->taskTable().Tasks()) left.push_back(t.ID);
  EXPECT_EQ(left, (std::vector<std::string>{t4.task->ID, t2.task->ID, t3.task->ID}));
  // t2 started at 10:05 but finished at 10:00, so it is past 24 hours now: the age counts from the
  // end, not from the start.
  clock_->Set(Time::FromLocalCivil(2024, 6, 4, 10, 0, 1));
  m->taskTable().newTask("verify", "j4", "E");
  EXPECT_FALSE(m->taskTable().Task(t2.task->ID));
  EXPECT_TRUE(m->taskTable().Task(t3.task->ID));  // running tasks never expire
}

TEST_F(ManagerTest, StopAllCancelsAndWaits) {
  auto m = Make();
  // No running task: at once.
  auto t0 = std::chrono::steady_clock::now();
  m->Stop(20s);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);

  // Tasks that stop when told: StopAll returns once both have finished.
  std::vector<std::thread> routines;
  std::vector<TaskRef> tasks;
  for (int i = 0; i < 2; ++i) {
    NewTask nt = m->taskTable().newTask("backup", "j" + std::to_string(i), "J");
    tasks.push_back(nt.task);
    routines.emplace_back([m, nt] {
      nt.ctx.Wait();
      // The delay makes the difference between cancelling and finishing visible: a Stop that did
      // not wait would return with the tasks still running.
      std::this_thread::sleep_for(50ms);
      m->taskTable().finishTask(nt.task, "cancelled", "Backup was stopped.");
    });
  }
  m->Stop(20s);
  for (const auto& t : tasks) EXPECT_FALSE(m->taskTable().Task(t->ID)->Running);
  for (auto& r : routines) r.join();

  // A task that never stops: StopAll gives up at its limit.
  NewTask stuck = m->taskTable().newTask("backup", "j9", "Stuck");
  t0 = std::chrono::steady_clock::now();
  m->Stop(300ms);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  EXPECT_TRUE(stuck.ctx.Done());
  EXPECT_TRUE(m->taskTable().Task(stuck.task->ID)->Running);
}

TEST_F(ManagerTest, HeavySlotWaitsWithItsTextAndCanBeCancelled) {
  auto m = Make();
  NewTask image = m->taskTable().newTask("backup", "img", "System image");
  // A free slot is granted at once and writes no line to the log.
  auto rel = m->acquireHeavy(image.ctx, "System image", m->taskTable().logStep(image.task));
  ASSERT_TRUE(rel);
  EXPECT_TRUE(m->taskTable().taskLog(image.task).empty());

  // The recovery build waits behind the capture and says so.
  NewTask build = m->taskTable().newTask("recovery", "recovery", "Recovery USB");
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto r = m->acquireHeavy(build.ctx, "Recovery USB", m->taskTable().logStep(build.task));
    ASSERT_TRUE(r);
    got = true;
    (*r)();
  });
  while (m->taskTable().taskLog(build.task).empty()) std::this_thread::sleep_for(1ms);
  // The loop above has seen the line, so element 0 exists. The text names the task that holds the
  // slot.
  EXPECT_EQ(m->taskTable().taskLog(build.task)[0].Msg,
            "Waiting \xE2\x80\x93 another disk task is running (System image). "
            "This starts by itself when it is finished.");
  EXPECT_EQ(m->taskTable().taskLog(build.task)[0].Level, "info");
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(got);
  (*rel)();
  (*rel)();  // a second call frees nothing more
  waiter.join();
  EXPECT_TRUE(got);

  // A waiter cancelled while it waits gets its context's error.
  auto again = m->acquireHeavy(image.ctx, "System image", nullptr);
  ASSERT_TRUE(again);
  // If the double release had freed a second place, this build would get in at once instead of
  // waiting.
  NewTask build2 = m->taskTable().newTask("recovery", "recovery", "Recovery USB");
  // Cancels after the wait line has appeared, so that the cancel meets acquireHeavy once it has
  // found the slot taken, and not before.
  std::thread canceller([&] {
    while (m->taskTable().taskLog(build2.task).empty()) std::this_thread::sleep_for(1ms);
    m->taskTable().Cancel(build2.task->ID);
  });
  auto r = m->acquireHeavy(build2.ctx, "Recovery USB", m->taskTable().logStep(build2.task));
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
  // A deadline ends a wait too.
  auto r2 = m->acquireHeavy(Context().WithTimeout(30ms), "Other", nullptr);
  ASSERT_FALSE(r2);
  EXPECT_TRUE(Is(r2.error(), ErrDeadlineExceeded));
  (*again)();
  // The cancelled and the expired waiter took no place, so one release makes the slot free again.
  EXPECT_TRUE(m->acquireHeavy(Context(), "Other", nullptr));
}

TEST_F(ManagerTest, ParallelSlotsFollowMaxParallel) {
  struct Case {
    const char* config;
    int slots;
  };
  // Zero and an absent value both fall back to two slots.
  const Case cases[] = {
      {R"({"max_parallel":1})", 1}, {R"({"max_parallel":3})", 3}, {R"({"max_parallel":0})", 2}, {"{}", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    auto m = Make(c.config);
    EXPECT_EQ(m->parallelSlots(), c.slots);
    std::vector<ReleaseStep> held;
    for (int i = 0; i < c.slots; ++i) held.push_back(*m->acquireSlot(Context(), "job"));
    // Full: a waiter ends with its context.
    Context ctx;
    // With all slots held acquireSlot blocks, so another thread has to cancel the context.
    std::thread t([&] {
      std::this_thread::sleep_for(10ms);
      ctx.Cancel();
    });
    auto r = m->acquireSlot(ctx, "late");
    t.join();
    EXPECT_FALSE(r);
    held[0]();
    // One release admits one more. Nothing cancels this context, so a slot that was not freed
    // would hang the test rather than fail it.
    EXPECT_TRUE(m->acquireSlot(Context(), "now"));
  }
}

TEST_F(ManagerTest, EscapedFailureBecomesAFailedRun) {
  auto m = Make();
  // Held under the key j1, to see below that the guard also frees the job.
  auto st = m->taskTable().startTask("verify", "j1", "Docs", "j1");
  ASSERT_TRUE(st);
  TaskRef t = st->task;
  m->taskTable().logTo(t, "info", "Checking backup");
  // runGuarded catches what the body throws and ends the task in its place: error lines in the
  // log, final status, marker removed, job freed, history record and run log written.
  m->runGuarded(t, [] { throw std::runtime_error("index out of range [3] with length 3"); });

  auto done = m->taskTable().Task(t->ID);
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->Running);
  EXPECT_EQ(done->Status, "error");
  EXPECT_EQ(done->Message, "Internal error: index out of range [3] with length 3");
  EXPECT_FALSE(done->Result);
  ASSERT_GE(done->Log.size(), 3u);  // the line before, the message, the stack
  EXPECT_EQ(done->Log[1].Msg, done->Message);
  for (size_t i = 1; i < done->Log.size(); ++i) {
    EXPECT_EQ(done->Log[i].Level, "error");
    EXPECT_FALSE(TrimSpace(done->Log[i].Msg).empty());
  }
  EXPECT_FALSE(m->taskTable().ActiveTask("j1"));
  EXPECT_FALSE(Has("running/" + t->ID + ".jsonl"));

  auto hist = ReadHistory("", 0);
  ASSERT_EQ(hist.size(), 1u);
  EXPECT_EQ(hist[0].ID, t->ID);
  EXPECT_EQ(hist[0].Kind, "verify");
  EXPECT_EQ(hist[0].Trigger, "manual");
  EXPECT_EQ(hist[0].Status, "error");
  EXPECT_EQ(hist[0].Message, done->Message);
  EXPECT_EQ(hist[0].DestFree, -1);
  EXPECT_EQ(ReadRunLog(t->ID).size(), done->Log.size());

  // A failure after the task finished adds no second record; a body that
  // ends normally changes nothing.
  m->runGuarded(t, [] { throw 42; });
  EXPECT_EQ(ReadHistory("", 0).size(), 1u);
  EXPECT_EQ(m->taskTable().Task(t->ID)->Message, done->Message);
  NewTask ok = m->taskTable().newTask("restore", "j1", "Docs");
  m->runGuarded(ok.task, [&] { m->taskTable().finishTask(ok.task, "ok", "Restored."); });
  EXPECT_EQ(m->taskTable().Task(ok.task->ID)->Status, "ok");
  // finishTask alone writes no history record, so the count stays at one.
  EXPECT_EQ(ReadHistory("", 0).size(), 1u);
}

// Not derived from std::exception, so there is no text and the type name has to serve.
struct DiskFull {};

// What "Internal error: " shows of an escaped failure: the exception's text,
// else its type by its C++ name.
TEST(FailureValue, TextElseTypeName) {
  auto caught = [](auto thrower) {
    try {
      thrower();
    } catch (...) {
      // current_exception works for any thrown type, but has to be called inside the handler;
      // after it the result would be null.
      return failureValue(std::current_exception());
    }
    return std::string("not thrown");
  };
  EXPECT_EQ(caught([] { throw std::runtime_error("index out of range"); }), "index out of range");
  EXPECT_EQ(caught([] { throw 42; }), "exception of type int");
  EXPECT_EQ(caught([] { throw DiskFull{}; }), "exception of type vw::engine::(anonymous namespace)::DiskFull");
  EXPECT_EQ(failureValue(nullptr), "unknown failure");
}

TEST_F(ManagerTest, StateFilesRoundTripAndReplaceWhole) {
  // Written in the manager's own form, including a job that no longer
  // exists: read and written again unchanged.
  RunRecord last;
  last.ID = "0123456789ab";
  last.JobID = "gone";
  last.Kind = "backup";
  last.Trigger = "schedule";
  last.Started = Time::FromUnix(1717400000, 123000000, 7200);
  last.Status = "ok";
  StateTable states;
  states["gone"].LastRun = std::make_shared<const RunRecord>(last);
  states["gone"].LastGood = last.Started;
  states["gone"].Attempts = 2;
  // a-job gets a slot time and nothing else, so its entry has no last_run. Added after "gone", it
  // also shows that entries come out in name order.
  states["a-job"].SlotFor = Time::FromUnix(1717400000, 0, 7200);
  const std::string statesText = EncodeStates(states);
  // The larger size is 2^53 + 1, which a double would round; sizes have to pass through as 64-bit
  // integers.
  const std::string sizesText = R"({"a-job":123,"gone":9007199254740993})";
  Write("states.json", statesText);
  Write("sizes.json", sizesText);
  EXPECT_LT(statesText.find("\"a-job\""), statesText.find("\"gone\""));
  EXPECT_NE(statesText.find("\n  \"a-job\": {\n    \"last_good\""), std::string::npos);  // no last_run

  auto m = Make();
  EXPECT_EQ(m->jobStates().State("gone").Attempts, 2);
  ASSERT_TRUE(m->jobStates().State("gone").LastRun);
  EXPECT_EQ(m->jobStates().State("gone").LastRun->ID, "0123456789ab");
  EXPECT_EQ(m->jobStates().Size("gone"), 9007199254740993);
  EXPECT_FALSE(m->jobStates().Size("other"));
  EXPECT_TRUE(m->jobStates().State("other").SlotFor.IsZero());
  // An update that changes nothing must leave the same bytes in the file, the entry of the
  // vanished job included.
  m->jobStates().Update("gone", [](JobState&) {});
  EXPECT_EQ(Read("states.json"), statesText);
  EXPECT_EQ(Read("sizes.json"), sizesText);
  EXPECT_EQ(Mode("states.json"), 0600u);

  // A save that cannot replace the file leaves the old one whole.
  platform::FaultFS ffs;
  // Just the replacing of states.json fails; sizes.json is saved separately and has to go through.
  ffs.Fail("rename", "states.json", platform::kErrAccessDenied);
  platform::SetFileSystemForTest(&ffs);
  m->jobStates().SetSize("new", 5);
  m->jobStates().Update("a-job", [](JobState& st) { st.Attempts = 7; });
  platform::SetFileSystemForTest(nullptr);
  EXPECT_EQ(Read("states.json"), statesText);
  EXPECT_EQ(Read("sizes.json"), R"({"a-job":123,"gone":9007199254740993,"new":5})");
  // The failed save has to remove its temporary file.
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    EXPECT_FALSE(HasSuffix(e.path().string(), ".tmp")) << e.path();
  }
  EXPECT_EQ(m->jobStates().State("a-job").Attempts, 7);  // memory stays right

  // Damaged files: empty tables, no complaint.
  Write("states.json", "{\"x\": {\"attempts\": \"many\", \"last_good\": \"2024-01-01T00:00:00Z\"}, \"y\": 3");
  Write("sizes.json", "[1,2]");
  auto m2 = Make();
  EXPECT_TRUE(m2->jobStates().Sizes().empty());
  EXPECT_TRUE(m2->jobStates().State("x").LastGood.IsZero());
  // The same content with its brace: now the member of the wrong type falls back to 0 alone,
  // last_good is kept, and the number under y does no harm.
  Write("states.json", R"({"x": {"attempts": "many", "last_good": "2024-01-01T00:00:00Z"}, "y": 3})");
  auto m3 = Make();
  EXPECT_EQ(m3->jobStates().State("x").Attempts, 0);
  EXPECT_FALSE(m3->jobStates().State("x").LastGood.IsZero());
}

}  // namespace
}  // namespace vw::engine

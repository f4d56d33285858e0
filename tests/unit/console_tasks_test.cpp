// Task, run, history and tool routes over real HTTP.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "console_fixture.h"
#include "engine/history.h"
#include "base/winpath.h"
#include "platform/faultfs.h"
#include "platform/machine.h"

namespace vw::console {
namespace {

using testing::Reply;

// Drives the task, run log, history, job, detection and folder routes over HTTP. Most tests
// prepare the state behind a route through the engine itself: history with appendHistory, tasks in
// the manager's task table, jobs in the store. A task entered in the table by hand does no work
// and runs until finishTask, so the test decides when it ends. Only RunStartsABackupTask runs a
// real backup, and it has to wait for that to end before it reads the history.
class ConsoleTasks : public testing::ConsoleFixture {
 protected:
  void SetUp() override {
    ConsoleFixture::SetUp();
    openConsole();
  }

  // Builds the record of a finished run. A higher minute means a later start: minute 3 begins 120
  // seconds after minute 1, and each run lasts 5 seconds.
  engine::RunRecord run(const std::string& id, const std::string& job, int minute) {
    engine::RunRecord r;
    r.ID = id;
    r.JobID = job;
    r.JobName = "Job " + job;
    r.Kind = "backup";
    r.Trigger = "manual";
    r.Started = Time::FromUnix(1'700'000'000 + minute * 60);
    r.Finished = r.Started.Add(std::chrono::seconds(5));
    r.Status = "ok";
    return r;
  }

  void addJob(const std::string& id, bool managed) {
    // A failed ASSERT in a helper leaves only the helper, so the calling test goes on without the
    // job.
    ASSERT_TRUE(store_->Update([&](engine::Settings& s) {
      engine::Job j;
      j.ID = id;
      j.Name = "Job " + id;
      j.Enabled = true;
      j.Managed = managed;
      s.Jobs.push_back(j);
      return Ok();
    }));
  }
};

TEST_F(ConsoleTasks, HistoryIsNewestFirstAndFiltersByJob) {
  // Appended from oldest to newest, so a reply that merely kept the order of writing would fail.
  engine::appendHistory(run("aaaaaaaaaaa1", "j1", 1), {});
  engine::appendHistory(run("aaaaaaaaaaa2", "j2", 2), {});
  engine::appendHistory(run("aaaaaaaaaaa3", "j1", 3), {});

  Json all = get("/api/history").json()["runs"];
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["id"], "aaaaaaaaaaa3");
  EXPECT_EQ(all[2]["id"], "aaaaaaaaaaa1");

  Json j1 = get("/api/history?job=j1").json()["runs"];
  ASSERT_EQ(j1.size(), 2u);
  EXPECT_EQ(j1[0]["id"], "aaaaaaaaaaa3");
  EXPECT_EQ(j1[1]["id"], "aaaaaaaaaaa1");
  EXPECT_EQ(get("/api/history?job=none").json()["runs"].size(), 0u);
}

TEST_F(ConsoleTasks, RunLogIsLiveWhileTheTaskIsHeldThenStored) {
  engine::appendHistory(run("bbbbbbbbbbb1", "j1", 1),
                        {{Time::FromUnix(1'700'000'000), "warn", "Skipped C:\\x: file in use"}});
  Json stored = get("/api/runlog?id=bbbbbbbbbbb1").json();
  ASSERT_EQ(stored["log"].size(), 1u);
  EXPECT_EQ(stored["log"][0]["msg"], "Skipped C:\\x: file in use");
  EXPECT_EQ(stored["log"][0]["level"], "warn");

  EXPECT_EQ(get("/api/runlog?id=cccccccccccc").json()["log"].size(), 0u);
  // An id that is really a path upwards must give the same empty log as an unknown id, and not the
  // content of some file.
  EXPECT_EQ(get("/api/runlog?id=../../config").json()["log"].size(), 0u);

  // Nothing is appended to the history for this task, so its log line can only come from the task
  // table.
  auto nt = manager_->taskTable().newTask(engine::kKindBackup, "j1", "Job j1");
  manager_->taskTable().logTo(nt.task, "info", "Backing up C:\\Data");
  Json live = get("/api/runlog?id=" + nt.task->ID).json();
  ASSERT_EQ(live["log"].size(), 1u);
  EXPECT_EQ(live["log"][0]["msg"], "Backing up C:\\Data");
  // Ends the task by hand, since no routine is behind it that would do so.
  manager_->taskTable().finishTask(nt.task, "ok", "done");
}

TEST_F(ConsoleTasks, TaskAndCancel) {
  Reply missing = get("/api/task?id=dddddddddddd");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.error(), "Task not found");

  auto nt = manager_->taskTable().newTask(engine::kKindVerify, "j1", "Job j1");
  manager_->taskTable().logTo(nt.task, "info", "Checking");
  Json t = get("/api/task?id=" + nt.task->ID).json();
  EXPECT_EQ(t["id"], nt.task->ID);
  EXPECT_EQ(t["kind"], "verify");
  EXPECT_EQ(t["running"], true);
  EXPECT_EQ(t["log"].size(), 1u);

  EXPECT_EQ(post("/api/task/cancel", {{"ID", nt.task->ID}}).status, 204);
  // This is the real proof of the cancel. The 204 says nothing, as unknown ids and unreadable
  // bodies get it too. It also shows that the member is found when spelled ID.
  EXPECT_TRUE(nt.ctx.Done());
  manager_->taskTable().finishTask(nt.task, "cancelled", "Stopped");
  // A finished or unknown task: still 204.
  EXPECT_EQ(post("/api/task/cancel", {{"id", nt.task->ID}}).status, 204);
  EXPECT_EQ(post("/api/task/cancel", {{"id", "nothing"}}).status, 204);
  EXPECT_EQ(call("POST", "/api/task/cancel", "not json").status, 204);
}

TEST_F(ConsoleTasks, RunStartsABackupTask) {
  std::filesystem::create_directories(path("src"));
  writeFile(path("src/a.txt"), "hello");
  std::filesystem::create_directories(path("dest"));
  Json job = {{"name", "Docs"},
              {"sources", Json::array({path("src")})},
              {"dest", path("dest")},
              {"schedule", {{"mode", "manual"}}}};
  Reply saved = post("/api/job/save", job);
  ASSERT_EQ(saved.status, 200) << saved.body;
  std::string id = saved.json()["id"];

  Reply unknown = post("/api/job/run", {{"id", "nothing"}});
  EXPECT_EQ(unknown.status, 409);
  EXPECT_EQ(unknown.error(), "backup job not found");

  // While the job has an active task of any kind, a run is refused.
  auto busy = manager_->taskTable().startTask(engine::kKindVerify, id, "Docs", id);
  ASSERT_TRUE(busy);
  Reply refused = post("/api/job/run", {{"id", id}});
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.error(), "this backup is already running");
  // Frees the job again; otherwise the next request would be refused as well.
  manager_->taskTable().finishTask(busy->task, "ok", "done");

  Reply started = post("/api/job/run", {{"id", id}});
  ASSERT_EQ(started.status, 200) << started.body;
  std::string task = started.json()["task"];
  Json t;
  // Polls for at most 1000 times 20 ms, about 20 seconds plus the requests. If the time runs out,
  // the check of running below fails and the test does not hang.
  for (int i = 0; i < 1000; i++) {
    t = get("/api/task?id=" + task).json();
    if (t["running"] == false) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The history is read next, so the manager's routines must have ended, and not just the task's
  // running flag have dropped.
  manager_->waitRoutines();
  EXPECT_EQ(t["running"], false);
  EXPECT_EQ(t["status"], "ok") << t.dump();
  Json runs = get("/api/history?job=" + id).json()["runs"];
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["trigger"], "manual");
}

TEST_F(ConsoleTasks, ToggleLeavesManagedJobsAlone) {
  addJob("own", false);
  // addJob creates the job enabled, so a pause that got through in spite of the 403 would show in
  // the store.
  addJob("central", true);
  EXPECT_EQ(post("/api/job/toggle", {{"id", "own"}, {"enabled", false}}).status, 204);
  EXPECT_FALSE(store_->Get().FindJob("own")->Enabled);

  Reply managed = post("/api/job/toggle", {{"id", "central"}, {"enabled", false}});
  EXPECT_EQ(managed.status, 403);
  EXPECT_EQ(managed.error(),
            "This backup is managed by the Vaultwick Central Console. Pause it there.");
  EXPECT_TRUE(store_->Get().FindJob("central")->Enabled);

  std::string before = DumpJSON(store_->Get().ToJSON());
  // An unknown job is answered like a success but must change nothing. The whole settings are
  // compared, so a job created by the request would show too.
  EXPECT_EQ(post("/api/job/toggle", {{"id", "nothing"}, {"enabled", true}}).status, 204);
  EXPECT_EQ(DumpJSON(store_->Get().ToJSON()), before);
}

TEST_F(ConsoleTasks, DetectSuggestsExistingUserFolders) {
  // A computer whose system drive is the fixture's E:, with one profile.
  auto m = *platform::CurrentMachine();
  // Changes a copy, which then replaces the current machine as a whole. The folders under e-drive
  // below are what E: shows.
  m.env["SystemDrive"] = "E:";
  platform::SetMachine(std::make_shared<const platform::Machine>(m));
  std::filesystem::create_directories(path("e-drive/Users/ann/AppData"));
  std::filesystem::create_directories(path("e-drive/Users/ann/Documents"));
  std::filesystem::create_directories(path("e-drive/Users/Public/Documents"));

  Json items = get("/api/detect").json()["items"];
  std::vector<std::string> paths;
  for (const auto& i : items) paths.push_back(i["path"]);
  // Only Documents of ann is offered: AppData is left out although it exists, and so is the Public
  // profile.
  EXPECT_EQ(paths, (std::vector<std::string>{"E:\\Users\\ann\\Documents"}));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["kind"], "user");
}

TEST_F(ConsoleTasks, MakeFolder) {
  std::string base = path("pick");
  std::filesystem::create_directories(base);
  // The blanks around the name are dropped, while the one inside it stays.
  Reply made = post("/api/fs/mkdir", {{"path", base}, {"name", "  New folder  "}});
  ASSERT_EQ(made.status, 200);
  EXPECT_EQ(made.json()["path"], winpath::Join(base, "New folder"));
  EXPECT_TRUE(std::filesystem::is_directory(base + "/New folder"));
  // An existing folder is success.
  EXPECT_EQ(post("/api/fs/mkdir", {{"path", base}, {"name", "New folder"}}).status, 200);

  // Each name is either empty once trimmed or holds a character that Windows does not allow in a
  // file name. With a/b and a\b the name would also reach into another folder.
  for (const std::string bad : {"", "   ", "a/b", "a\\b", "c:", "x*", "what?", "\"q\"", "<a>",
                                "p|q"}) {
    SCOPED_TRACE(bad);
    Reply r = post("/api/fs/mkdir", {{"path", base}, {"name", bad}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.error(), "Please enter a valid folder name.");
  }
  // Only in a folder named in full: a relative one would be the service's
  // working folder.
  for (const std::string where : {"", "rel", "C:rel"}) {
    // C:rel names a drive but is still relative, because Windows resolves it against the current
    // folder of that drive.
    SCOPED_TRACE(where);
    Reply r = post("/api/fs/mkdir", {{"path", where}, {"name", "Planted"}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.error(), "Please choose the folder to create it in.");
  }
  // Looks in the working folder, where the request with an empty path would have put it.
  EXPECT_FALSE(std::filesystem::exists("Planted"));

  platform::FaultFS faults;
  // Makes creating this one folder fail with access denied, so the test does not depend on the
  // rights of the account it runs under.
  faults.Fail("mkdir", "Denied", platform::kErrAccessDenied);
  platform::SetFileSystemForTest(&faults);
  Reply denied = post("/api/fs/mkdir", {{"path", base}, {"name", "Denied"}});
  // Taken out right after the request, before the checks: faults is a local object and must not
  // stay registered once the test returns.
  platform::SetFileSystemForTest(nullptr);
  EXPECT_EQ(denied.status, 400);
  EXPECT_EQ(denied.error(), "Cannot create the folder: access denied");
}

}  // namespace
}  // namespace vw::console

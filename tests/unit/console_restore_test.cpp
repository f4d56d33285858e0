// Restore routes and the check route over real HTTP, on backups made by real
// backup runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/winpath.h"
#include "console_fixture.h"
#include "repo/errors.h"
#include "repo/repo.h"

namespace vw::console {
namespace {

using testing::Reply;

// Takes real backups through the console's HTTP routes and then lists, browses, searches, restores
// and checks them the same way. A typical case saves a job, runs it, moves the clock on, changes a
// source file and runs it again, which leaves two points to tell apart. Backup, restore and check
// requests answer with a task id, and the tests poll that task until it stops running. Later
// requests use values taken from earlier answers, such as point names, path labels and the handle
// of an opened folder.
class ConsoleRestore : public testing::ConsoleFixture {
 protected:
  void SetUp() override {
    ConsoleFixture::SetUp();
    openConsole();
    writeFile(path("src/a.txt"), "version one");
    writeFile(path("src/sub/b.txt"), "bee");
    std::filesystem::create_directories(path("dest"));
  }
  void TearDown() override {
    // The manager's background work is waited for first, so that it does not run on while the
    // fixture is being taken down.
    manager_->waitRoutines();
    manager_->waitTaskRoutines();
    ConsoleFixture::TearDown();
  }

  // The manual schedule leaves the runs to the test. A failed save is reported here and gives an
  // empty id, because a helper that returns a value cannot use ASSERT.
  std::string saveJob(const std::string& name, const std::string& type, bool encrypt = false) {
    Json job = {{"name", name},
                {"type", type},
                {"sources", Json::array({path("src")})},
                {"dest", path("dest")},
                {"schedule", {{"mode", "manual"}}},
                {"encrypt", encrypt}};
    if (encrypt) job["password"] = "job-secret";
    Reply r = post("/api/job/save", job);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? r.json()["id"].get<std::string>() : "";
  }
  // Waits for a task and answers its last state.
  Json waitTask(const std::string& id) {
    Json t;
    // 1500 rounds of 20 ms are about 30 seconds. After that the last state is returned as it is,
    // so a stuck task fails the caller's status check instead of hanging the test.
    for (int i = 0; i < 1500; i++) {
      t = get("/api/task?id=" + id).json();
      if (t["running"] == false) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return t;
  }
  // A failed ASSERT in here leaves only this helper, and the calling test goes on to its own
  // checks.
  void backup(const std::string& jobID) {
    Reply r = post("/api/job/run", {{"id", jobID}});
    ASSERT_EQ(r.status, 200) << r.body;
    Json t = waitTask(r.json()["task"]);
    ASSERT_EQ(t["status"], "ok") << t.dump();
    // Waits for the manager's routines as well as for the task's reported end, before the test
    // changes the sources or the clock.
    manager_->waitRoutines();
  }
  Json src(const std::string& job) { return Json{{"job", job}}; }
};

TEST_F(ConsoleRestore, PointsBrowseSearchVersionsAndRestore) {
  std::string id = saveJob("Docs", "versioned");
  backup(id);
  // An hour between the runs gives the points different start times, which the strict comparison
  // below relies on.
  clock_.Advance(std::chrono::hours(1));
  // The new text is 12 bytes long and the old one 11, so the file differs in size as well as in
  // content.
  writeFile(path("src/a.txt"), "version two!");
  backup(id);

  Json pts = post("/api/restore/points", {{"src", src(id)}}).json();
  EXPECT_EQ(pts["kind"], "versioned");
  ASSERT_EQ(pts["points"].size(), 2u);
  std::string newest = pts["points"][0]["name"];
  std::string oldest = pts["points"][1]["name"];
  EXPECT_GT(pts["points"][0]["started"].get<std::string>(), pts["points"][1]["started"].get<std::string>());

  // An empty dir lists the top level, which has one entry for the job's single source. Its path is
  // the prefix that the later requests need.
  Json top = post("/api/restore/browse", {{"src", src(id)}, {"point", newest}, {"dir", ""}}).json();
  ASSERT_EQ(top["items"].size(), 1u);
  std::string label = top["items"][0]["path"];
  // "SRC" in capitals checks that member names of the request are matched without regard to case.
  Json inside =
      post("/api/restore/browse", {{"SRC", src(id)}, {"point", newest}, {"dir", label}}).json();
  EXPECT_EQ(inside["orig"], winpath::Clean(path("src")));
  ASSERT_EQ(inside["items"].size(), 2u);
  // Folders come before files; by name alone "a.txt" would be first.
  EXPECT_EQ(inside["items"][0]["name"], "sub");
  EXPECT_EQ(inside["items"][1]["name"], "a.txt");

  // The search must ignore case and look into subfolders to find sub/b.txt.
  Json found = post("/api/restore/search", {{"src", src(id)}, {"point", newest}, {"q", "B.TXT"}}).json();
  ASSERT_EQ(found["items"].size(), 1u);
  EXPECT_EQ(found["items"][0]["path"], label + "/sub/b.txt");

  Json versions =
      post("/api/restore/versions", {{"src", src(id)}, {"path", label + "/a.txt"}}).json();
  ASSERT_EQ(versions["versions"].size(), 2u);
  EXPECT_EQ(versions["versions"][0]["point"], newest);
  EXPECT_EQ(versions["versions"][1]["point"], oldest);

  std::string target = path("restored");
  // The older point is restored while the source already holds the second text, so "version one"
  // can only come from the backup. The spaces around the target must be trimmed, or the folder
  // searched below would not exist.
  Reply start = post("/api/restore/start", {{"src", src(id)},
                                            {"point", oldest},
                                            {"paths", Json::array({label + "/a.txt"})},
                                            {"target", "  " + target + "  "},
                                            {"conflict", "overwrite"}});
  ASSERT_EQ(start.status, 200) << start.body;
  Json t = waitTask(start.json()["task"]);
  EXPECT_EQ(t["status"], "ok") << t.dump();
  // Without this flag the test would pass even if the loop met no a.txt at all.
  bool restored = false;
  for (const auto& e : std::filesystem::recursive_directory_iterator(target)) {
    if (e.path().filename() == "a.txt") {
      std::ifstream in(e.path());
      std::string content((std::istreambuf_iterator<char>(in)), {});
      EXPECT_EQ(content, "version one");
      restored = true;
    }
  }
  EXPECT_TRUE(restored);
}

TEST_F(ConsoleRestore, RefusalsCarryTheOrchestrationsText) {
  for (const char* route : {"/api/restore/points", "/api/restore/browse", "/api/restore/search",
                            "/api/restore/versions", "/api/restore/start"}) {
    SCOPED_TRACE(route);
    Reply r = post(route, Json::object());
    EXPECT_EQ(r.status, 400);
    EXPECT_FALSE(r.error().empty());
    EXPECT_EQ(call("POST", route, "not json").status, 400);
  }
  // The job is saved but never run, so its folder holds nothing to list yet.
  std::string id = saveJob("Docs", "versioned");
  Reply none = post("/api/restore/points", {{"src", src(id)}});
  EXPECT_EQ(none.status, 400);
  EXPECT_NE(none.error().find("no backup has been made yet"), std::string::npos) << none.error();
}

TEST_F(ConsoleRestore, MirrorPointsAreNewestFirst) {
  std::string id = saveJob("Copy", "mirror");
  backup(id);
  clock_.Advance(std::chrono::hours(1));
  writeFile(path("src/a.txt"), "changed");
  backup(id);
  Json pts = post("/api/restore/points", {{"src", src(id)}}).json();
  EXPECT_EQ(pts["kind"], "mirror");
  // At least two points are required, not exactly two. The loop compares neighbours and lets equal
  // start times pass.
  ASSERT_GE(pts["points"].size(), 2u);
  for (size_t i = 1; i < pts["points"].size(); i++) {
    EXPECT_GE(pts["points"][i - 1]["started"].get<std::string>(),
              pts["points"][i]["started"].get<std::string>());
  }
}

TEST_F(ConsoleRestore, OpenBackupFolderByPath) {
  std::string id = saveJob("Secret", "versioned", true);
  backup(id);
  std::string dir = store_->Get().FindJob(id)->RepoDir();

  // A missing and a wrong password both answer 401, with different texts. A folder without a
  // backup answers 400, so the caller can tell when asking for a password would help.
  Reply need = post("/api/restore/open-ext", {{"path", dir}});
  EXPECT_EQ(need.status, 401);
  EXPECT_EQ(need.error(), repo::ErrNeedPassword.message());
  Reply wrong = post("/api/restore/open-ext", {{"path", dir}, {"password", "nope"}});
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.error(), repo::ErrWrongPassword.message());
  std::filesystem::create_directories(path("empty"));
  Reply nothing = post("/api/restore/open-ext", {{"path", path("empty")}});
  EXPECT_EQ(nothing.status, 400);

  Reply ok = post("/api/restore/open-ext", {{"path", dir}, {"password", "job-secret"}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  Json o = ok.json();
  EXPECT_EQ(o["name"], "Secret");
  EXPECT_EQ(o["computer"], "PC1");
  EXPECT_EQ(o["encrypted"], true);
  EXPECT_EQ(o["dir"], dir);
  // No job has the id "ignored", so the single point shows that the handle goes before the job.
  // The password is not sent again: the handle is enough once the folder is open.
  Json pts = post("/api/restore/points", {{"src", {{"ext", o["handle"]}, {"job", "ignored"}}}}).json();
  EXPECT_EQ(pts["points"].size(), 1u);
}

TEST_F(ConsoleRestore, CheckRoute) {
  std::string id = saveJob("Docs", "versioned");
  backup(id);
  Reply started = post("/api/job/verify", {{"id", id}, {"full", true}});
  ASSERT_EQ(started.status, 200) << started.body;
  Json t = waitTask(started.json()["task"]);
  EXPECT_EQ(t["kind"], "verify");
  EXPECT_EQ(t["status"], "ok") << t.dump();

  // Here the refusals answer 409, for an unknown job as well as for a mirror, which cannot be
  // checked.
  Reply unknown = post("/api/job/verify", {{"id", "nothing"}});
  EXPECT_EQ(unknown.status, 409);
  EXPECT_EQ(unknown.error(), "backup job not found");
  std::string mirror = saveJob("Copy", "mirror");
  Reply refused = post("/api/job/verify", {{"id", mirror}});
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.error(), "checking is available for versioned backups");
}

}  // namespace
}  // namespace vw::console

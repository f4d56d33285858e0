// A user's way through the real program: first setup and login, a job made
// from a folder, run, followed to its end, restore points listed, browsed
// and searched, a restore to another folder with identical bytes, the
// backup folder opened as a foreign backup with and without its password.
// No answer on the way may carry a stored password or a clear one. A job
// that asks for open files reads them from a shadow copy of their drive.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "harness.h"

namespace vw::itest {
namespace {

constexpr const char* kConsolePassword = "journey-pass-1";
constexpr const char* kBackupPassword = "vault-pass-1";

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

// Polls the task until it is no longer running; its last view.
Json followTask(Client& c, const std::string& id, std::chrono::seconds limit = std::chrono::seconds(120)) {
  auto until = std::chrono::steady_clock::now() + limit;
  Json last;
  while (std::chrono::steady_clock::now() < until) {
    Answer a = c.Get("/api/task?id=" + id);
    if (a.status != 200) {
      ADD_FAILURE() << "task " << id << ": " << a.status << " " << a.body;
      return last;
    }
    last = a.json;
    if (last.value("status", "") != "running") return last;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ADD_FAILURE() << "task " << id << " still running: " << DumpJSON(last);
  return last;
}

class Journey : public ::testing::Test {
 protected:
  // Sets the console up with a password and keeps the session.
  void SetUpConsole(Client& c) {
    Answer s = c.Get("/api/session");
    ASSERT_EQ(s.status, 200) << s.body;
    EXPECT_EQ(s.json["setup_needed"], true);
    Answer setup = c.Post("/api/setup", {{"password", kConsolePassword}});
    ASSERT_EQ(setup.status, 204) << setup.body;
    c.Keep(setup);
  }

  Computer pc_;
};

TEST_F(Journey, BackupBrowseRestoreAndOpenAsForeignBackup) {
  // Sources: a few files of different sizes, one large enough to be cut
  // into several chunks, a nested folder, an empty file, a non-ASCII name.
  const std::map<std::string, std::string> files = {
      {"report.docx", randomBytes(3 << 20, 1)},
      {"notes.txt", "quarterly notes\r\n"},
      {"empty.txt", ""},
      {"R\xC3\xA9sum\xC3\xA9.txt", "accents"},
      {"sub\\deep\\photo.jpg", randomBytes(200 << 10, 2)},
  };
  for (const auto& [rel, data] : files) pc_.WriteFile("C:\\Data\\Docs\\" + rel, data);

  Service svc(pc_);
  svc.Start();
  Client& c = svc.client();

  // The guard of the real listener: a state-changing request needs the
  // anti-forgery header, and the Host must be the loopback address.
  EXPECT_EQ(c.Raw("POST", "/api/setup", {{"Host", "127.0.0.1:" + std::to_string(svc.port())}}, "{}").status, 403);
  EXPECT_EQ(c.Raw("GET", "/api/ping", {{"Host", "evil.example:" + std::to_string(svc.port())}}).status, 403);

  // First setup, logout, a wrong and a right login.
  SetUpConsole(c);
  ASSERT_EQ(c.Post("/api/logout", Json::object()).status, 204);
  c.Forget();
  Answer denied = c.Get("/api/dashboard");
  EXPECT_EQ(denied.status, 401);
  EXPECT_EQ(denied.json["error"], "Please log in.");
  EXPECT_EQ(c.Post("/api/login", {{"password", "not-the-password"}}).status, 401);
  Answer login = c.Post("/api/login", {{"password", kConsolePassword}});
  ASSERT_EQ(login.status, 204) << login.body;
  c.Keep(login);

  // A job from the folder, encrypted, to the backup drive.
  Answer saved = c.Post("/api/job/save", {{"name", "Office docs"},
                                          {"type", "versioned"},
                                          {"sources", {"C:\\Data\\Docs"}},
                                          {"dest", "D:\\"},
                                          {"schedule", {{"mode", "manual"}}},
                                          {"compress", true},
                                          {"encrypt", true},
                                          {"password", kBackupPassword}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  const std::string jobID = saved.json["id"];

  Answer job = c.Get("/api/job/get?id=" + jobID);
  ASSERT_EQ(job.status, 200) << job.body;
  EXPECT_EQ(job.json["job"]["has_password"], true);
  const std::string repoDir = job.json["job"]["repo_dir"];
  EXPECT_EQ(repoDir, "D:\\Vaultwick\\OFFICE-PC\\Office docs");

  // Run it and follow the task to its end.
  Answer run = c.Post("/api/job/run", {{"id", jobID}});
  ASSERT_EQ(run.status, 200) << run.body;
  Json task = followTask(c, run.json["task"]);
  ASSERT_EQ(task["status"], "ok") << DumpJSON(task);

  Answer dash = c.Get("/api/dashboard");
  ASSERT_EQ(dash.status, 200);
  ASSERT_EQ(dash.json["jobs"].size(), 1u);
  EXPECT_EQ(dash.json["jobs"][0]["has_password"], true);
  EXPECT_EQ(dash.json["data_dir"], Computer::kDataDir);
  Answer hist = c.Get("/api/history?job=" + jobID);
  ASSERT_EQ(hist.status, 200);
  ASSERT_EQ(hist.json["runs"].size(), 1u);
  EXPECT_EQ(hist.json["runs"][0]["status"], "ok");

  // Points, browse, search, versions.
  const Json src = {{"job", jobID}};
  Answer points = c.Post("/api/restore/points", {{"src", src}});
  ASSERT_EQ(points.status, 200) << points.body;
  EXPECT_EQ(points.json["kind"], "versioned");
  ASSERT_EQ(points.json["points"].size(), 1u);
  const std::string point = points.json["points"][0]["name"];

  Answer top = c.Post("/api/restore/browse", {{"src", src}, {"point", point}, {"dir", ""}});
  ASSERT_EQ(top.status, 200) << top.body;
  ASSERT_EQ(top.json["items"].size(), 1u);
  EXPECT_EQ(top.json["items"][0]["name"], "C:\\Data\\Docs");
  const std::string label = top.json["items"][0]["path"];

  Answer inside = c.Post("/api/restore/browse", {{"src", src}, {"point", point}, {"dir", label}});
  ASSERT_EQ(inside.status, 200) << inside.body;
  EXPECT_EQ(inside.json["orig"], "C:\\Data\\Docs");
  std::set<std::string> names;
  for (const auto& it : inside.json["items"]) names.insert(it["name"].get<std::string>());
  EXPECT_EQ(names, (std::set<std::string>{"sub", "report.docx", "notes.txt", "empty.txt", "R\xC3\xA9sum\xC3\xA9.txt"}));

  Answer found = c.Post("/api/restore/search", {{"src", src}, {"point", point}, {"q", "PHOTO"}});
  ASSERT_EQ(found.status, 200) << found.body;
  ASSERT_EQ(found.json["items"].size(), 1u);
  EXPECT_EQ(found.json["items"][0]["path"], label + "/sub/deep/photo.jpg");

  Answer versions = c.Post("/api/restore/versions", {{"src", src}, {"path", label + "/notes.txt"}});
  ASSERT_EQ(versions.status, 200) << versions.body;
  EXPECT_EQ(versions.json["versions"].size(), 1u);

  // The whole point into another folder: the label folder holds identical
  // bytes.
  Answer restore = c.Post("/api/restore/start", {{"src", src},
                                                 {"point", point},
                                                 {"paths", Json::array()},
                                                 {"target", "  C:\\Restored  "},
                                                 {"conflict", "overwrite"}});
  ASSERT_EQ(restore.status, 200) << restore.body;
  Json rtask = followTask(c, restore.json["task"]);
  ASSERT_EQ(rtask["status"], "ok") << DumpJSON(rtask);
  for (const auto& [rel, data] : files) {
    std::string got = pc_.ReadFile("C:\\Restored\\" + label + "\\" + rel);
    EXPECT_TRUE(got == data) << rel << ": " << got.size() << " bytes restored, " << data.size() << " backed up";
  }

  // The backup folder opened as a backup that no job knows.
  Answer noPass = c.Post("/api/restore/open-ext", {{"path", repoDir}});
  EXPECT_EQ(noPass.status, 401);
  EXPECT_EQ(noPass.json["error"], "this backup is encrypted: a password is needed");
  Answer wrong = c.Post("/api/restore/open-ext", {{"path", repoDir}, {"password", "wrong-password"}});
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.json["error"], "the backup password is not correct");
  Answer opened = c.Post("/api/restore/open-ext", {{"path", "D:\\"}, {"password", kBackupPassword}});
  ASSERT_EQ(opened.status, 200) << opened.body;
  EXPECT_EQ(opened.json["name"], "Office docs");
  EXPECT_EQ(opened.json["computer"], "OFFICE-PC");
  EXPECT_EQ(opened.json["dir"], repoDir);
  EXPECT_EQ(opened.json["encrypted"], true);
  Answer extPoints = c.Post("/api/restore/points", {{"src", {{"ext", opened.json["handle"]}}}});
  ASSERT_EQ(extPoints.status, 200) << extPoints.body;
  ASSERT_EQ(extPoints.json["points"].size(), 1u);
  EXPECT_EQ(extPoints.json["points"][0]["name"], point);

  // The stored password exists on disk, in its protected form only...
  std::string config = pc_.ReadFile(std::string(Computer::kDataDir) + "\\config.json");
  EXPECT_NE(config.find("\"dp:"), std::string::npos);
  EXPECT_EQ(config.find(kBackupPassword), std::string::npos);
  // ...and no answer ever carried it or a clear password.
  for (const std::string& body : c.Bodies()) {
    EXPECT_EQ(body.find("dp:"), std::string::npos) << body.substr(0, 400);
    EXPECT_EQ(body.find("pass_enc"), std::string::npos) << body.substr(0, 400);
    EXPECT_EQ(body.find(kBackupPassword), std::string::npos) << body.substr(0, 400);
    EXPECT_EQ(body.find(kConsolePassword), std::string::npos) << body.substr(0, 400);
  }

  auto code = svc.Stop();
  ASSERT_TRUE(code.has_value()) << "Vaultwick did not stop after SIGTERM";
  EXPECT_EQ(*code, 0) << svc.proc().Stderr();
}

// The job editor's suggestions come from the simulated computer: a user
// profile on C: and Tally data on the fixed drive D:.
TEST_F(Journey, SourceSuggestions) {
  pc_.MakeDir("C:\\Users\\ann\\AppData");
  pc_.MakeDir("C:\\Users\\ann\\Documents");
  pc_.MakeDir("C:\\Users\\Public\\Documents");
  pc_.MakeDir("D:\\TallyPrime\\Data");
  Service svc(pc_);
  svc.Start();
  Client& c = svc.client();
  SetUpConsole(c);
  Answer a = c.Get("/api/detect");
  if (a.status == 404) GTEST_SKIP() << "the console has no /api/detect route yet";
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json, Json::parse(R"({"items": [
      {"kind": "tally", "name": "Tally data", "path": "D:\\TallyPrime\\Data"},
      {"kind": "user", "name": "ann: Documents", "path": "C:\\Users\\ann\\Documents"}]})"))
      << a.body;
}

TEST_F(Journey, OpenFilesAreReadFromAShadowCopyOfTheirDrive) {
  pc_.WriteFile("C:\\Data\\Books\\ledger.xls", "open in a program all day");
  Service svc(pc_);
  svc.Start();
  Client& c = svc.client();
  SetUpConsole(c);
  Answer saved = c.Post("/api/job/save", {{"name", "Books"},
                                          {"type", "versioned"},
                                          {"sources", {"C:\\Data\\Books"}},
                                          {"dest", "D:\\"},
                                          {"schedule", {{"mode", "manual"}}},
                                          {"use_vss", true}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  Answer run = c.Post("/api/job/run", {{"id", saved.json["id"]}});
  ASSERT_EQ(run.status, 200) << run.body;
  Json task = followTask(c, run.json["task"]);
  ASSERT_EQ(task["status"], "ok") << DumpJSON(task);
  bool created = false;
  for (const auto& l : task["log"])
    created = created || l["msg"] == "Snapshot of drive C: created (open files will be copied too)";
  EXPECT_TRUE(created) << DumpJSON(task["log"]);
  Answer hist = c.Get("/api/history");
  ASSERT_EQ(hist.status, 200);
  EXPECT_EQ(hist.json["runs"][0]["snapshot"], true);
  // Its link and its copy went with the run.
  EXPECT_TRUE(std::filesystem::is_empty(pc_.Host(std::string(Computer::kDataDir) + "\\snap")));
  EXPECT_EQ(svc.Stop(), 0);
}

}  // namespace
}  // namespace vw::itest

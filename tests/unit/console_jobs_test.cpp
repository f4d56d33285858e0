// Job views, the dashboard, job saving and deleting over real HTTP.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/text.h"
#include "base/winpath.h"
#include "console_fixture.h"
#include "engine/history.h"
#include "platform/faultfs.h"
#include "platform/fs.h"
#include "platform/winsys.h"
#include "repo/errors.h"
#include "repo/repo.h"

namespace vw::console {
namespace {

using testing::Reply;

// Saves, changes, deletes and reads back backup jobs through the console's HTTP routes, then
// checks the result where it lands: the settings store, the backup folder and the task table. A
// test builds a request with jobReq, sends it with save or post, and looks the job up with stored,
// which asks store_ directly and so does not rely on the routes being tested. No backup runs here:
// repositories, mirror folders and running tasks are put in place by hand, and a test moves clock_
// itself.
class ConsoleJobs : public testing::ConsoleFixture {
 protected:
  // Both folders exist before a test body runs, so a test that needs an unreachable destination
  // has to name another folder, as the dashboard test does with "missing".
  void SetUp() override {
    ConsoleFixture::SetUp();
    openConsole();
    std::filesystem::create_directories(path("src"));
    std::filesystem::create_directories(path("dest"));
  }

  // A save request for a daily versioned job of the folder "src" into
  // "dest".
  Json jobReq(const std::string& name) {
    // There is no "id" here, which makes a save create a new job. Tests add the id of a saved job
    // to change that one instead.
    return Json{{"name", name},
                {"type", "versioned"},
                {"sources", Json::array({path("src")})},
                {"dest", path("dest")},
                {"schedule", {{"mode", "daily"}, {"time", "21:00"}}}};
  }
  // Saves and returns the new id (failing the test on a refusal).
  std::string save(const Json& req) {
    // The ASSERT macros need a function returning void, so a refusal is recorded with EXPECT and
    // the empty id is returned, without looking for an "id" in an error answer.
    Reply r = post("/api/job/save", req);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? r.json()["id"].get<std::string>() : "";
  }
  // FindJob points into the settings held in s, so the job is copied out before s goes away. An
  // unknown id gives a default Job, whose fields then fail the caller's comparisons.
  engine::Job stored(const std::string& id) {
    auto s = store_->Get();
    const engine::Job* j = s.FindJob(id);
    return j ? *j : engine::Job{};
  }
  // The stored encryption password of a job in clear.
  std::string storedPassword(const std::string& id) {
    // A password that cannot be decoded becomes a visible marker, so the caller's comparison fails
    // with readable text instead of reading an empty result.
    auto pw = platform::unprotect(stored(id).PassEnc);
    return pw ? *pw : "<unreadable>";
  }
  // Sets the flag in the store itself, because a save request cannot: a "managed" member sent by
  // the console is ignored. The id must belong to a saved job.
  void markManaged(const std::string& id) {
    ASSERT_TRUE(store_->Update([&](engine::Settings& s) {
      s.FindJob(id)->Managed = true;
      return Ok();
    }));
  }
  // The failure has to be raised here. The empty object returned for a missing job would by itself
  // satisfy checks such as EXPECT_FALSE(view.contains("next_run")).
  Json viewOf(const Json& dashboard, const std::string& id) {
    for (const auto& v : dashboard["jobs"]) {
      if (v["id"] == id) return v;
    }
    ADD_FAILURE() << "no view of " << id;
    return Json::object();
  }
};

TEST_F(ConsoleJobs, NewJobGetsItsFolderAndIdentity) {
  // The spaces around the name are trimmed before it is stored and before it becomes part of the
  // folder, so " Docs " ends in "Docs".
  Json req = jobReq(" Docs ");
  req["enabled"] = false;
  req["managed"] = true;
  std::string id = save(req);
  ASSERT_EQ(id.size(), 12u);
  engine::Job j = stored(id);
  EXPECT_EQ(j.Name, "Docs");
  // RepoSub is kept with forward slashes and without the destination; RepoDir joins it to the
  // destination with backslashes.
  EXPECT_EQ(j.RepoSub, "Vaultwick/PC1/Docs");
  EXPECT_TRUE(j.Enabled);    // a console job starts enabled...
  EXPECT_FALSE(j.Managed);   // ...and is never managed
  EXPECT_TRUE(j.Created.Equal(clock_.Now()));
  EXPECT_EQ(j.RepoDir(), winpath::Join(path("dest"), "Vaultwick\\PC1\\Docs"));

  // The next job of that name on that destination goes beside it, and so
  // does one whose folder already holds a mirror or disk-image chains.
  EXPECT_EQ(stored(save(jobReq("docs"))).RepoSub, "Vaultwick/PC1/docs (2)");
  // No job owns these folders; what lies on disk is enough to rule a name out. "Mail" is taken by
  // Current and "Mail (2)" by chains, so the first free name is "Mail (3)".
  std::filesystem::create_directories(path("dest/Vaultwick/PC1/Mail/Current"));
  std::filesystem::create_directories(path("dest/Vaultwick/PC1/Mail (2)/chains"));
  EXPECT_EQ(stored(save(jobReq("Mail"))).RepoSub, "Vaultwick/PC1/Mail (3)");
}

TEST_F(ConsoleJobs, NewJobSkipsAnExistingRepository) {
  // The store holds no job at this point, so only the repository found on disk can push the new
  // job on to "Docs (2)".
  auto r = repo::Repo::Create(winpath::Join(path("dest"), "Vaultwick\\PC1\\Docs"), "", "PC1",
                              "Docs", "x");
  ASSERT_TRUE(r);
  EXPECT_EQ(stored(save(jobReq("Docs"))).RepoSub, "Vaultwick/PC1/Docs (2)");
}

// Choosing a free folder and storing the job must act as one step. If two saves both saw "Docs"
// free before either was stored, they would share it and the set below would hold fewer than four
// names.
TEST_F(ConsoleJobs, ParallelSavesOfOneNameGetTheirOwnFolders) {
  std::vector<std::thread> threads;
  // Sized up front so that each thread writes just its own element; no lock is needed, and the
  // strings are read after the joins.
  std::vector<std::string> ids(4);
  for (int i = 0; i < 4; i++) {
    threads.emplace_back([&, i] { ids[i] = save(jobReq("Docs")); });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> subs;
  // Compared in lower case because Windows treats folder names that differ only in case as the
  // same folder.
  for (const auto& id : ids) subs.insert(ToLowerAscii(stored(id).RepoSub));
  EXPECT_EQ(subs.size(), 4u);
}

TEST_F(ConsoleJobs, ExistingJobKeepsItsIdentity) {
  std::string id = save(jobReq("Docs"));
  engine::Job before = stored(id);
  // With the clock an hour on, a save that stamped Created afresh would show up in the comparison
  // below.
  clock_.Advance(std::chrono::hours(1));
  // Sets the enabled state through the route that owns it, so Enabled still being true at the end
  // shows that the save ignored its own "enabled": false.
  ASSERT_EQ(post("/api/job/toggle", {{"id", id}, {"enabled", true}}).status, 204);

  Json req = jobReq("Documents");
  req["id"] = id;
  req["enabled"] = false;  // pausing goes through the toggle route
  req["repo_sub"] = "elsewhere";
  req["created"] = "2001-01-01T00:00:00Z";
  req["state"] = {{"attempts", 3}};  // members of the view are ignored
  req["schedule_text"] = "x";
  EXPECT_EQ(save(req), id);
  engine::Job after = stored(id);
  EXPECT_EQ(after.Name, "Documents");
  EXPECT_EQ(after.RepoSub, before.RepoSub);
  EXPECT_TRUE(after.Created.Equal(before.Created));
  EXPECT_TRUE(after.Enabled);
  // Still one job: the id in the request made the save change the job in place, although its name
  // is new.
  EXPECT_EQ(store_->Get().Jobs.size(), 1u);
}

TEST_F(ConsoleJobs, SaveRefusals) {
  struct Case {
    const char* name;
    Json change;  // merged into the request
    std::string error;
  };
  // Each case spoils one thing in an otherwise valid request. "abcde" is five bytes, one below the
  // minimum. The last case sends an already protected form, which must be passed over, so the
  // answer is the same as for no password at all.
  const Case cases[] = {
      {"no name", {{"name", "  "}}, "Please enter a name for this backup."},
      {"short password", {{"encrypt", true}, {"password", "abcde"}},
       "The backup password must be at least 6 characters."},
      {"encrypted without password", {{"encrypt", true}},
       "Please enter a password for the encrypted backup."},
      {"a stored form is no password", {{"encrypt", true}, {"pass_enc", "b64:cGxhbnRlZA=="}},
       "Please enter a password for the encrypted backup."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json req = jobReq("Docs");
    // Replaces or adds top-level members on a fresh request, so no case inherits the changes of
    // the one before.
    req.update(c.change);
    Reply r = post("/api/job/save", req);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_TRUE(store_->Get().Jobs.empty());

  // Sent as raw text because the first body is not JSON at all. The others parse but have the
  // wrong shape: an array for the whole request, a number as the name, and a single string where a
  // list of sources belongs.
  for (const std::string body : {"{", "[1]", "{\"name\": 5}", "{\"sources\": \"C:\\\\\"}"}) {
    SCOPED_TRACE(body);
    Reply r = call("POST", "/api/job/save", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.error(), "Bad request");
  }

  // Three characters of two bytes each are six bytes: enough.
  Json ok = jobReq("Docs");
  ok["encrypt"] = true;
  ok["password"] = "äöü";
  std::string id = save(ok);
  EXPECT_EQ(storedPassword(id), "äöü");
}

// The password lives in two places, the job's settings and the repository. A save must change both
// or neither, otherwise later backups could not open their own repository.
TEST_F(ConsoleJobs, PasswordChangeReachesTheRepository) {
  Json req = jobReq("Docs");
  req["encrypt"] = true;
  req["password"] = "first-pw";
  std::string id = save(req);
  std::string dir = stored(id).RepoDir();
  // Stands in for a first backup: the repository is created in the job's folder with the password
  // the job has stored.
  ASSERT_TRUE(repo::Repo::Create(dir, "first-pw", "PC1", "Docs", id));

  req["id"] = id;
  req["password"] = "second-pw";
  EXPECT_EQ(save(req), id);
  EXPECT_EQ(storedPassword(id), "second-pw");
  EXPECT_TRUE(repo::Repo::Open(dir, "second-pw"));
  // The old password must stop working, not just the new one start.
  EXPECT_FALSE(repo::Repo::Open(dir, "first-pw"));

  // Saving with an empty password keeps everything.
  req["password"] = "";
  EXPECT_EQ(save(req), id);
  EXPECT_EQ(storedPassword(id), "second-pw");

  // A repository that the stored password cannot open: refused, and the
  // job keeps its password.
  ASSERT_TRUE(platform::fs().RemoveAll(dir));
  // Changing the password first needs the repository opened with the stored one, "second-pw". This
  // repository has another password, so that step fails and its error becomes the end of the
  // message.
  ASSERT_TRUE(repo::Repo::Create(dir, "someone-else", "PC1", "Docs", id));
  req["password"] = "third-pw";
  Reply r = post("/api/job/save", req);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.error(), "Cannot change the password now: " + repo::ErrWrongPassword.message());
  EXPECT_EQ(storedPassword(id), "second-pw");
  // The refusal left the repository as it was too.
  EXPECT_TRUE(repo::Repo::Open(dir, "someone-else"));
}

TEST_F(ConsoleJobs, ExistingRepositoryFixesTypeAndEncryption) {
  std::string id = save(jobReq("Docs"));
  // From here the job counts as an existing backup. Before a repository exists the same switches
  // are allowed, as EncryptionOffForgetsThePassword shows.
  ASSERT_TRUE(repo::Repo::Create(stored(id).RepoDir(), "", "PC1", "Docs", id));

  Json enc = jobReq("Docs");
  enc["id"] = id;
  enc["encrypt"] = true;
  // A valid password is sent along, so the refusal can come only from switching encryption on and
  // not from a missing password.
  enc["password"] = "secret-pw";
  Reply r1 = post("/api/job/save", enc);
  EXPECT_EQ(r1.status, 400);
  EXPECT_EQ(r1.error(),
            "Encryption cannot be switched on or off for an existing backup. Choose a new backup "
            "location for that.");
  Json mirror = jobReq("Docs");
  mirror["id"] = id;
  mirror["type"] = "mirror";
  Reply r2 = post("/api/job/save", mirror);
  EXPECT_EQ(r2.status, 400);
  EXPECT_EQ(r2.error(),
            "The backup type cannot be changed for an existing backup. Create a new job instead.");
  EXPECT_FALSE(stored(id).Encrypt);
  EXPECT_EQ(stored(id).Type, engine::JobType::Versioned);

  // Another destination is a new backup: the switch is accepted there.
  std::filesystem::create_directories(path("dest2"));
  mirror["dest"] = path("dest2");
  EXPECT_EQ(save(mirror), id);
  EXPECT_EQ(stored(id).Type, engine::JobType::Mirror);
}

// No repository has been created, so encryption may still be switched off.
TEST_F(ConsoleJobs, EncryptionOffForgetsThePassword) {
  Json req = jobReq("Docs");
  req["encrypt"] = true;
  req["password"] = "secret-pw";
  std::string id = save(req);
  ASSERT_FALSE(stored(id).PassEnc.empty());
  req["id"] = id;
  req["encrypt"] = false;
  // For an encrypted job an empty password means "keep the stored one". With encryption off it
  // must not, and the stored form is cleared.
  req["password"] = "";
  EXPECT_EQ(save(req), id);
  EXPECT_EQ(stored(id).PassEnc, "");
}

TEST_F(ConsoleJobs, SQLPasswordIsKeptOrReplaced) {
  Json req = jobReq("Sales");
  req["sql"] = {{"instance", ".\\SQLEXPRESS"}, {"auth", "sql"}, {"user", "sa"}};
  // The database password travels in clear beside the "sql" object, not inside it, and is stored
  // in protected form in the job's SQL settings.
  req["sql_pass"] = "db-pass-1";
  std::string id = save(req);
  auto pw = platform::unprotect(stored(id).SQL->PassEnc);
  ASSERT_TRUE(pw);
  EXPECT_EQ(*pw, "db-pass-1");

  req["id"] = id;
  // Empty means unchanged, as with the backup password; the page can send the form back without
  // knowing the password.
  req["sql_pass"] = "";
  save(req);
  pw = platform::unprotect(stored(id).SQL->PassEnc);
  ASSERT_TRUE(pw);
  EXPECT_EQ(*pw, "db-pass-1");

  // A stored form in the request is never taken, for a new job or an old one.
  auto planted = platform::protect("planted");
  // A genuine protected value that would decode without trouble, so the old password can survive
  // only if the save disregards pass_enc.
  ASSERT_TRUE(planted);
  req["sql"]["pass_enc"] = *planted;
  save(req);
  EXPECT_EQ(*platform::unprotect(stored(id).SQL->PassEnc), "db-pass-1");
  // Without the id this becomes a new job. It has no earlier password to keep, sql_pass is still
  // empty and the planted form is ignored, so nothing is stored.
  req.erase("id");
  req["name"] = "Sales 2";
  std::string other = save(req);
  EXPECT_EQ(stored(other).SQL->PassEnc, "");
}

// A network share has no volume id to remember, while a destination on a drive letter records the
// one reported for that drive.
TEST_F(ConsoleJobs, DestinationVolume) {
  Json share = jobReq("OnNas");
  share["dest"] = "\\\\NAS\\Backup";
  EXPECT_EQ(stored(save(share)).DestVol, "");
  Json usb = jobReq("OnUsb");
  usb["dest"] = "E:\\";
  EXPECT_EQ(stored(save(usb)).DestVol, "0A1B2C3D");
}

TEST_F(ConsoleJobs, ManagedJobsAreChangedOnlyCentrally) {
  std::string id = save(jobReq("Docs"));
  markManaged(id);
  // The whole settings are compared as text, so a refused request that altered anything at all,
  // not just the name, would be noticed.
  std::string before = DumpJSON(store_->Get().ToJSON());
  Json req = jobReq("Renamed");
  req["id"] = id;
  Reply r = post("/api/job/save", req);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.error(), "This backup is managed by the Vaultwick Central Console. Change it there.");
  Reply d = post("/api/job/delete", {{"id", id}, {"delete_data", true}});
  EXPECT_EQ(d.status, 403);
  EXPECT_EQ(d.error(), "This backup is managed by the Vaultwick Central Console. Remove it there.");
  EXPECT_EQ(DumpJSON(store_->Get().ToJSON()), before);
}

// Two jobs never share a backup folder: not by moving one job to the other's
// destination, and deleting one job's files never takes the other's.
TEST_F(ConsoleJobs, JobsNeverShareABackupFolder) {
  std::filesystem::create_directories(path("dest2"));
  std::string a = save(jobReq("Docs"));
  ASSERT_TRUE(repo::Repo::Create(stored(a).RepoDir(), "", "PC1", "Docs", a));
  Json moved = jobReq("Docs");
  moved["dest"] = path("dest2");
  std::string b = save(moved);
  // Folder names need to be unique per destination only, so both jobs may use "Vaultwick/PC1/Docs"
  // while their destinations differ.
  EXPECT_EQ(stored(b).RepoSub, stored(a).RepoSub);  // the same name on another drive
  moved["id"] = b;
  moved["dest"] = path("dest");
  // An existing job normally keeps its RepoSub. Here the new destination already has job a's
  // repository under that name, so b moves to "Docs (2)".
  save(moved);
  EXPECT_NE(stored(b).RepoDir(), stored(a).RepoDir());
  EXPECT_EQ(stored(b).RepoSub, "Vaultwick/PC1/Docs (2)");

  // Folders that are not this job's own backup alone stay when it goes.
  struct Case {
    std::string what;
    std::function<void(const std::string& dir)> setup;
  };
  const std::vector<Case> cases = {
      {"another job's repository", [&](const std::string& dir) { ASSERT_TRUE(repo::Repo::Create(dir, "", "PC1", "Docs", a)); }},
      {"a user's file beside the repository",
       [&](const std::string& dir) {
         ASSERT_TRUE(repo::Repo::Create(dir, "", "PC1", "Docs", b));
         ASSERT_TRUE(platform::WriteWholeFile(winpath::Join(dir, "letter.docx"), "mine"));
       }},
      {"a mirror with a user's folder",
       [&](const std::string& dir) {
         ASSERT_TRUE(platform::fs().MkdirAll(winpath::Join(dir, "Current")));
         ASSERT_TRUE(platform::fs().MkdirAll(winpath::Join(dir, "Photos")));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A different name for each case gives each job a folder of its own.
    Json req = jobReq("Other " + c.what);
    std::string id = save(req);
    const std::string dir = stored(id).RepoDir();
    // The folder is filled after the save; with a backup already in it, the save would have chosen
    // another folder beside it.
    c.setup(dir);
    Reply r = post("/api/job/delete", {{"id", id}, {"delete_data", true}});
    // The job itself is still deleted. Only the files stay, and the message says where they are
    // and why.
    EXPECT_EQ(r.json()["message"], "Backup job deleted. The backup files are kept in " + dir +
                                       " (the folder holds more than this job's backup)");
    EXPECT_TRUE(platform::IsDir(dir));
  }
  // A job whose folder another job names (as two jobs could once be saved)
  // leaves it to that job.
  const std::string aSub = stored(a).RepoSub;
  // Written straight into the store because the save route would pick a separate folder. Job b is
  // already on the same destination, so an equal RepoSub gives both jobs the same RepoDir.
  ASSERT_TRUE(store_->Update([&](engine::Settings& s) {
    s.FindJob(b)->RepoSub = aSub;
    return Ok();
  }));
  Reply r = post("/api/job/delete", {{"id", b}, {"delete_data", true}});
  EXPECT_TRUE(repo::Exists(stored(a).RepoDir())) << r.body;
}

// A destination whose drive hangs is checked once however often the page
// polls, and a check that never ends does not hold up the server's end.
TEST_F(ConsoleJobs, OneDestinationCheckAtATimeAndNoneHoldsTheStop) {
  Json req = jobReq("Docs");
  req["dest"] = path("slow-drive");
  save(req);
  // The stuck check outlives the server and this test: what it uses lives
  // on for the rest of the process.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    int checks = 0;
  };
  static Gate* gate = new Gate;
  static platform::FaultFS* faults = new platform::FaultFS;
  // Runs on the thread that makes the file system call. A stat below "slow-drive" is counted and
  // then blocks until release is set; other calls pass at once, and returning nullopt injects no
  // error.
  faults->SetHook([](const std::string& op, const std::string& p) -> std::optional<Error> {
    if (op == "stat" && p.find("slow-drive") != std::string::npos) {
      std::unique_lock<std::mutex> lk(gate->mu);
      gate->checks++;
      gate->cv.notify_all();
      gate->cv.wait(lk, [] { return gate->release; });
    }
    return std::nullopt;
  });
  // Installed once the save has finished, so nothing done for that request can get stuck in the
  // hook.
  platform::SetFileSystemForTest(faults);
  // These must be answered although the check cannot finish; a dashboard that waited for its
  // result would hang here.
  for (int i = 0; i < 10; i++) EXPECT_EQ(get("/api/dashboard").status, 200);
  {
    std::unique_lock<std::mutex> lk(gate->mu);
    // Checks run in the background, so wait until one is known to be stuck. Without this the count
    // below could still be 0, and the next ten polls might not overlap with the check.
    ASSERT_TRUE(gate->cv.wait_for(lk, std::chrono::seconds(20), [] { return gate->checks > 0; }));
  }
  for (int i = 0; i < 10; i++) EXPECT_EQ(get("/api/dashboard").status, 200);
  {
    std::lock_guard<std::mutex> lk(gate->mu);
    // Twenty polls in total, one check: while a check is under way, later polls do not start
    // another for that destination.
    EXPECT_EQ(gate->checks, 1);
  }

  stopConsole();
  // Destroyed on another thread so that the time it takes can be measured. The gate is still
  // closed, so a destructor that waited for the stuck check would miss the 20 seconds.
  auto gone = std::async(std::launch::async, [&] { srv_.reset(); });
  EXPECT_EQ(gone.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // The server must be gone before the file system is swapped back below.
  gone.wait();
  platform::SetFileSystemForTest(nullptr);
  {
    std::lock_guard<std::mutex> lk(gate->mu);
    // Set under the mutex so the blocked check cannot miss it between testing the flag and going
    // to sleep. It comes last, since an earlier release would let the check end and prove nothing
    // about stopping.
    gate->release = true;
  }
  gate->cv.notify_all();
}

TEST_F(ConsoleJobs, Delete) {
  Reply none = post("/api/job/delete", {{"id", "nothing"}});
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.error(), "Backup job not found");

  std::string id = save(jobReq("Docs"));
  std::string dir = stored(id).RepoDir();
  ASSERT_TRUE(repo::Repo::Create(dir, "", "PC1", "Docs", id));

  // Enters a running backup in the task table without doing any work; that entry is what makes the
  // delete answer 409.
  auto nt = manager_->taskTable().startTask(engine::kKindBackup, id, "Docs", id);
  ASSERT_TRUE(nt);
  Reply busy = post("/api/job/delete", {{"id", id}, {"delete_data", true}});
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.error(), "Stop the running backup first.");
  manager_->taskTable().finishTask(nt->task, "ok", "done");

  // Without delete_data the files stay, and the message names their folder.
  Reply kept = post("/api/job/delete", {{"id", id}});
  EXPECT_EQ(kept.json()["message"], "Backup job deleted. The backup files are kept in " + dir);
  EXPECT_TRUE(repo::Exists(dir));
  EXPECT_TRUE(store_->Get().Jobs.empty());

  // The kept repository still occupies "Docs", so this job gets a folder beside it, and deleting
  // its data does not touch the first one.
  std::string id2 = save(jobReq("Docs"));
  std::string dir2 = stored(id2).RepoDir();
  ASSERT_TRUE(repo::Repo::Create(dir2, "", "PC1", "Docs", id2));
  Reply gone = post("/api/job/delete", {{"id", id2}, {"delete_data", true}});
  EXPECT_EQ(gone.json()["message"], "Backup job and its backup files deleted.");
  EXPECT_FALSE(platform::Exists(dir2));

  // A folder of disk-image chains is left in place.
  Json image = jobReq("Disk");
  image["type"] = "image";
  image["sources"] = Json::array({"C:"});
  image["dest"] = "E:\\";
  std::string id3 = save(image);
  std::string dir3 = stored(id3).RepoDir();
  // The fixture's drive E: leads to the "e-drive" folder, so this is the job's own backup folder
  // as seen on disk.
  std::filesystem::create_directories(path("e-drive/Vaultwick/PC1/Disk/chains"));
  // Even with delete_data set, chains are kept, and the answer is the plain "kept" message without
  // the remark about other content.
  Reply img = post("/api/job/delete", {{"id", id3}, {"delete_data", true}});
  EXPECT_EQ(img.json()["message"], "Backup job deleted. The backup files are kept in " + dir3);
  EXPECT_TRUE(std::filesystem::exists(path("e-drive/Vaultwick/PC1/Disk/chains")));
}

TEST_F(ConsoleJobs, GetOneJob) {
  Reply none = get("/api/job/get?id=nothing");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.error(), "Backup job not found");

  Json req = jobReq("Docs");
  req["encrypt"] = true;
  req["password"] = "secret-pw";
  req["sql"] = {{"instance", ".\\SQLEXPRESS"}, {"auth", "sql"}, {"user", "sa"}};
  req["sql_pass"] = "db-pass";
  std::string id = save(req);
  Json got = get("/api/job/get?id=" + id).json();
  // Saving a job does not create its repository, so this is false until one is made at the end of
  // the test.
  EXPECT_EQ(got["repo_exists"], false);
  EXPECT_EQ(got["job"]["id"], id);
  // The view says that a password is stored through this flag.
  EXPECT_EQ(got["job"]["has_password"], true);
  EXPECT_EQ(got["job"]["repo_dir"], stored(id).RepoDir());
  // These two belong to the dashboard's view of a job; the single-job answer leaves them out.
  EXPECT_FALSE(got["job"].contains("task"));
  EXPECT_FALSE(got["job"].contains("next_run"));
  EXPECT_EQ(got["job"]["sql"]["user"], "sa");

  ASSERT_TRUE(repo::Repo::Create(stored(id).RepoDir(), "secret-pw", "PC1", "Docs", id));
  EXPECT_EQ(get("/api/job/get?id=" + id).json()["repo_exists"], true);
}

TEST_F(ConsoleJobs, DashboardShowsJobsWithTheirLiveFacts) {
  // Three jobs to tell apart: one that is due daily, one with no next run because it is manual,
  // and one with none because it is paused. The manual one also points to a folder that does not
  // exist.
  std::string daily = save(jobReq("Daily"));
  Json manual = jobReq("Manual");
  manual["schedule"] = {{"mode", "manual"}};
  manual["dest"] = path("missing");
  std::string manualID = save(manual);
  std::string paused = save(jobReq("Paused"));
  ASSERT_EQ(post("/api/job/toggle", {{"id", paused}, {"enabled", false}}).status, 204);

  engine::appendHistory(engine::RunRecord{.ID = "aaaaaaaaaaa1", .JobID = daily}, {});
  auto running = manager_->taskTable().startTask(engine::kKindBackup, daily, "Daily", daily);
  ASSERT_TRUE(running);
  // Gives the task a log line, so the missing "log" below means the dashboard left it out and not
  // that there was nothing to show.
  manager_->taskTable().logTo(running->task, "info", "a line");

  Json d = get("/api/dashboard").json();
  EXPECT_EQ(d["version"], "2.2.1");
  EXPECT_EQ(d["computer"], "PC1");
  EXPECT_EQ(d["system_drive"], "C:");
  EXPECT_EQ(d["data_dir"], platform::dataDir());
  EXPECT_EQ(d["email_on"], false);
  EXPECT_EQ(d["now"], clock_.Now().RFC3339());
  ASSERT_EQ(d["history"].size(), 1u);
  ASSERT_EQ(d["tasks"].size(), 1u);
  EXPECT_FALSE(d["tasks"][0].contains("log"));

  Json v = viewOf(d, daily);
  EXPECT_EQ(v["schedule_text"], stored(daily).Sched.Describe());
  EXPECT_TRUE(v.contains("next_run"));
  EXPECT_EQ(v["task"]["id"], running->task->ID);
  EXPECT_FALSE(v["task"].contains("log"));
  EXPECT_EQ(v["size"], 0);
  EXPECT_EQ(v["has_password"], false);
  EXPECT_EQ(v["repo_dir"], stored(daily).RepoDir());
  // Unchecked destinations count as reachable with unknown space.
  EXPECT_EQ(v["dest_ok"], true);
  EXPECT_EQ(v["dest_free"], -1);
  EXPECT_FALSE(viewOf(d, manualID).contains("next_run"));
  EXPECT_FALSE(viewOf(d, paused).contains("next_run"));
  EXPECT_FALSE(viewOf(d, paused).contains("task"));

  // The background checks land in the cache; the missing destination then
  // shows as unreachable.
  Json later;
  // Polls for a background result, at most 200 times with 10 ms between, so about two seconds plus
  // the requests. If it never arrives, the check after the loop fails.
  for (int i = 0; i < 200; i++) {
    later = get("/api/dashboard").json();
    if (viewOf(later, manualID)["dest_ok"] == false) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(viewOf(later, manualID)["dest_ok"], false);
  // The folder "dest" does exist, so a finished check must not turn it unreachable.
  EXPECT_EQ(viewOf(later, daily)["dest_ok"], true);

  // A finished task stays on the dashboard for ten minutes.
  manager_->taskTable().finishTask(running->task, "ok", "done");
  EXPECT_EQ(get("/api/dashboard").json()["tasks"].size(), 1u);
  // One second past the 600 that make ten minutes. The test clock is moved, so no real time
  // passes.
  clock_.Advance(std::chrono::seconds(601));
  EXPECT_EQ(get("/api/dashboard").json()["tasks"].size(), 0u);
}

}  // namespace
}  // namespace vw::console

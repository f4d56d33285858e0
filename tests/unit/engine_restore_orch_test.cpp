// Restore orchestration end to end: jobs and folders opened by path turned
// into open stores, points and file versions of repositories and mirrors,
// restores through StartRestore with their texts and records, and the
// cache of opened repositories, on a simulated computer with real stores.
#include <gtest/gtest.h>

#include "engine/repo_cache.h"
#include "engine/restore_orch.h"
#include "engine_orch_fixture.h"
#include "mirror/versions.h"
#include "repo/backup_labels.h"
#include "repo/errors.h"

namespace vw::engine {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Drives restores, point lists and version lists through a real Manager and compares their texts,
// files and history records. Tests build the manager with Make and create data with Backup or
// Mirror, each of which moves the shared FakeClock on an hour, or with MakeRepo for folders that
// belong to no job. They then ask by job ID or by the ID that OpenExternal returned. Restore waits
// until the task has ended, so its files and records can be read at once. The last two tests
// advance the same clock to let opened repositories expire.
class RestoreOrchTest : public testing::OrchFixture {
 protected:
  void SetUp() override {
    OrchFixture::SetUp();
    // This is the folder name that C:\Data gets inside a backup. It comes from the same function
    // and the same source list that Backup and Mirror use, so the expected paths follow any change
    // in labelling.
    label_ = repo::UniqueLabels({"C:\\Data"})[0];
  }

  // Starts a restore that is expected to be accepted and returns the finished task. A refusal is
  // recorded as a failure and gives an empty Task, so tests of refusals call StartRestore
  // themselves. An empty path list restores the whole point, and an empty target means the
  // original places.
  engine::Task Restore(std::string_view jobID, std::string_view extID, const std::string& point,
                       const std::string& target, const std::vector<std::string>& paths,
                       const std::string& mode = "overwrite") {
    auto id = m_->StartRestore(jobID, extID, point, target, paths, repo::ConflictModeFromText(mode));
    EXPECT_TRUE(id) << (id ? "" : id.error().message());
    return id ? Finished(*id) : engine::Task{};
  }

  // A repository made directly in a folder of the simulated computer.
  void MakeRepo(const std::string& dir, const std::string& password = "", const std::string& name = "Old PC docs") {
    // The computer, job name and job ID are deliberately those of another PC, so they match no job
    // in the settings. The repository object is released on return, and OpenExternal later has to
    // find the folder on disk.
    auto r = repo::Repo::Create(dir, password, "OLD-PC", name, "0123456789ab", *clock_);
    ASSERT_TRUE(r) << r.error().message();
  }

  // Both overloads keep the order they are given, so comparing the names also checks the sorting.
  // Points are known by Name, versions by the Point they come from.
  static std::vector<std::string> Names(const std::vector<repo::Summary>& pts) {
    std::vector<std::string> out;
    for (const auto& p : pts) out.push_back(p.Name);
    return out;
  }
  static std::vector<std::string> Names(const std::vector<repo::Version>& vs) {
    std::vector<std::string> out;
    for (const auto& v : vs) out.push_back(v.Point);
    return out;
  }

  std::string label_;
};

TEST_F(RestoreOrchTest, RepositoryRestoreToAFolderAndToTheOriginalPlaces) {
  Make({VersionedJob()});
  const std::string p = Backup(VersionedJob()).Name;

  engine::Task t = Restore(kJobID, "", p, "C:\\Restore\\Here", {});
  EXPECT_EQ(t.Kind, "restore");
  EXPECT_EQ(t.Status, "ok");
  // The 16 bytes are "alpha" (5) plus "bravo bravo" (11).
  EXPECT_EQ(t.Message, "Restored 2 file(s) (16 B) to C:\\Restore\\Here.");
  // Restoring a whole point into a folder keeps the source's label as the first level, so several
  // sources could not mix.
  EXPECT_EQ(ReadHost("c/Restore/Here/" + label_ + "/a.txt"), "alpha");
  EXPECT_EQ(ReadHost("c/Restore/Here/" + label_ + "/sub/b.txt"), "bravo bravo");
  ASSERT_FALSE(t.Log.empty());
  EXPECT_EQ(t.Log.front().Msg, "Restoring from restore point " + p + " to C:\\Restore\\Here");
  EXPECT_TRUE(HasLine(t, "info", t.Message));
  ASSERT_TRUE(t.Result);
  EXPECT_EQ((*t.Result)["restored"], 2);
  EXPECT_EQ((*t.Result)["target"], "C:\\Restore\\Here");
  // History lists the newest record first, so the front one belongs to the restore just finished.
  RunRecord rec = History("restore").front();
  EXPECT_EQ(rec.ID, t.ID);
  EXPECT_EQ(rec.JobID, kJobID);
  EXPECT_EQ(rec.JobName, "Documents");
  EXPECT_EQ(rec.Trigger, "manual");
  EXPECT_EQ(rec.Point, p);
  EXPECT_EQ(rec.Files, 2);
  EXPECT_EQ(rec.TotalSize, 16);
  // A restore records -1 here, which cannot be mistaken for a disk with 0 bytes free.
  EXPECT_EQ(rec.DestFree, -1);
  EXPECT_EQ(rec.Message, t.Message);
  // The log read back by task ID must have as many lines as the task holds in memory.
  EXPECT_EQ(ReadRunLog(t.ID).size(), t.Log.size());

  // Back to where the files came from.
  WriteHost("c/Data/a.txt", "ALPHA, overwritten by mistake");
  // One file now differs and the other is missing, so both must be written again and the count is
  // 2 once more.
  stdfs::remove(Host("c/Data/sub/b.txt"));
  t = Restore(kJobID, "", p, "", {});
  EXPECT_EQ(t.Status, "ok");
  EXPECT_EQ(t.Message, "Restored 2 file(s) (16 B) to original locations.");
  EXPECT_EQ(ReadHost("c/Data/a.txt"), "alpha");
  EXPECT_EQ(ReadHost("c/Data/sub/b.txt"), "bravo bravo");

  // Nothing left to do.
  t = Restore(kJobID, "", p, "", {});
  EXPECT_EQ(t.Status, "ok");
  EXPECT_EQ(t.Message, "Restored 0 file(s) (0 B) to original locations. 2 already up to date or skipped.");
  // The run that copied nothing leaves a record as well, which makes three.
  EXPECT_EQ(History("restore").size(), 3u);
}

TEST_F(RestoreOrchTest, OneFileThatCannotBeWrittenEndsWarn) {
  Make({VersionedJob()});
  const std::string p = Backup(VersionedJob()).Name;
  // The first call to Faults installs the faulty file system, so the backup above ran without it.
  // The path names only b.txt, so its 11 bytes are missing from the total and 5 B remain.
  Faults().Fail("create", "Out\\" + label_ + "\\sub\\b.txt", platform::kErrAccessDenied);
  engine::Task t = Restore(kJobID, "", p, "C:\\Out", {});
  EXPECT_EQ(t.Status, "warn");
  EXPECT_EQ(t.Message, "Restored 1 file(s) (5 B) to C:\\Out. 1 file(s) could not be restored.");
  EXPECT_TRUE(HasLine(t, "warn", "Could not restore C:\\Out\\" + label_ + "\\sub\\b.txt: access denied"));
  EXPECT_TRUE(HasLine(t, "warn", t.Message));
  EXPECT_EQ(History("restore").front().Status, "warn");
  EXPECT_EQ(ReadHost("c/Out/" + label_ + "/a.txt"), "alpha");
}

TEST_F(RestoreOrchTest, TargetThatCannotBeMadeIsRefused) {
  Make({VersionedJob()});
  const std::string p = Backup(VersionedJob()).Name;
  // The fault hits the parent of the target. The refusal must come from StartRestore itself,
  // before a task exists, which is why the task table stays empty.
  Faults().Fail("mkdir", "Forbidden", platform::kErrAccessDenied);
  auto r = m_->StartRestore(kJobID, "", p, "C:\\Forbidden\\x", {}, repo::ConflictMode::kOverwrite);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cannot use that folder: access denied");
  EXPECT_TRUE(m_->taskTable().Tasks().empty());

  // A relative target would be the service's working folder.
  for (const std::string rel : {"Restored", "C:Restored", ".\\x"}) {
    SCOPED_TRACE(rel);
    auto refused = m_->StartRestore(kJobID, "", p, rel, {}, repo::ConflictMode::kOverwrite);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Please choose a full path to restore to, like D:\\Restored.");
  }
  EXPECT_TRUE(m_->taskTable().Tasks().empty());
}

TEST_F(RestoreOrchTest, MirrorPointsVersionsAndRestores) {
  const Job j = MirrorJob();
  Make({j});
  // These times are read before the first run because Mirror moves the clock on. The runs happen
  // at 21:00:10, 22:00:10 and 23:00:10, so the second and third are one and two hours from now.
  const Time run2 = clock_->Now().Add(1h), run3 = clock_->Now().Add(2h);
  Mirror(j);
  WriteHost("c/Data/a.txt", "alpha v2");
  Mirror(j);
  WriteHost("c/Data/a.txt", "alpha ver 3");
  Mirror(j);
  const std::string s2 = mirror::mirrorStamp(run2), s3 = mirror::mirrorStamp(run3);

  auto pts = m_->Points(kMirrorID, "");
  ASSERT_TRUE(pts) << pts.error().message();
  EXPECT_EQ(pts->Kind, "mirror");
  // Three runs give only two dated points, since the first run had nothing to replace. Dated
  // points come oldest first and Current comes last.
  EXPECT_EQ(Names(pts->Points), (std::vector<std::string>{s2, s3, "Current"}));
  EXPECT_TRUE(pts->Points[0].Started.Equal(run2));
  EXPECT_EQ(pts->Points[0].Status, "ok");
  EXPECT_EQ(pts->Points[0].Note, "Older copies of files changed or deleted in this run");
  // Dated points report no file count, although this one holds the old a.txt that is restored
  // further down.
  EXPECT_EQ(pts->Points[0].Files, 0);
  const repo::Summary& cur = pts->Points[2];
  EXPECT_EQ(cur.Note, "Latest copy of all files");
  EXPECT_EQ(cur.Files, 2);
  // "alpha ver 3" and "bravo bravo" have 11 bytes each.
  EXPECT_EQ(cur.TotalSize, 22);
  ASSERT_EQ(cur.Sources.size(), 1u);
  EXPECT_EQ(cur.Sources[0].Path, "C:\\Data");

  auto vs = m_->Versions(kMirrorID, "", label_ + "/a.txt");
  ASSERT_TRUE(vs) << vs.error().message();
  // Versions run newest first, the reverse of the points. The sizes 11, 8 and 5 belong to "alpha
  // ver 3", "alpha v2" and "alpha": each dated copy holds what its run replaced.
  EXPECT_EQ(Names(*vs), (std::vector<std::string>{"Current", s3, s2}));
  EXPECT_EQ((*vs)[0].Size, 11);
  EXPECT_EQ((*vs)[1].Size, 8);
  EXPECT_EQ((*vs)[2].Size, 5);
  // An older copy carries the time of the run that set it aside, so the text written by run 2 is
  // dated run 3.
  EXPECT_TRUE((*vs)[1].Taken.Equal(run3));
  // Paths are compared exactly.
  vs = m_->Versions(kMirrorID, "", label_ + "/A.txt");
  ASSERT_TRUE(vs);
  // A path without versions gives an empty list, not an error.
  EXPECT_TRUE(vs->empty());

  // The oldest copy, into a folder.
  engine::Task t = Restore(kMirrorID, "", s2, "C:\\Old", {label_ + "/a.txt"});
  EXPECT_EQ(t.Status, "ok");
  EXPECT_EQ(t.Message, "Restored 1 file(s) (5 B) to C:\\Old.");
  // A single chosen file lands directly in the target, without the label folder that a whole
  // restore creates.
  EXPECT_EQ(ReadHost("c/Old/a.txt"), "alpha");
  EXPECT_EQ(History("restore").front().Point, s2);

  // The latest copy of everything, back in place.
  stdfs::remove_all(Host("c/Data"));
  t = Restore(kMirrorID, "", "Current", "", {});
  EXPECT_EQ(t.Status, "ok");
  EXPECT_EQ(t.Message, "Restored 2 file(s) (22 B) to original locations.");
  EXPECT_EQ(ReadHost("c/Data/a.txt"), "alpha ver 3");
  EXPECT_EQ(ReadHost("c/Data/sub/b.txt"), "bravo bravo");
}

TEST_F(RestoreOrchTest, RepositoryPointsAndVersions) {
  Make({VersionedJob()});
  const std::string p1 = Backup(VersionedJob()).Name;
  const std::string p2 = Backup(VersionedJob()).Name;
  WriteHost("c/Data/a.txt", "alpha, longer now");
  const std::string p3 = Backup(VersionedJob()).Name;

  auto pts = m_->Points(kJobID, "");
  ASSERT_TRUE(pts) << pts.error().message();
  EXPECT_EQ(pts->Kind, "versioned");
  EXPECT_EQ(Names(pts->Points), (std::vector<std::string>{p1, p2, p3}));

  auto vs = m_->Versions(kJobID, "", label_ + "/a.txt");
  ASSERT_TRUE(vs) << vs.error().message();
  // The second backup found a.txt unchanged, so it adds no version and p2 is absent from the list.
  EXPECT_EQ(Names(*vs), (std::vector<std::string>{p3, p1}));

  auto one = m_->point(kJobID, "", p2);
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(one->Res.name, "Documents");
  // The job is set because the request named one.
  ASSERT_TRUE(one->Res.job);
  EXPECT_EQ(one->Point->Name, p2);
  EXPECT_EQ(one->Point->Files, 2);
}

TEST_F(RestoreOrchTest, WhatCannotBeResolvedIsSaid) {
  Job versioned = VersionedJob();
  Job mirrorJob = MirrorJob();
  struct Case {
    const char* name;
    std::string job, ext, point;
    bool unplug;
    std::string message;
  };
  // Each case goes through Points, Versions and StartRestore, and all three must give the same
  // text. The last case passes a valid job ID with an unknown opened-folder ID, and the folder ID
  // decides the answer.
  const std::vector<Case> cases = {
      {"unknown job", "nope00000000", "", "Current", false, "backup job not found"},
      {"mirror that never ran", kMirrorID, "", "Current", false, "no backup has been made yet"},
      {"versioned job without a repository", kJobID, "", "2024-06-03_210010", false, "no backup has been made yet"},
      {"drive unplugged", kJobID, "", "2024-06-03_210010", true,
       "backup location not available: D:\\Backups. Connect the backup drive and try again."},
      {"opened folder after a restart", kJobID, "0a0b0c0d0e0f", "2024-06-03_210010", false,
       "please open the backup folder again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The machine is installed anew for each case, so an unplugged drive D: does not carry over.
    // Make also replaces the manager, so no opened folder is remembered.
    InstallMachine(!c.unplug);
    Make({versioned, mirrorJob});
    auto pts = m_->Points(c.job, c.ext);
    ASSERT_FALSE(pts);
    EXPECT_EQ(pts.error().message(), c.message);
    auto vs = m_->Versions(c.job, c.ext, label_ + "/a.txt");
    ASSERT_FALSE(vs);
    EXPECT_EQ(vs.error().message(), c.message);
    auto st = m_->StartRestore(c.job, c.ext, c.point, "", {}, repo::ConflictMode::kOverwrite);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.message);
    EXPECT_TRUE(m_->taskTable().Tasks().empty());
  }

  // Points that do not exist.
  InstallMachine(true);
  Make({versioned, mirrorJob});
  // Real points now exist in both stores, so only the names below can cause the refusals.
  Backup(versioned);
  Mirror(mirrorJob);
  // A point must be named exactly. Names with path steps are refused too, even "..\Current", which
  // ends in the name of a real point.
  for (const auto& [job, name] : std::vector<std::pair<std::string, std::string>>{
           {kJobID, "../points/x"}, {kMirrorID, "Latest"}, {kMirrorID, "..\\Current"}}) {
    auto st = m_->StartRestore(job, "", name, "", {}, repo::ConflictMode::kOverwrite);
    ASSERT_FALSE(st) << name;
    EXPECT_EQ(st.error().message(), "unknown restore point") << name;
  }
}

TEST_F(RestoreOrchTest, OpenExternalFindsTheBackupFolder) {
  MakeRepo("D:\\L1\\L2\\L3\\L4");             // four levels below a drive root
  MakeRepo("E:\\Single\\Vaultwick\\Docs");    // two levels below E:\Single
  MakeRepo("E:\\Two\\a\\x");
  MakeRepo("E:\\Two\\b\\y");
  MakeRepo("E:\\Deep\\1\\2\\3\\4");           // four levels below E:\Deep
  Make({});

  struct Case {
    std::string path;
    std::string dir;      // the folder opened; empty when an error is expected
    std::string message;  // the error
  };
  const std::vector<Case> cases = {
      {"E:\\Single\\Vaultwick\\Docs", "E:\\Single\\Vaultwick\\Docs", ""},
      {"  E:\\Single  ", "E:\\Single\\Vaultwick\\Docs", ""},
      {"E:\\Two", "", "this folder has 2 backups; open one of them: E:\\Two\\a\\x ; E:\\Two\\b\\y"},
      {"E:\\Deep", "", "no Vaultwick backup was found in this folder"},
      {"E:\\Deep\\1", "E:\\Deep\\1\\2\\3\\4", ""},
      {"D:\\", "D:\\L1\\L2\\L3\\L4", ""},
      {"E:\\Nowhere", "", "no Vaultwick backup was found in this folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = m_->OpenExternal(c.path, "");
    if (c.dir.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.message);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Repo->Dir(), c.dir);
    EXPECT_EQ(r->Repo->Cfg().JobName, "Old PC docs");
    EXPECT_EQ(r->ID.size(), 12u);
    // The returned ID alone, without a job ID, must be enough to list the points.
    auto pts = m_->Points("", r->ID);
    ASSERT_TRUE(pts) << pts.error().message();
    EXPECT_EQ(pts->Kind, "versioned");
  }
}

TEST_F(RestoreOrchTest, OpenExternalWithAndWithoutItsPassword) {
  MakeRepo("E:\\Secret", "correct horse", "Payroll");
  Make({});
  auto r = m_->OpenExternal("E:\\Secret", "");
  ASSERT_FALSE(r);
  // A missing password and a wrong one give different errors, so a caller can tell a first request
  // from a failed try.
  EXPECT_TRUE(Is(r.error(), repo::ErrNeedPassword));
  EXPECT_EQ(r.error().message(), "this backup is encrypted: a password is needed");
  r = m_->OpenExternal("E:\\Secret", "battery staple");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), repo::ErrWrongPassword));
  EXPECT_EQ(r.error().message(), "the backup password is not correct");
  // The two failed tries must not stand in the way of the right password.
  r = m_->OpenExternal("E:\\Secret", "correct horse");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Repo->Encrypted());
  EXPECT_EQ(r->Repo->Cfg().JobName, "Payroll");
  EXPECT_EQ(r->Repo->Cfg().Computer, "OLD-PC");
  // Later requests use the password given at opening.
  auto res = m_->resolve("", r->ID);
  ASSERT_TRUE(res) << res.error().message();
  // The same object comes back, so the request neither opens the folder again nor asks for the
  // password.
  EXPECT_EQ(res->r.get(), r->Repo.get());
  EXPECT_EQ(res->name, "Payroll");
}

TEST_F(RestoreOrchTest, RestoreOfAnOpenedFolderCarriesItsName) {
  Make({VersionedJob()});
  const std::string p = Backup(VersionedJob()).Name;
  auto opened = m_->OpenExternal("D:\\Backups\\Vaultwick\\Documents", "");
  ASSERT_TRUE(opened) << opened.error().message();

  // The opened folder wins over a job id given with it.
  engine::Task t = Restore("nope00000000", opened->ID, p, "C:\\Out", {label_ + "/sub"}, "keep-both");
  EXPECT_EQ(t.Status, "ok");
  EXPECT_EQ(t.Message, "Restored 1 file(s) (11 B) to C:\\Out.");
  EXPECT_EQ(ReadHost("c/Out/sub/b.txt"), "bravo bravo");
  // The record must not point to a job, even though the repository was made by one that is still
  // in the settings.
  EXPECT_EQ(t.JobID, "");
  EXPECT_EQ(t.JobName, "Documents (opened backup)");
  RunRecord rec = History("restore").front();
  EXPECT_EQ(rec.JobID, "");
  EXPECT_EQ(rec.JobName, "Documents (opened backup)");

  // The same again: the file is there already.
  t = Restore("", opened->ID, p, "C:\\Out", {label_ + "/sub"}, "keep-both");
  // An identical file is skipped in keep-both mode too, so repeating a restore does not pile up
  // copies.
  EXPECT_EQ(t.Message, "Restored 0 file(s) (0 B) to C:\\Out. 1 already up to date or skipped.");
  // A changed copy is kept, and the restored one lands beside it, named by
  // the manager's clock.
  WriteHost("c/Out/sub/b.txt", "edited since");
  t = Restore("", opened->ID, p, "C:\\Out", {label_ + "/sub"}, "keep-both");
  EXPECT_EQ(t.Message, "Restored 1 file(s) (11 B) to C:\\Out.");
  EXPECT_EQ(ReadHost("c/Out/sub/b.txt"), "edited since");
  // The clock started at 21:00:10 and the one Backup moved it on an hour, which gives 2200 in the
  // name.
  EXPECT_EQ(ReadHost("c/Out/sub/b (restored 2024-06-03 2200).txt"), "bravo bravo");
}

TEST_F(RestoreOrchTest, OpenedRepositoriesAreKeptForFifteenIdleMinutes) {
  MakeRepo("E:\\Kept");
  // This cache is built directly, without a manager, and follows the fixture's clock, so Advance
  // decides how long its entries have been idle.
  RepoCache cache(*clock_);
  auto first = cache.Open("E:\\Kept", "");
  ASSERT_TRUE(first) << first.error().message();
  // The folder is matched without regard to case: no second open.
  auto again = cache.Open("e:\\KEPT", "");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), first->get());
  // Another password is another entry.
  auto other = cache.Open("E:\\Kept", "x");
  ASSERT_TRUE(other);
  EXPECT_NE(other->get(), first->get());
  EXPECT_EQ(cache.Size(), 2u);

  clock_->Advance(15min);  // idle exactly 15 minutes: still kept
  // This use restarts the idle time of the entry, while the "x" entry goes on ageing.
  again = cache.Open("E:\\Kept", "");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), first->get());
  clock_->Advance(15min + 1s);  // idle longer: opened again, and the idle "x" entry is gone
  // The "x" entry has now been idle for 30 minutes and 1 second, the other for 15 minutes and 1
  // second, so both have passed the limit. Only the one just opened again remains.
  again = cache.Open("E:\\Kept", "");
  ASSERT_TRUE(again);
  // The variable first still holds the old repository, so the new object cannot have been given
  // the same address.
  EXPECT_NE(again->get(), first->get());
  EXPECT_EQ(cache.Size(), 1u);

  // Failures are not kept.
  auto none = cache.Open("E:\\Nothing", "");
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), repo::ErrNotRepo));
  EXPECT_EQ(cache.Size(), 1u);
}

TEST_F(RestoreOrchTest, EncryptedJobIsOpenedOnceForManyRequests) {
  Job j = VersionedJob();
  j.Encrypt = true;
  // The job keeps the password only in protected form, and resolve is not given one, so the
  // manager has to recover it from PassEnc.
  auto stored = platform::protect("correct horse");
  ASSERT_TRUE(stored) << stored.error().message();
  j.PassEnc = *stored;
  Make({j});
  // The helper opens the repository by itself with the plain password, so the manager's first
  // opening is the resolve below.
  Backup(j, "correct horse");

  auto a = m_->resolve(kJobID, "");
  ASSERT_TRUE(a) << a.error().message();
  auto b = m_->resolve(kJobID, "");
  ASSERT_TRUE(b);
  EXPECT_EQ(a->r.get(), b->r.get());
  auto pts = m_->Points(kJobID, "");
  ASSERT_TRUE(pts) << pts.error().message();
  EXPECT_EQ(pts->Points.size(), 1u);

  // Sixteen minutes exceed the fifteen allowed, counted from the last request. The results a and b
  // still hold the old repository, so a different pointer proves a new opening.
  clock_->Advance(16min);
  auto c = m_->resolve(kJobID, "");
  ASSERT_TRUE(c);
  EXPECT_NE(c->r.get(), a->r.get());
}

}  // namespace
}  // namespace vw::engine

// A simulated computer for the check and restore tests: drive C: holds the
// sources and the data folder, drive D: (removable, serial 00000ABC) the
// backups, drive E: a second backup drive, all backed by folders inside one
// temporary folder. Backups are made with the stores themselves (a versioned
// pass or a mirror run), so the code under test meets real repositories and
// mirror folders; the clock is a FakeClock that every store and the manager
// share.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "engine_office_fixture.h"
#include "base/context.h"
#include "base/json.h"
#include "base/text.h"
#include "base/winpath.h"
#include "engine/config.h"
#include "engine/history.h"
#include "engine/manager.h"
#include "mirror/run.h"
#include "platform/faultfs.h"
#include "platform/fs.h"
#include "platform/machine.h"
#include "platform/winsys.h"
#include "repo/backup.h"
#include "repo/backup_labels.h"
#include "repo/browse.h"
#include "repo/repo.h"

namespace vw::engine::testing {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

class OrchFixture : public OfficeMachine {
 protected:
  static constexpr const char* kJobID = "a1b2c3d4e5f6";
  static constexpr const char* kMirrorID = "0f0e0d0c0b0a";

  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    MakeRoot("vw-orch", {"c/Data", "d", "e", "nas"});
    InstallMachine(true);
    setenv("QMB_DATA", "C:\\ProgramData\\Vaultwick", 1);
    clock_ = std::make_unique<FakeClock>(Time::FromLocalCivil(2024, 6, 3, 21, 0, 10));
    WriteHost("c/Data/a.txt", "alpha");
    WriteHost("c/Data/sub/b.txt", "bravo bravo");
  }

  void TearDown() override {
    if (m_) {
      m_->Stop(20s);
      m_->waitTaskRoutines();
      m_.reset();
    }
    platform::SetFileSystemForTest(nullptr);
    faults_.reset();
    platform::SetMachine(nullptr);
    unsetenv("QMB_DATA");
    RemoveRoot();
  }

  // C: (system), D: the backup drive (not plugged in unless present), E:.
  void InstallMachine(bool backupDrivePresent) {
    Json drives = Json::array({
        {{"letter", "C"}, {"host", "c"}, {"label", "System"}, {"type", "fixed"}, {"serial", "1A2B3C4D"},
         {"total", int64_t{500} << 30}, {"free", int64_t{200} << 30}},
        {{"letter", "E"}, {"host", "e"}, {"label", "Spare"}, {"type", "fixed"}, {"serial", "0000EEEE"},
         {"total", int64_t{500} << 30}, {"free", int64_t{200} << 30}},
    });
    if (backupDrivePresent) {
      drives.push_back({{"letter", "D"}, {"host", "d"}, {"label", "Backup"}, {"type", "removable"},
                        {"serial", "00000ABC"}, {"total", int64_t{500} << 30}, {"free", int64_t{100} << 30}});
    }
    InstallDrives(drives);
  }

  // A versioned job from C:\Data to D:\Backups\Vaultwick\Documents.
  static Job VersionedJob() {
    Job j;
    j.ID = kJobID;
    j.Name = "Documents";
    j.Type = engine::JobType::Versioned;
    j.Sources = {"C:\\Data"};
    j.Dest = "D:\\Backups";
    j.DestVol = "00000ABC";
    j.RepoSub = "Vaultwick\\Documents";
    j.Enabled = true;
    return j;
  }
  // A mirror job of the same sources into D:\Mirror\Docs.
  static Job MirrorJob() {
    Job j = VersionedJob();
    j.ID = kMirrorID;
    j.Name = "Docs mirror";
    j.Type = engine::JobType::Mirror;
    j.Dest = "D:\\Mirror";
    j.RepoSub = "Docs";
    j.KeepDays = 30;
    return j;
  }

  Manager& Make(const std::vector<Job>& jobs) {
    auto store = LoadStoreFrom(winpath::Join(platform::dataDir(), "config.json"));
    auto st = store->Update([&](Settings& s) {
      s.Jobs = jobs;
      return Ok();
    });
    EXPECT_TRUE(st) << st.error().message();
    m_ = NewManager(store, *clock_);
    return *m_;
  }

  // One backup of the job's sources into its repository (created with
  // password on first use); the clock then moves on an hour, so every
  // point gets a name of its own.
  repo::Summary Backup(const Job& j, const std::string& password = "") {
    const std::string dir = j.RepoDir();
    Result<std::unique_ptr<repo::Repo>> r = repo::Exists(dir)
                                                ? repo::Repo::Open(dir, password)
                                                : repo::Repo::Create(dir, password, "OFFICE-PC", j.Name, j.ID, *clock_);
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return {};
    (*r)->SetClock(*clock_);
    repo::BackupOptions o;
    auto labels = repo::UniqueLabels(j.Sources);
    for (size_t i = 0; i < j.Sources.size(); ++i) o.Sources.push_back(repo::Source{j.Sources[i], labels[i], ""});
    o.Computer = "OFFICE-PC";
    o.Job = j.Name;
    auto s = (*r)->Backup(Context(), o);
    EXPECT_TRUE(s) << s.error().message();
    repo::ForgetCache(dir);
    clock_->Advance(1h);
    return s ? *s : repo::Summary{};
  }

  // One mirror run of the job; the clock then moves on an hour.
  void Mirror(const Job& j) {
    std::vector<repo::Source> sources;
    auto labels = repo::UniqueLabels(j.Sources);
    for (size_t i = 0; i < j.Sources.size(); ++i) sources.push_back(repo::Source{j.Sources[i], labels[i], ""});
    mirror::MirrorCounts counts;
    auto st = mirror::RunMirror(Context(), {.MirrorDir = j.RepoDir(), .Sources = sources, .KeepDays = j.KeepDays},
                                &counts, *clock_);
    EXPECT_TRUE(st) << st.error().message();
    clock_->Advance(1h);
  }

  // The task once its routine has ended.
  engine::Task Finished(const std::string& id) {
    auto until = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      auto t = m_->taskTable().Task(id);
      if (!t) ADD_FAILURE() << "no task " << id;
      if (!t || !t->Running) break;
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "task " << id << " still running";
        break;
      }
      std::this_thread::sleep_for(2ms);
    }
    m_->waitTaskRoutines();
    return *m_->taskTable().Task(id);
  }

  static bool HasLine(const engine::Task& t, const std::string& level, const std::string& msg) {
    return std::any_of(t.Log.begin(), t.Log.end(),
                       [&](const LogLine& l) { return l.Level == level && l.Msg == msg; });
  }
  static std::vector<std::string> Msgs(const engine::Task& t, const std::string& level = "") {
    std::vector<std::string> out;
    for (const auto& l : t.Log) {
      if (level.empty() || l.Level == level) out.push_back(l.Msg);
    }
    return out;
  }

  // The history records of one kind, newest first.
  static std::vector<RunRecord> History(const std::string& kind) {
    std::vector<RunRecord> out;
    for (auto& r : ReadHistory("", 0)) {
      if (r.Kind == kind) out.push_back(r);
    }
    return out;
  }

  platform::FaultFS& Faults() {
    if (!faults_) {
      faults_ = std::make_unique<platform::FaultFS>();
      platform::SetFileSystemForTest(faults_.get());
    }
    return *faults_;
  }

  std::unique_ptr<FakeClock> clock_;
  std::unique_ptr<platform::FaultFS> faults_;
  std::shared_ptr<Manager> m_;
};

}  // namespace vw::engine::testing

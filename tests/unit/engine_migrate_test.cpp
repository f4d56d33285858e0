// Version 1's jobs files imported as mirror jobs, once.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../unit/platform_fixture.h"
#include "engine/migrate.h"

namespace vw::engine {
namespace {

// Checks how version 1 jobs become mirror jobs: importV1Job converts one JSON job, and migrateV1
// runs over the user profiles of a simulated computer. The first test calls the conversion
// directly and needs no machine. The MigrateFiles tests write jobs.json files into profiles, place
// the data folder at C:\VW and run the migration on a store loaded from there. Both of them also
// look for the v1-imported marker that a run leaves in the data folder.
TEST(MigrateV1, ScheduleMapping) {
  struct Case {
    const char* v1;
    const char* mode;
    const char* at;
    int every;
    std::vector<int> days;
  };
  // Hours are held between 1 and 12, so 24 becomes 12, 0 becomes 1 and 5 stays. A weekly job
  // becomes a daily one limited to its single day, and a mode with no counterpart, here monthly,
  // becomes manual and loses its time.
  const Case cases[] = {
      {R"({"mode": "daily", "time": "21:15"})", "daily", "21:15", 0, {}},
      {R"({"mode": "weekly", "time": "20:30", "day": 3})", "daily", "20:30", 0, {3}},
      {R"({"mode": "hours", "hours": 24})", "hourly", "", 12, {}},
      {R"({"mode": "hours", "hours": 0})", "hourly", "", 1, {}},
      {R"({"mode": "hours", "hours": 5})", "hourly", "", 5, {}},
      {R"({"mode": "monthly", "time": "10:00"})", "manual", "", 0, {}},
  };
  const Time now = Time::FromUnix(1700000000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v1);
    Json v1 = {{"name", "Docs"}, {"sources", {"C:\\Docs"}}, {"dest", "D:\\M"}, {"keep_days", 9},
               {"excludes", {"*.tmp"}}, {"enabled", true}, {"schedule", *ParseJSON(c.v1)}};
    auto job = importV1Job(v1, now);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->Sched.Mode, c.mode);
    EXPECT_EQ(job->Sched.TimeOfDay, c.at);
    EXPECT_EQ(job->Sched.Every, c.every);
    EXPECT_EQ(job->Sched.Days, c.days);
    // Only the hourly rows have a nonzero interval, and those must cover the whole day.
    if (c.every) {
      EXPECT_EQ(job->Sched.From, "00:00");
      EXPECT_EQ(job->Sched.To, "23:59");
    }
    EXPECT_EQ(job->Type, engine::JobType::Mirror);
    EXPECT_EQ(job->RepoSub, "Docs");
    EXPECT_EQ(job->KeepDays, 9);
    EXPECT_EQ(job->Excludes, std::vector<std::string>{"*.tmp"});
    EXPECT_TRUE(job->UseVSS && job->Compress && job->Enabled);
    EXPECT_EQ(job->Retries, 3);
    EXPECT_EQ(job->RetryMin, 30);
    EXPECT_TRUE(job->Created == now);
    EXPECT_TRUE(job->Validate()) << job->Validate().error().message();
  }
  // A name of the wrong JSON type must give an empty result rather than a job.
  EXPECT_FALSE(importV1Job(Json{{"name", 5}}, now));
}

class MigrateFiles : public platform::testing::MachineFixture {
 protected:
  void SetUp() override {
    MachineFixture::SetUp();
    // The variable belongs to the whole process, so TearDown has to unset it or later tests would
    // inherit this data folder.
    setenv("QMB_DATA", "C:\\VW", 1);
    std::filesystem::create_directories(Host("c/Docs"));
    std::filesystem::create_directories(Host("c/Photos"));
  }
  void TearDown() override {
    unsetenv("QMB_DATA");
    MachineFixture::TearDown();
  }
  void jobsFile(const std::string& profile, const std::string& text) {
    std::string dir = Host("c/Users/" + profile + "/AppData/Roaming/Morvane Plovermark");
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/jobs.json") << text;
  }
  std::shared_ptr<Store> store() { return LoadStoreFrom("C:\\VW\\config.json"); }
};

TEST_F(MigrateFiles, ImportsEveryProfileOnceAndSkipsWhatItMustNot) {
  // Ann's second job has no sources and must be dropped without losing her first one.
  jobsFile("ann", R"({"jobs": [{"name": "Docs", "sources": ["C:\\Docs"], "dest": "D:\\M"},
                               {"sources": [], "dest": "D:\\M"}]})");
  jobsFile("bob", R"({"jobs": [{"name": "Photos", "sources": ["C:\\Photos"], "dest": "D:\\M"}]})");
  jobsFile("carl", "{not json");
  // Profiles any user can fill, and a link to one, are passed over.
  jobsFile("Public", R"({"jobs": [{"name": "Planted", "sources": ["C:\\Docs"], "dest": "D:\\M"}]})");
  std::filesystem::create_directory_symlink(Host("c/Users/Public"), Host("c/Users/zed"));

  // The extra 123 ms show that the marker holds whole seconds: 1700000000 is written as
  // 2023-11-14T22:13:20Z.
  FakeClock clock(Time::FromUnix(1700000000, 123000000));
  auto s = store();
  migrateV1(*s, true, clock);
  auto jobs = s->Get().Jobs;
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].Name, "Docs");
  EXPECT_EQ(jobs[1].Name, "Photos");
  EXPECT_NE(jobs[0].ID, jobs[1].ID);
  // A second store is loaded from config.json, so this looks beyond the memory of the first one.
  EXPECT_EQ(store()->Get().Jobs.size(), 2u) << "saved together";
  std::ifstream in(Host("c/VW/v1-imported"));
  std::string marker((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(marker, "2023-11-14T22:13:20Z");
  EXPECT_EQ(std::filesystem::status(Host("c/VW/v1-imported")).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // Deleting every job later brings nothing back.
  auto cleared = s->Update([](Settings& st) -> Status {
    st.Jobs.clear();
    return Ok();
  });
  ASSERT_TRUE(cleared) << cleared.error().message();
  // The jobs files of ann and bob are still in place, so an import that ran again would show up as
  // two jobs.
  migrateV1(*s, true, clock);
  EXPECT_TRUE(s->Get().Jobs.empty());
}

TEST_F(MigrateFiles, WithoutVersionOneOnlyTheMarkerIsWritten) {
  jobsFile("ann", R"({"jobs": [{"name": "Docs", "sources": ["C:\\Docs"], "dest": "D:\\M"}]})");
  auto s = store();
  // Ann's file is valid, so the false argument alone must keep her job out.
  migrateV1(*s, false);
  EXPECT_TRUE(s->Get().Jobs.empty());
  EXPECT_TRUE(std::filesystem::exists(Host("c/VW/v1-imported")));
}

}  // namespace
}  // namespace vw::engine

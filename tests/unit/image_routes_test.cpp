// The console's list of disk-image versions (/api/image/versions) on a
// real console server over loopback, with chains written by the chain
// record's own code.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "console_fixture.h"
#include "engine/handoff.h"
#include "image/chain.h"
#include "image/job.h"
#include "platform/drives.h"
#include "platform/pathmap.h"
#include "platform/winsys.h"

namespace vw::image {
namespace {

using console::testing::Reply;

// Each test saves jobs in the console's settings, writes version chains into a job's folder where
// it needs them, and posts the job's id to the route. The folder is the job's destination followed
// by its RepoSub, and writeChain must be given that same path for the route to find the chains.
// SetUp opens the console and registers the image jobs before a request is made. The replies are
// checked for order, field values, refusals, and network connections left open.
class ImageVersionsRoute : public console::testing::ConsoleFixture {
 protected:
  void SetUp() override {
    ConsoleFixture::SetUp();
    openConsole();
    Register();
  }
  // Takes back what could outlast the fixture: the image jobs given to the engine, and a share
  // connection that a failed test may leave behind.
  void TearDown() override {
    engine::SetImageJobs(nullptr);
    platform::disconnectShare("\\\\nas\\backup");
    ConsoleFixture::TearDown();
  }

  // Replaces the whole job list, so jobs from an earlier call are gone. The sign-in for the share
  // is stored with them, its password protected first, because the route needs it to reach a
  // network destination.
  void saveJobs(const std::vector<engine::Job>& jobs) {
    auto enc = platform::protect("secret");
    ASSERT_TRUE(enc);
    ASSERT_TRUE(store_->Update([&](engine::Settings& s) {
      s.Jobs = jobs;
      s.Network = {{"\\\\nas\\backup", "ann", *enc}};
      return Ok();
    }));
  }

  static engine::Job job(const std::string& id, const std::string& type, const std::string& dest) {
    engine::Job j;
    j.ID = id;
    j.Name = "Disk " + id;
    engine::EnumFromText(type, j.Type);
    j.Sources = {"C:\\"};
    j.Dest = dest;
    j.RepoSub = "Vaultwick\\PC1\\Disk";
    return j;
  }

  // A chain of `versions` versions started on the given day, the first with
  // a layout.
  static void writeChain(const std::string& jobFolder, const std::string& id, int day, int versions) {
    ImageChain c;
    c.ID = id;
    // Day 0 falls on 6 December 2025 and day 10 on the 16th, in line with the dates in the chain
    // ids used below.
    c.Created = Time::FromUnix(1765000000 + day * 86400);
    c.Computer = "PC1";
    c.Volumes = {"C"};
    c.Dir = jobFolder + "\\chains\\" + id;
    for (int i = 0; i < versions; ++i) {
      ImageVersion v;
      // Versions are one hour apart, which gives each a distinct name and a clear order.
      v.Taken = c.Created.Add(std::chrono::hours(i));
      v.Name = v.Taken.Format("%Y-%m-%d %H:%M");
      v.Used = 1000 + i;
      v.Index = {{"C", i + 1}};
      v.Volumes = {ImageVolume{"C", "C.wim", "", 5000, 1000, true}};
      // Only the first version carries a layout, so later ones have no model or system name to
      // report.
      if (i == 0) {
        DiskLayout l;
        l.Firmware = "BIOS";
        l.Maker = "HP ";
        l.Model = "";
        l.OS = "Windows 10 Pro";
        v.Layout = l;
      }
      c.Versions.push_back(v);
    }
    // The chain's folder is created on the host before save writes the record into it.
    std::filesystem::create_directories(*platform::HostPath(c.Dir));
    ASSERT_TRUE(c.save());
  }
};

TEST_F(ImageVersionsRoute, ListsEveryVersionNewestFirstWithTheJobsFolder) {
  saveJobs({job("aaaaaaaaaaaa", "image", "E:\\Images")});
  const std::string folder = "E:\\Images\\Vaultwick\\PC1\\Disk";
  writeChain(folder, "20251206-054000", 0, 2);
  writeChain(folder, "20251216-054000", 10, 1);
  // The field name is in capitals here and in lower case below; both must be accepted.
  Reply r = post("/api/image/versions", {{"JOB", "aaaaaaaaaaaa"}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = r.json();
  EXPECT_EQ(j["dir"], folder);
  ASSERT_EQ(j["versions"].size(), 3u);
  // The newer chain's only version comes first, then the older chain's second version, then its
  // first.
  EXPECT_EQ(j["versions"][0]["chain"], "20251216-054000");
  EXPECT_EQ(j["versions"][0]["full"], true);
  // The maker "HP " and an empty model are joined and trimmed to "HP".
  EXPECT_EQ(j["versions"][0]["model"], "HP");
  EXPECT_EQ(j["versions"][0]["volumes"], Json::array({"C:"}));
  EXPECT_EQ(j["versions"][1]["full"], false);
  EXPECT_EQ(j["versions"][1]["model"], "");
  EXPECT_EQ(j["versions"][1]["os"], "");
  EXPECT_EQ(j["versions"][2]["os"], "Windows 10 Pro");

  // A job without chains yet.
  saveJobs({job("bbbbbbbbbbbb", "image", "E:\\Fresh")});
  // No chain was written under E:\Fresh, and that gives an empty list, not an error.
  Reply empty = post("/api/image/versions", {{"job", "bbbbbbbbbbbb"}});
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.json()["versions"], Json::array());
}

TEST_F(ImageVersionsRoute, RefusalsAndSharesClosedAgain) {
  saveJobs({job("aaaaaaaaaaaa", "versioned", "E:\\Files"), job("bbbbbbbbbbbb", "image", "G:\\Img"),
            job("cccccccccccc", "image", "\\\\nas\\backup\\img")});
  struct Case {
    const char* body;
    int status;
    std::string error;
  } cases[] = {
      {R"({"job": "aaaaaaaaaaaa"})", 404, "Disk image job not found"},
      {R"({"job": "nope"})", 404, "Disk image job not found"},
      {"not json", 404, "Disk image job not found"},
      {R"({"job": "bbbbbbbbbbbb"})", 400, "The backup location is not available: G:\\Img. Connect the drive / network."},
  };
  for (const auto& c : cases) {
    Reply r = call("POST", "/api/image/versions", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.error(), c.error) << c.body;
  }

  Reply share = post("/api/image/versions", {{"job", "cccccccccccc"}});
  ASSERT_EQ(share.status, 200) << share.body;
  EXPECT_EQ(share.json()["dir"], "\\\\nas\\backup\\img\\Vaultwick\\PC1\\Disk");
  // The route connects to the share for this request and must have closed the connection by the
  // time it replies.
  EXPECT_TRUE(platform::ShareConnections().empty());
}

}  // namespace
}  // namespace vw::image

// The recovery routes and the build task on a real console server over
// loopback, with a builder that does what each case needs.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/winpath.h"
#include "console/recovery.h"
#include "console_fixture.h"
#include "engine/recovery.h"

namespace vw::console {
namespace {

using testing::Reply;
namespace stdfs = std::filesystem;

// Runs the recovery status and build routes against a fake media builder whose kit, drives and
// outcome the tests set. A build request is checked first, then becomes a task on another thread,
// waits for the disk slot and calls the builder, which blocks until it is released or cancelled.
// That block lets a test look at a build while it is under way. The fake is shared by the test and
// the engine, with a mutex over the recorded requests and the release flag. The fake must be
// installed before a request is made and may be removed only after the tasks have ended.
constexpr int64_t kGiB = int64_t{1} << 30;

// A builder whose kit, drives and ISO path the test sets; a build waits
// until it is let go or cancelled, then ends with `outcome`.
class FakeMedia final : public engine::RecoveryMedia {
 public:
  engine::ADKInfo FindADK() override { return adk; }
  std::vector<engine::USBDrive> USBDrives() override { return drives; }
  std::string ISOPath() override { return iso; }
  Result<engine::RecoveryResult> Build(const Context& ctx, const engine::RecoveryRequest& req,
                                       const engine::StepFn& step, const engine::LogStep& log) override {
    {
      // The lock covers just the recording and is given back before step and log are called, so
      // those callbacks never run with mu held.
      std::lock_guard<std::mutex> lk(mu);
      requests.push_back(req);
    }
    // These two fixed texts are what the tests later look for in the task's phase and log.
    step("Copying Windows PE files (copype)");
    log("warn", "a warning of the build");
    // release() wakes this wait at once, but nothing signals cv when the context is cancelled. The
    // 5 ms slices bound how long a cancel goes unnoticed.
    std::unique_lock<std::mutex> lk(mu);
    while (!released && !ctx.Done()) cv.wait_for(lk, std::chrono::milliseconds(5));
    // The cancel is tested before failWith, so a cancelled build ends with the context's error
    // even if a failure text is set or the build was released as well.
    if (ctx.Done()) return Fail(*ctx.Err());
    if (!failWith.empty()) return Fail(failWith);
    // Just one member of the result is filled: a request for drive "E" gives {"", "E"}, and one
    // without a drive gives the ISO path and no letter.
    return req.usb.empty() ? engine::RecoveryResult{iso, ""} : engine::RecoveryResult{"", req.usb};
  }
  void release() {
    // The flag changes under mu, so a builder that has just tested it and is about to wait cannot
    // miss the notification. It is not set back, which means later builds in the same test run
    // through without waiting.
    std::lock_guard<std::mutex> lk(mu);
    released = true;
    cv.notify_all();
  }

  engine::ADKInfo adk{true, true, "C:\\Kits\\10\\", ""};
  std::vector<engine::USBDrive> drives;
  std::string iso;
  // To be set before the build is posted: the tests write it without taking mu, while the builder
  // reads it on its own thread.
  std::string failWith;
  std::mutex mu;  // guards requests, released
  std::condition_variable cv;
  std::vector<engine::RecoveryRequest> requests;
  bool released = false;
};

// Label and model are the same for all drives made here; the letters, disk number and size are
// what tell them apart.
engine::USBDrive usb(const std::string& letter, std::vector<std::string> letters, int disk, int64_t size) {
  engine::USBDrive d;
  d.Letter = letter;
  d.Letters = std::move(letters);
  d.Disk = disk;
  d.Size = size;
  d.Label = "STICK";
  d.Model = "SanDisk Ultra";
  return d;
}

class RecoveryRoutesTest : public testing::ConsoleFixture {
 protected:
  void SetUp() override {
    ConsoleFixture::SetUp();
    openConsole();
    media_ = std::make_shared<FakeMedia>();
    // E and F are two letters of one stick, disk 3. H is a separate disk and is also where the job
    // below keeps its backups.
    media_->drives = {usb("E", {"E", "F"}, 3, 32 * kGiB), usb("H", {"H"}, 4, 64 * kGiB)};
    media_->iso = root_ + "/iso/Vaultwick-Recovery.iso";
    engine::SetRecoveryMedia(media_);
    engine::Job job;
    job.ID = "j1";
    job.Name = "Office files";
    job.Type = engine::JobType::Versioned;
    job.Sources = {"C:\\Data"};
    // The drive letter is lower case on purpose: the routes must still connect this job with drive
    // H.
    job.Dest = "h:\\Backups";
    ASSERT_TRUE(store_->Update([&](engine::Settings& s) {
      s.Jobs = {job};
      return Ok();
    }));
  }
  void TearDown() override {
    // A test that stops at a failed assertion can leave a build waiting. Releasing it, cancelling
    // the tasks and waiting for them to end comes before the media is removed, so no build is
    // still using it by then.
    media_->release();
    for (const auto& t : manager_->taskTable().Tasks()) manager_->taskTable().Cancel(t.ID);
    for (const auto& t : manager_->taskTable().Tasks()) waitEnd(t.ID);
    engine::SetRecoveryMedia(nullptr);
    ConsoleFixture::TearDown();
  }

  // Polls without a time limit, so a task that never ends hangs the test here. An unknown id gives
  // an empty Task, whose status then fails the caller's checks.
  engine::Task waitEnd(const std::string& id) {
    for (;;) {
      auto t = manager_->taskTable().Task(id);
      if (!t || !t->Running) return t ? *t : engine::Task{};
      std::this_thread::yield();
    }
  }
  bool logged(const engine::Task& t, const std::string& level, const std::string& msg) {
    for (const auto& l : t.Log)
      if (l.Level == level && l.Msg == msg) return true;
    return false;
  }

  std::shared_ptr<FakeMedia> media_;
};

TEST_F(RecoveryRoutesTest, StatusNamesKitDrivesWithTheirBackupsAndTheIso) {
  Reply r = get("/api/recovery/status");
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = r.json();
  EXPECT_EQ(j["adk"], Json::parse(R"({"installed":true,"winpe":true,"root":"C:\\Kits\\10\\","adk_url":")" +
                                  std::string(kADKDownloadURL) + "\"}"));
  ASSERT_EQ(j["usb"].size(), 2u);
  EXPECT_EQ(j["usb"][0]["letters"], Json::parse(R"(["E","F"])"));
  EXPECT_EQ(j["usb"][0]["backup"], "");
  EXPECT_EQ(j["usb"][1]["backup"], "Office files");
  EXPECT_EQ(j["iso"], media_->iso);
  EXPECT_EQ(j["iso_exists"], false);
  // A folder of the ISO's name is no ISO file.
  stdfs::create_directories(media_->iso);
  EXPECT_EQ(get("/api/recovery/status").json()["iso_exists"], false);
  // The empty folder has to go first, or the file could not be created under the same name.
  stdfs::remove(media_->iso);
  std::ofstream(media_->iso) << "iso";
  EXPECT_EQ(get("/api/recovery/status").json()["iso_exists"], true);
}

TEST_F(RecoveryRoutesTest, BuildRefusalsAnswerInOrderAndCreateNoTask) {
  stdfs::create_directories(root_ + "/empty-drivers");
  struct Case {
    std::string body;
    std::string error;
    bool kit = true;
  };
  // Each refusal row is built to get as far as the check it names. Disk 2 comes with the right
  // size (34359738368 is 32 GiB) and disk 3 with a wrong one, so number and size are shown to be
  // compared separately. F is refused although it lies on the same stick as E, because only the
  // drive's main letter can be chosen. The row without the kit has a valid drive and confirmation,
  // which leaves the kit as the reason. The driver rows name no drive and therefore need no
  // confirmation.
  const std::vector<Case> cases = {
      {"{not json", "Bad request"},
      {R"({"usb": 5})", "Bad request"},
      {R"({"usb": "C", "confirm": "ERASE C"})", "Choose the USB drive."},
      {R"({"usb": "EF"})", "Choose the USB drive."},
      {R"({"usb": " e:\\ ", "confirm": "ERASE F"})",
       "Type ERASE E to confirm that everything on drive E: will be deleted."},
      {R"({"usb": "G", "confirm": "erase g"})",
       "Drive G: is not a USB drive. For safety only USB drives can be made bootable."},
      {R"({"usb": "F", "confirm": "erase f"})",
       "Drive F: is not a USB drive. For safety only USB drives can be made bootable."},
      {R"({"usb": "H", "confirm": "erase h"})",
       "Drive H: holds the backups of \xE2\x80\x9COffice files\xE2\x80\x9D. Use a separate USB pen drive (8 GB or more) for recovery."},
      {R"({"usb": "E", "confirm": "erase e", "disk": 2, "size": 34359738368})",
       "Drive E: has changed since the page was shown. Check the drive and click Check again."},
      {R"({"usb": "E", "confirm": "erase e", "disk": 3, "size": 8})",
       "Drive E: has changed since the page was shown. Check the drive and click Check again."},
      {R"({"usb": "E", "confirm": "erase e"})",
       "Install the Windows ADK and the Windows PE add-on first (see the steps on this page).", false},
      {R"({"drivers": "drivers"})", "The drivers folder must be a full path, such as D:\\Drivers."},
      {R"({"drivers": "C:\\"})", "Choose a folder that holds only drivers \xE2\x80\x93 not a whole drive, a system folder or a data folder."},
      {R"({"drivers": "C:\\Windows\\INF"})", "Choose a folder that holds only drivers \xE2\x80\x93 not a whole drive, a system folder or a data folder."},
      {R"({"drivers": ")" + root_ + R"("})", "Choose a folder that holds only drivers \xE2\x80\x93 not a whole drive, a system folder or a data folder."},
      {R"({"drivers": ")" + root_ + R"(/missing"})", "The drivers folder was not found: " + root_ + "/missing"},
      {R"({"drivers": ")" + root_ + R"(/empty-drivers"})", "The drivers folder holds no .inf files: " + root_ + "/empty-drivers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Set anew for every row, so the one row without the kit does not affect those after it.
    media_->adk.WinPE = c.kit;
    Reply r = call("POST", "/api/recovery/build", c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_TRUE(manager_->taskTable().Tasks().empty());
  EXPECT_TRUE(media_->requests.empty());
}

TEST_F(RecoveryRoutesTest, UsbBuildRunsAsTheRecoveryTaskAndReportsTheDrive) {
  // The .inf file lies one level below the folder given in the request, so the search for drivers
  // has to go into subfolders.
  stdfs::create_directories(root_ + "/drv/net");
  std::ofstream(root_ + "/drv/net/e1000.inf") << "[Version]";
  // The drive is given as a lower-case path and the confirmation with spaces around it; both must
  // be accepted. Disk and size match drive E, so the check for a changed drive passes.
  Reply r = post("/api/recovery/build", Json{{"usb", "e:\\"}, {"confirm", " erase e "}, {"drivers", root_ + "/drv"},
                                             {"disk", 3}, {"size", 32 * kGiB}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = r.json()["task"];
  // A second build while the first is registered.
  Reply again = post("/api/recovery/build", Json{{"usb", ""}});
  // The first build cannot have ended yet, since the fake holds it until release() below. The
  // conflict therefore does not depend on timing.
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.error(), "a recovery drive is already being made");

  media_->release();
  engine::Task t = waitEnd(id);
  EXPECT_EQ(t.Kind, "recovery");
  EXPECT_EQ(t.JobID, "recovery");
  EXPECT_EQ(t.JobName, "Recovery USB");
  EXPECT_EQ(t.Status, "ok");
  EXPECT_EQ(t.Message, "Recovery USB ready on drive E: \xE2\x80\x93 it is bootable. Keep it with the backup drive.");
  EXPECT_EQ(*t.Result, Json::parse(R"({"iso":"","usb":"E"})"));
  EXPECT_EQ(t.Progress.Phase, "Copying Windows PE files (copype)");
  EXPECT_TRUE(logged(t, "info", "Copying Windows PE files (copype)"));
  EXPECT_TRUE(logged(t, "warn", "a warning of the build"));
  ASSERT_EQ(media_->requests.size(), 1u);
  EXPECT_EQ(media_->requests[0].usb, "E");
  EXPECT_EQ(media_->requests[0].disk, 3);
  EXPECT_EQ(media_->requests[0].size, 32 * kGiB);
  // The builder gets a Windows path with a drive, not the slash form that was posted.
  EXPECT_EQ(media_->requests[0].drivers, "C:" + winpath::FromSlash(root_ + "/drv"));

  // The slot is free again: an ISO build follows.
  Reply iso = post("/api/recovery/build", Json{{"usb", ""}});
  // This build needs no release of its own, as the flag is still set from the first one.
  ASSERT_EQ(iso.status, 200) << iso.body;
  engine::Task t2 = waitEnd(iso.json()["task"]);
  EXPECT_EQ(t2.Message, "Recovery ISO saved: " + media_->iso);
  EXPECT_EQ(*t2.Result, (Json{{"iso", media_->iso}, {"usb", ""}}));
}

TEST_F(RecoveryRoutesTest, BuildWaitsForTheDiskSlotAndStopsWhenCancelled) {
  // The test takes the disk slot itself, so the build has to queue behind it. Calling the returned
  // function later gives the slot back.
  auto held = manager_->acquireHeavy(Context::Background(), "Disk image", {});
  ASSERT_TRUE(held);
  Reply r = post("/api/recovery/build", Json{{"usb", ""}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = r.json()["task"];
  // Cancelling only after this line has appeared makes sure that the task is stopped while it
  // waits for the slot.
  for (;;) {  // the waiting line comes first
    auto t = manager_->taskTable().Task(id);
    if (t && !t->Log.empty()) break;
    std::this_thread::yield();
  }
  EXPECT_EQ(post("/api/recovery/build", Json{{"usb", ""}}).status, 409);
  EXPECT_TRUE(manager_->taskTable().Cancel(id));
  engine::Task t = waitEnd(id);
  EXPECT_EQ(t.Status, "cancelled");
  EXPECT_EQ(t.Message, "Stopped.");
  EXPECT_TRUE(logged(t, "info",
                     "Waiting \xE2\x80\x93 another disk task is running (Disk image). This starts by itself when it is finished."));
  // The builder was never called: the cancel ended the task before it got the slot.
  EXPECT_TRUE(media_->requests.empty());
  (*held)();

  // Cancelled while building: "cancelled", never "error".
  Reply b = post("/api/recovery/build", Json{{"usb", ""}});
  ASSERT_EQ(b.status, 200);
  const std::string id2 = b.json()["task"];
  // A recorded request means that the build has entered the fake. Nothing releases it in this test
  // before TearDown, so the cancel below is what ends it.
  for (;;) {
    std::lock_guard<std::mutex> lk(media_->mu);
    if (!media_->requests.empty()) break;
  }
  manager_->taskTable().Cancel(id2);
  engine::Task t2 = waitEnd(id2);
  EXPECT_EQ(t2.Status, "cancelled");
  EXPECT_EQ(t2.Message, "Stopped.");
}

TEST_F(RecoveryRoutesTest, BuildErrorEndsTheTaskWithItsText) {
  media_->failWith = "copype did not create boot.wim";
  // Released before the request is posted, so the build does not wait and goes straight to its
  // failure.
  media_->release();
  Reply r = post("/api/recovery/build", Json{{"usb", ""}});
  ASSERT_EQ(r.status, 200);
  engine::Task t = waitEnd(r.json()["task"]);
  EXPECT_EQ(t.Status, "error");
  EXPECT_EQ(t.Message, "copype did not create boot.wim");
  EXPECT_TRUE(logged(t, "error", "copype did not create boot.wim"));
}

}  // namespace
}  // namespace vw::console

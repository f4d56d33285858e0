// Image jobs end to end: backup runs of a job of type "image" through the
// job manager, with shadow copies as folder copies, the stand-in DISM making
// real WIM files (read back with wimlib) and the stand-in PowerShell
// answering the layout query; chains, retention, every refusal and failure,
// stopping, the check, and the version list.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/text.h"
#include "base/winpath.h"
#include "engine/config.h"
#include "engine/format.h"
#include "engine/handoff.h"
#include "engine/history.h"
#include "engine/manager.h"
#include "image/chain.h"
#include "image/job.h"
#include "image_fixture.h"
#include "platform/winsys.h"

namespace vw::image {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using engine::LogLine;
using engine::RunRecord;
using testing::ImageMachine;

// DiskJob gives the job this ID, and StartBackup, StartVerify and ReadHistory look it up by the
// same one, so every caller must use the constant.
constexpr const char* kJobID = "0a1b2c3d4e5f";
// Equals Dest and RepoSub of the default DiskJob joined together. Change one of them and this
// path, the log lines built from it and kJobHost must follow.
constexpr const char* kJobFolder = "E:\\Vaultwick\\OFFICE-PC\\Disk image";
// The same folder as the test host sees it, where drive E: is the folder "e". Host, ReadHost and
// WriteHost take this form, while loadChains and imageVersions take the Windows form above.
constexpr const char* kJobHost = "e/Vaultwick/OFFICE-PC/Disk image";

// A test calls Make first, because m_ is null until then and Run, Check and HeavySlotFree all go
// through it. Run and Check start a task and hand its id to Wait, which returns the finished task
// for the Has and Record helpers to inspect. Time moves only when a test advances clock_, so chain
// ids and version names can be written out as constants.
class ImageJob : public ImageMachine {
 protected:
  // The base sets up the machine first, as the files below are written into its drives. The
  // hibernation file and the System Volume Information folder are there to be left out: a test
  // that compares the full contents of C.wim fails if either is imaged.
  void SetUp() override {
    ImageMachine::SetUp();
    Register();
    // Chain ids and version names come from this time: a first run gives the chain 20261216-132000
    // and the version "2026-12-16 13:20". Changing it breaks those literals throughout the tests.
    clock_ = std::make_unique<FakeClock>(Time::FromLocalCivil(2026, 12, 16, 13, 20, 0));
    WriteHost("c/Users/ann/Documents/letter.txt", "Dear customer");
    WriteHost("c/Program Files/Tally/tally.exe", std::string(300000, 'T'));
    WriteHost("c/hiberfil.sys", "hibernation");
    WriteHost("c/System Volume Information/tracking.log", "vss");
    WriteHost("d/Scans/scan1.pdf", "scan one");
  }

  // The manager is stopped and both kinds of routines are waited for before it is released, and
  // only then does the base take down the machine they work on. m_ is null here when a test never
  // called Make or released the manager itself.
  void TearDown() override {
    if (m_) {
      m_->Stop(20s);
      m_->waitRoutines();
      m_->waitTaskRoutines();
      m_.reset();
    }
    ImageMachine::TearDown();
  }

  // ImageKeep 2 and ImageFullDays 30 are the limits the chain test steps over with its clock, so
  // the days it advances depend on them.
  static engine::Job DiskJob(std::vector<std::string> sources = {"C:\\", "D:\\"}, std::string dest = "E:\\") {
    engine::Job j;
    j.ID = kJobID;
    j.Name = "Disk image";
    j.Type = engine::JobType::Image;
    j.Sources = std::move(sources);
    j.Dest = std::move(dest);
    j.RepoSub = "Vaultwick\\OFFICE-PC\\Disk image";
    j.Sched.Mode = "manual";
    j.ImageKeep = 2;
    j.ImageFullDays = 30;
    j.Enabled = true;
    return j;
  }

  // Replaces the job list in the stored configuration with this one job and builds a manager over
  // that store. The reference stays good until the next Make or until m_ is reset.
  engine::Manager& Make(const engine::Job& job) {
    auto store = engine::LoadStoreFrom(winpath::Join(platform::dataDir(), "config.json"));
    auto st = store->Update([&](engine::Settings& s) {
      s.Jobs = {job};
      return Ok();
    });
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot
    // stand in a function that returns one.
    EXPECT_TRUE(st) << st.error().message();
    m_ = engine::NewManager(store, *clock_);
    return *m_;
  }

  // Polls the task table until the task is no longer running. The limit is measured on the steady
  // clock, since the fake clock stands still while a task works. After 60 seconds the test is
  // marked as failed and the loop ends.
  engine::Task Wait(const std::string& id) {
    auto until = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      auto t = m_->taskTable().Task(id);
      if (!t || !t->Running) break;
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "task " << id << " still running";
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    // A task can be marked as finished while its routines are still winding up. Waiting for them
    // here lets a test look at folders, snapshots and history, or change the machine, without
    // racing them.
    m_->waitRoutines();
    m_->waitTaskRoutines();
    return *m_->taskTable().Task(id);
  }

  // A refused start is recorded as a failure and gives an empty task, so the caller's own check of
  // Status reports it too. The error text is read only when there is an error.
  engine::Task Run() {
    auto id = m_->StartBackup(kJobID, "manual");
    EXPECT_TRUE(id) << (id ? "" : id.error().message());
    return id ? Wait(*id) : engine::Task{};
  }

  engine::Task Check() {
    auto id = m_->StartVerify(kJobID, engine::CheckDepth::Quick);
    EXPECT_TRUE(id) << (id ? "" : id.error().message());
    return id ? Wait(*id) : engine::Task{};
  }

  // Compares the whole message and the level, so a changed word in a log line fails the test.
  // Lines that contain a duration need HasLineAround.
  static bool HasLine(const engine::Task& t, const std::string& level, const std::string& msg) {
    return std::any_of(t.Log.begin(), t.Log.end(),
                       [&](const LogLine& l) { return l.Level == level && l.Msg == msg; });
  }
  // A line with this beginning and end (the middle is a duration).
  static bool HasLineAround(const engine::Task& t, const std::string& head, const std::string& tail) {
    return std::any_of(t.Log.begin(), t.Log.end(), [&](const LogLine& l) {
      return l.Level == "info" && HasPrefix(l.Msg, head) && HasSuffix(l.Msg, tail);
    });
  }
  static std::string Log(const engine::Task& t) {
    std::string out;
    for (const auto& l : t.Log) out += l.Level + ": " + l.Msg + "\n";
    return out;
  }
  // A task without a result and a result that does not parse both fail the test. The record is
  // still returned, with whatever was read, so the checks after it can run.
  static RunRecord Record(const engine::Task& t) {
    RunRecord r;
    EXPECT_TRUE(t.Result && RunRecord::FromJSON(*t.Result, r));
    return r;
  }

  // Lists what is on disk and not what loadChains accepts, so foreign and damaged chains are
  // included. The result is sorted because directory_iterator promises no order, and it is empty
  // when no chains folder exists yet.
  std::vector<std::string> ChainFolders() const {
    std::vector<std::string> out;
    if (!stdfs::exists(Host(std::string(kJobHost) + "/chains"))) return out;
    for (const auto& e : stdfs::directory_iterator(Host(std::string(kJobHost) + "/chains"))) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string ChainHost(const std::string& id, const std::string& file = "") const {
    return Host(std::string(kJobHost) + "/chains/" + id + (file.empty() ? "" : "/" + file));
  }

  // The disk-task slot is free when it can be taken without waiting.
  bool HeavySlotFree() {
    // With a context that is already cancelled, acquireHeavy has to give up where it would
    // otherwise wait, so a held slot shows as a failure at once. On success the result is the
    // release function, which is called straight away so that the probe does not keep the slot
    // itself.
    Context done = Context().WithCancel();
    done.Cancel();
    auto r = m_->acquireHeavy(done, "probe", [](std::string_view, std::string_view) {});
    if (!r) return false;
    (*r)();
    return true;
  }

  // Declared before m_ and therefore destroyed after it, because the manager is given *clock_.
  std::unique_ptr<FakeClock> clock_;
  std::shared_ptr<engine::Manager> m_;
};

// Four runs against ImageKeep 2 and ImageFullDays 30. They fall on 2026-12-16 at 13:20 and 14:20,
// 2027-01-15 at 14:20 and 2027-02-15 at 14:20. The second joins the first chain, while the third
// and the fourth each start a new one.
TEST_F(ImageJob, ChainsGrowThenRenewAndOldOnesGo) {
  Make(DiskJob());
  // A foreign chain and a damaged one, older than everything: never
  // listed, reused or removed.
  WriteHost(std::string(kJobHost) + "/chains/20200101-000000/chain.json",
            R"({"format": "other-image-2", "id": "20200101-000000", "created": "2020-01-01T00:00:00Z"})");
  WriteHost(std::string(kJobHost) + "/chains/20200102-000000/chain.json", "{\"format\": \"vaultwick-image-1\",");
  // What the drive holds at the moment of its snapshot is what is imaged.
  snaps_->afterCreate = [&](const std::string& v) {
    // The letter changes right after the snapshot of C:. The first image must still hold "Dear
    // customer", which fails if the capture reads the live drive. The new text turns up in the
    // second image.
    if (v == "C:") WriteHost("c/Users/ann/Documents/letter.txt", "Changed after the snapshot");
  };

  engine::Task first = Run();
  ASSERT_EQ(first.Status, "ok") << first.Message << "\n" << Log(first);
  // The 45.0 GB is the used space the machine reports, 40 for C: and 5 for D:, and not the size of
  // the few test files. The written amount depends on how the WIM files turn out, so it is taken
  // from the run's own record.
  EXPECT_EQ(first.Message,
            "Done. Full image created: 45.0 GB of drive C:, D:, " + engine::humanBytes(Record(first).NewStored) +
                " written. Restore with the Vaultwick Recovery USB.");
  const std::string chainA = "20261216-132000";
  EXPECT_EQ(ChainFolders(), (std::vector<std::string>{"20200101-000000", "20200102-000000", chainA}));
  EXPECT_TRUE(HasLine(first, "info",
                      "Disk: Samsung SSD 980 500GB, 465.8 GB, GPT/UEFI, 5 partitions; Dell Inc. OptiPlex 7090 "
                      "Microsoft Windows 11 Pro"))
      << Log(first);
  EXPECT_TRUE(HasLine(first, "info", std::string("Starting a new full image in ") + kJobFolder + "\\chains\\" + chainA));
  EXPECT_TRUE(HasLine(first, "info", "Snapshot of drive D: created"));
  EXPECT_TRUE(HasLine(first, "info", "Imaging drive C: (40.0 GB used)\xE2\x80\xA6"));
  EXPECT_TRUE(HasLineAround(first, "Drive D: imaged in ", "s (image 1 in D.wim)")) << Log(first);
  RunRecord rec = Record(first);
  EXPECT_EQ(rec.Point, "2026-12-16 13:20");
  EXPECT_EQ(rec.TotalSize, 45 * testing::kGiB);
  EXPECT_EQ(rec.ReadBytes, 45 * testing::kGiB);
  EXPECT_GT(rec.NewStored, 0);
  EXPECT_GE(rec.RepoSize, rec.NewStored);
  EXPECT_EQ(rec.DestFree, 1000 * testing::kGiB);
  EXPECT_TRUE(rec.Snapshot);
  EXPECT_EQ(rec.Warnings, 0);
  // Both snapshots must be gone and the disk-task slot given back once a run ends. The failing and
  // stopped runs in the other tests are held to the same rule.
  EXPECT_EQ(snaps_->Live(), 0u);
  EXPECT_TRUE(HeavySlotFree());

  // The image is the drive as it was at the snapshot, less the exclusions.
  auto wimC = testing::wimImages(ChainHost(chainA, "C.wim"));
  ASSERT_EQ(wimC.size(), 1u);
  EXPECT_EQ(wimC[0].name, "C 2026-12-16 13:20");
  EXPECT_EQ(wimC[0].description, "Disk image on OFFICE-PC");
  auto files = testing::wimFiles(ChainHost(chainA, "C.wim"), 1, root_);
  // Files under ProgramData are kept out of the comparison, because the service keeps its own data
  // there. Everything else is compared as a whole map, so one file too many fails as surely as a
  // missing one.
  std::map<std::string, std::string> outsideData;
  for (const auto& [path, data] : files) {
    if (!HasPrefix(path, "ProgramData/")) outsideData[path] = data;
    EXPECT_FALSE(HasPrefix(path, "ProgramData/Vaultwick/snap")) << path;
  }
  EXPECT_EQ(outsideData, (std::map<std::string, std::string>{
                             {"Program Files/Tally/tally.exe", std::string(300000, 'T')},
                             {"Users/ann/Documents/letter.txt", "Dear customer"}}));
  EXPECT_EQ(testing::wimFiles(ChainHost(chainA, "D.wim"), 1, root_),
            (std::map<std::string, std::string>{{"Scans/scan1.pdf", "scan one"}}));

  // The readme is written once and then left as the user keeps it.
  EXPECT_NE(ReadHost(std::string(kJobHost) + "/HOW TO RESTORE.txt").find("Vaultwick disk image\n===================="),
            std::string::npos);
  WriteHost(std::string(kJobHost) + "/HOW TO RESTORE.txt", "my own notes");

  // An hour later: one more version in the same chain, one more image per file.
  snaps_->afterCreate = nullptr;
  WriteHost("d/Scans/scan2.pdf", "scan two");
  clock_->Advance(1h);
  engine::Task second = Run();
  ASSERT_EQ(second.Status, "ok") << second.Message << "\n" << Log(second);
  EXPECT_TRUE(HasPrefix(second.Message, "Done. Changes added to the image: 45.0 GB of drive C:, D:, "));
  EXPECT_TRUE(HasLine(second, "info", "Adding to the image started 16-12-2026 (only changed files are stored)"));
  EXPECT_TRUE(HasLineAround(second, "Drive C: imaged in ", "s (image 2 in C.wim)")) << Log(second);
  auto chains = loadChains(kJobFolder);
  // Three folders are on disk at this point, but the foreign and the damaged chain do not load,
  // which leaves one.
  ASSERT_EQ(chains.size(), 1u);
  ASSERT_EQ(chains[0].Versions.size(), 2u);
  EXPECT_EQ(chains[0].Versions[1].Name, "2026-12-16 14:20");
  // Index maps a drive letter to the image number inside that drive's WIM file, counted from 1.
  // The second run added one image to each file, hence 2 and 2.
  EXPECT_EQ(chains[0].Versions[1].Index, (std::map<std::string, int64_t>{{"C", 2}, {"D", 2}}));
  EXPECT_EQ(testing::wimImages(ChainHost(chainA, "D.wim")).size(), 2u);
  EXPECT_EQ(testing::wimFiles(ChainHost(chainA, "D.wim"), 2, root_)["Scans/scan2.pdf"], "scan two");
  EXPECT_EQ(testing::wimFiles(ChainHost(chainA, "C.wim"), 2, root_)["Users/ann/Documents/letter.txt"],
            "Changed after the snapshot");
  EXPECT_EQ(ReadHost(std::string(kJobHost) + "/HOW TO RESTORE.txt"), "my own notes");

  // Past image_full_days: a new chain; with image_keep 2 the third chain
  // takes the oldest one away.
  clock_->Advance(std::chrono::hours(24 * 30));
  // 30 days and one hour have passed since the chain began on 2026-12-16 at 13:20, so this run
  // starts a new one. Two readable chains now exist, which ImageKeep 2 still allows.
  engine::Task third = Run();
  ASSERT_EQ(third.Status, "ok") << third.Message;
  EXPECT_TRUE(HasPrefix(third.Message, "Done. Full image created: "));
  // An old chain whose id names a path elsewhere: retention removes the
  // folder it was found in, never the path its id names.
  WriteHost("e/keep/precious.txt", "keep me");
  ImageChain odd;
  odd.ID = "..\\..\\..\\keep";
  odd.Created = Time::FromLocalCivil(2010, 1, 1, 0, 0, 0);
  odd.Volumes = {"C", "D"};
  odd.Versions.resize(1);
  odd.Dir = std::string(kJobFolder) + "\\chains\\20100101-000000";
  stdfs::create_directories(ChainHost("20100101-000000"));
  ASSERT_TRUE(odd.save());
  clock_->Advance(std::chrono::hours(24 * 31));
  // 31 days after the third run, so this starts another chain. The readable ones are now those of
  // 2010, December, January and February. The newest two stay and the others go, while the two
  // unreadable folders are neither counted nor touched.
  engine::Task fourth = Run();
  ASSERT_EQ(fourth.Status, "ok") << fourth.Message;
  EXPECT_TRUE(HasLine(fourth, "info", "Old full image from 16-12-2026 removed")) << Log(fourth);
  EXPECT_TRUE(HasLine(fourth, "info", "Old full image from 01-01-2010 removed")) << Log(fourth);
  EXPECT_EQ(ChainFolders(),
            (std::vector<std::string>{"20200101-000000", "20200102-000000", "20270115-142000", "20270215-142000"}));
  EXPECT_EQ(ReadHost("e/keep/precious.txt"), "keep me");

  // History comes back newest first, so entry 0 is the fourth run.
  auto history = engine::ReadHistory(kJobID, 0);
  ASSERT_EQ(history.size(), 4u);
  EXPECT_EQ(history[0].Kind, "backup");
  EXPECT_EQ(history[0].Point, "2027-02-15 14:20");
}

TEST_F(ImageJob, AFailedCaptureLeavesNoNewChainAndAnUnchangedRecord) {
  Make(DiskJob());
  // The rule matches only the capture into D.wim, so C: is imaged normally and the run fails
  // halfway, with one WIM file already written. The error message takes "Error: 112", the first
  // line with text, and not the explanation below it.
  ScriptDism({{{"match", "D.wim\n/CaptureDir"}, {"output", "\r\nError: 112\r\n\r\nThere is not enough space on the disk.\r\n"},
               {"exit", 112}}});
  engine::Task failed = Run();
  EXPECT_EQ(failed.Status, "error");
  EXPECT_EQ(failed.Message, "Imaging drive D: failed: Error: 112");
  EXPECT_TRUE(ChainFolders().empty());
  EXPECT_EQ(snaps_->Live(), 0u);
  EXPECT_TRUE(HeavySlotFree());

  stdfs::remove(State("dism.json"));
  // The clock has not moved, so this run needs the same chain id as the failed one. It can succeed
  // only because the failed run removed its folder, since an existing chain folder is never taken
  // over.
  engine::Task made = Run();
  ASSERT_EQ(made.Status, "ok") << made.Message;
  const std::string id = ChainFolders().at(0);
  // Kept as raw text, so that even a rewrite with the same meaning would show as a difference.
  const std::string before = ReadHost(std::string(kJobHost) + "/chains/" + id + "/chain.json");

  // Adding fails after C: was appended: the record stays byte for byte.
  ScriptDism({{{"match", "D.wim\n/CaptureDir"}, {"output", "Error: 112\r\n"}, {"exit", 112}}});
  clock_->Advance(1h);
  engine::Task addFailed = Run();
  EXPECT_EQ(addFailed.Status, "error");
  EXPECT_EQ(ReadHost(std::string(kJobHost) + "/chains/" + id + "/chain.json"), before);
  EXPECT_EQ(ChainFolders(), std::vector<std::string>{id});

  // The next version's index comes from the file's real count.
  stdfs::remove(State("dism.json"));
  clock_->Advance(1h);
  engine::Task added = Run();
  ASSERT_EQ(added.Status, "ok") << added.Message;
  auto chains = loadChains(kJobFolder);
  ASSERT_EQ(chains.at(0).Versions.size(), 2u);
  // C.wim holds three images: one from the good run, one from the run that failed at D:, and this
  // one. D.wim has two, as its failed capture wrote nothing. An index counted from the recorded
  // versions would give 2 for C: and would restore the image of the failed run.
  EXPECT_EQ(chains[0].Versions[1].Index, (std::map<std::string, int64_t>{{"C", 3}, {"D", 2}}));
}

// Each case gets a fresh machine description, job and manager, but the clock stands still, so
// every run wants the chain id 20261216-132000. The last case plants a folder of that name on E:
// and leaves it there, so it has to stay last: a case after it that writes to E: would meet that
// folder.
TEST_F(ImageJob, RefusalsComeBeforeAnythingIsWritten) {
  // arrange changes the description and the job before either is used, and message is the complete
  // text the task must end with. In the case without room, the drive is one byte short of 27 GiB
  // and is refused, although both figures are rounded to 27.0 GB in the message.
  struct Case {
    const char* name;
    std::function<void(Json&, engine::Job&)> arrange;
    std::string message;
  } cases[] = {
      {"FAT32 destination", [](Json&, engine::Job& j) { j.Dest = "F:\\"; },
       "The backup drive F:\\ is formatted as FAT32, which cannot hold files over 4 GB. Format it as NTFS or exFAT "
       "(or use a NAS) for disk images."},
      {"drive gone", [](Json&, engine::Job& j) { j.Sources = {"C:\\", "Q:\\"}; },
       "Drive Q: was not found on this computer."},
      {"no room for a full image",
       [](Json& d, engine::Job&) { d["drives"][2]["free"] = 27 * testing::kGiB - 1; },
       "Not enough space on the backup drive: about 27.0 GB needed, 27.0 GB free. Remove old data or use a bigger "
       "drive."},
      {"snapshot failed", [](Json& d, engine::Job&) { d["shadow_copies"] = Json::array({"C"}); },
       "Snapshot of drive D: failed: snapshot failed: VSS error: Snapshots are not supported for volume D:\\"},
      // A folder of this very second (another chain, or one left by a
      // crash) is never taken over, so this run's failure can't remove it.
      {"a chain folder of the same second", [this](Json&, engine::Job&) {
         WriteHost(std::string(kJobHost) + "/chains/20261216-132000/C.wim", "older image");
       },
       "Cannot write to the backup location: Cannot create a file when that file already exists."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json desc = Description();
    engine::Job job = DiskJob();
    c.arrange(desc, job);
    Install(desc);
    Make(job);
    // Read after arrange, so a folder planted by the case counts as already there. The run may
    // neither add to this list nor take from it.
    const auto folders = ChainFolders();
    engine::Task t = Run();
    EXPECT_EQ(t.Status, "error");
    EXPECT_EQ(t.Message, c.message);
    EXPECT_EQ(ChainFolders(), folders);
    EXPECT_EQ(snaps_->Live(), 0u);
    EXPECT_TRUE(HeavySlotFree());
    // Released before the next case installs another machine. Run has already waited for the
    // routines, so nothing is using the manager any more.
    m_.reset();
  }
  EXPECT_EQ(snaps_->Created(), 1);  // only the snapshot of C: before D:'s failed
  EXPECT_EQ(ReadHost(std::string(kJobHost) + "/chains/20261216-132000/C.wim"), "older image");
}

TEST_F(ImageJob, AnExFATDriveWithUnknownSpaceAndNoLayoutStillImages) {
  Json desc = Description();
  desc["drives"][4].erase("free");  // X: (exFAT), free space unknown
  Install(desc);
  // PowerShell cannot read the layout.
  stdfs::create_directories(State(""));
  // The temporary stream closes at the end of this statement, so the script is complete on disk
  // before a run can read it. The output holds no layout object, which is why the warning quotes
  // the exit status and not "Access denied".
  std::ofstream(State("powershell.json")) << R"({"rules": [{"match": "Get-Partition", "output": "Get-Partition : Access denied", "exit": 1}]})";
  Make(DiskJob({"C:\\"}, "X:\\Images"));
  engine::Task t = Run();
  ASSERT_EQ(t.Status, "ok") << t.Message << "\n" << Log(t);
  EXPECT_TRUE(HasLine(t, "warn",
                      "Could not read the disk layout (exit status 1); the recovery USB will use a standard layout."));
  // The one warning is the missing layout. Unknown free space neither refuses the run nor adds a
  // warning, and it is recorded as -1.
  EXPECT_EQ(Record(t).Warnings, 1);
  EXPECT_EQ(Record(t).DestFree, -1);
  auto views = imageVersions("X:\\Images\\Vaultwick\\OFFICE-PC\\Disk image");
  ASSERT_EQ(views.size(), 1u);
  // Model and OS come from the layout, so they are empty, while the volumes are still known
  // without it.
  EXPECT_EQ(views[0].Model, "");
  EXPECT_EQ(views[0].OS, "");
  EXPECT_EQ(views[0].Volumes, std::vector<std::string>{"C:"});
}

TEST_F(ImageJob, StoppingWhileWaitingOrCapturingKeepsThePreviousImagesSafe) {
  auto& m = Make(DiskJob());
  // Takes the disk-task slot under another task's name, so the backup has to queue behind it and
  // mention that name in its log.
  auto held = m.acquireHeavy(Context(), "Recovery USB", [](std::string_view, std::string_view) {});
  ASSERT_TRUE(held);
  auto id = m.StartBackup(kJobID, "manual");
  ASSERT_TRUE(id);
  const std::string waiting =
      "Waiting \xE2\x80\x93 another disk task is running (Recovery USB). This starts by itself when it is finished.";
  // Waits up to 10 seconds (2000 times 5 ms) for the log line, so that the cancel arrives while
  // the task is really queued. The ASSERT below tells a timeout from success.
  for (int i = 0; i < 2000 && !HasLine(*m.taskTable().Task(*id), "info", waiting); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(HasLine(*m.taskTable().Task(*id), "info", waiting)) << Log(*m.taskTable().Task(*id));
  EXPECT_EQ(ChainFolders().size(), 1u);  // the new chain's folder exists while it waits
  m.taskTable().Cancel(*id);
  engine::Task waited = Wait(*id);
  EXPECT_EQ(waited.Status, "cancelled");
  EXPECT_EQ(waited.Message, kMsgImageStopped);
  EXPECT_TRUE(ChainFolders().empty());
  // The slot is taken before any snapshot is made, so a job stopped in the queue has none to clean
  // up.
  EXPECT_EQ(snaps_->Created(), 0);
  (*held)();

  // Inside a capture.
  ScriptDism({{{"match", "D.wim\n/CaptureDir"}, {"sleep_ms", 30000}}});
  id = m.StartBackup(kJobID, "manual");
  ASSERT_TRUE(id);
  // The capture of D: sleeps for 30 seconds and this loop gives up after about 20, so the cancel
  // falls inside the capture. C.wim is complete by then, yet the whole folder must go, because the
  // new chain has no finished version.
  for (int i = 0; i < 4000 && !HasLine(*m.taskTable().Task(*id), "info", "Imaging drive D: (5.0 GB used)\xE2\x80\xA6"); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  m.taskTable().Cancel(*id);
  engine::Task capturing = Wait(*id);
  EXPECT_EQ(capturing.Status, "cancelled") << capturing.Message;
  EXPECT_EQ(capturing.Message, kMsgImageStopped);
  EXPECT_TRUE(ChainFolders().empty());
  EXPECT_EQ(snaps_->Live(), 0u);
  EXPECT_TRUE(HeavySlotFree());
}

TEST_F(ImageJob, TheCheckCountsEveryImageFile) {
  Make(DiskJob());
  // A check before the first image ends as an error with its own message, and not as a healthy
  // result with zero images.
  engine::Task none = Check();
  EXPECT_EQ(none.Status, "error");
  EXPECT_EQ(none.Message, kMsgNoImageYet);

  ASSERT_EQ(Run().Status, "ok");
  const std::string id = ChainFolders().at(0);
  const std::string dir = std::string(kJobFolder) + "\\chains\\" + id;
  engine::Task healthy = Check();
  EXPECT_EQ(healthy.Status, "ok") << Log(healthy);
  EXPECT_EQ(healthy.Message, "Disk images are readable: 1 full image(s), 1 restore point(s).");
  EXPECT_TRUE(HasLine(healthy, "info", dir + "\\C.wim: OK (1 image(s))"));
  EXPECT_TRUE(HasLine(healthy, "info", healthy.Message));

  // A version that records more images than the file holds, and a file
  // that is no image at all.
  Json chain = Json::parse(ReadHost(std::string(kJobHost) + "/chains/" + id + "/chain.json"));
  // C.wim holds one image, so a recorded index of 3 points past its end. The file itself is intact
  // and only the comparison with chain.json can find this.
  chain["versions"][0]["index"]["C"] = 3;
  WriteHost(std::string(kJobHost) + "/chains/" + id + "/chain.json", DumpJSON(chain, 2));
  WriteHost(std::string(kJobHost) + "/chains/" + id + "/D.wim", "not an image");
  engine::Task broken = Check();
  EXPECT_EQ(broken.Status, "error");
  // Both files are counted, so the check must go on after the first bad one.
  EXPECT_EQ(broken.Message, "2 image file(s) could not be read. Make a new full image to a healthy drive.");
  EXPECT_TRUE(HasLine(broken, "error", dir + "\\C.wim: no images found")) << Log(broken);
  EXPECT_TRUE(HasLine(broken, "error", dir + "\\D.wim: Error: 1392")) << Log(broken);
  // Checks are kept in the same history as backups, with the kind "verify".
  auto history = engine::ReadHistory(kJobID, 0);
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history[0].Kind, "verify");
  EXPECT_EQ(history[0].Message, broken.Message);

  Json desc = Description();
  // Entry 2 of the drives is E:, the backup drive. The manager is not rebuilt, so the check has to
  // notice by itself that the drive has gone.
  desc["drives"][2]["present"] = false;
  Install(desc);
  engine::Task away = Check();
  EXPECT_EQ(away.Status, "error");
  EXPECT_EQ(away.Message, "Backup location not available: E:\\");
}

TEST_F(ImageJob, VersionsAreListedNewestFirst) {
  // No job has run and the folder does not exist yet, which must give an empty list.
  EXPECT_TRUE(imageVersions(kJobFolder).empty());
  Make(DiskJob());
  ASSERT_EQ(Run().Status, "ok");
  clock_->Advance(2h);
  ASSERT_EQ(Run().Status, "ok");
  auto views = imageVersions(kJobFolder);
  ASSERT_EQ(views.size(), 2u);
  // The used figure is 45 GiB in bytes (45 × 1073741824). The time ends in Z but equals the local
  // time set on the clock, so this text expects the local zone to be UTC. The newest version was
  // added to a chain, so its full flag is false.
  EXPECT_EQ(DumpJSON(views[0].ToJSON()),
            R"({"chain":"20261216-132000","name":"2026-12-16 15:20","time":"2026-12-16T15:20:00Z","full":false,)"
            R"("used":48318382080,"volumes":["C:","D:"],"computer":"OFFICE-PC","model":"Dell Inc. OptiPlex 7090",)"
            R"("firmware":"UEFI","os":"Microsoft Windows 11 Pro"})");
  EXPECT_TRUE(views[1].Full);
}

// The whole road: an image job makes two versions of C: and D:, then
// bootmend, started from the recovery medium on this computer, restores the
// newest onto a new disk. The restored drives hold exactly the files of
// that version; the restored Windows' registry is prepared for the new disk
// and its own bcdboot makes the boot files.
TEST_F(ImageJob, RestoredByBootmendOntoANewDisk) {
  WriteHost("c/Windows/System32/config/SYSTEM",
            R"({"keys": {"MountedDevices": {"\\DosDevices\\C:": "01"},)"
            R"( "ControlSet001\\Services\\storahci": {"Start": 3},)"
            R"( "ControlSet002\\Services\\stornvme": {"Start": 3}}})");
  const std::string tools = std::getenv("VW_TOOLS_DIR");
  // The tool is placed inside the imaged Windows folder, so it reaches the new disk only through
  // the restore. The recorded program path further down shows that this copy was the one that ran.
  stdfs::copy_file(tools + "/bcdboot", Host("c/Windows/System32/bcdboot.exe"));
  Make(DiskJob());
  engine::Task first = Run();
  ASSERT_EQ(first.Status, "ok") << first.Message << "\n" << Log(first);
  // One file changed, one removed and one added between the versions. Restoring the first version,
  // or mixing the two, would differ from the expected files in at least one of these.
  WriteHost("c/Users/ann/Documents/letter.txt", "Dear customer, again");
  stdfs::remove(Host("c/Program Files/Tally/tally.exe"));
  WriteHost("d/Scans/2026/scan2.pdf", std::string(70000, 'S'));
  clock_->Advance(1h);
  engine::Task second = Run();
  ASSERT_EQ(second.Status, "ok") << second.Message << "\n" << Log(second);
  // What the newest version holds: the drives now, without what images
  // leave out and without the service's own data folder, which changes
  // after its snapshot.
  auto imaged = [&](const std::string& folder) {
    auto files = testing::treeFiles(folder);
    std::erase_if(files, [](const auto& f) {
      return f.first == "hiberfil.sys" || HasPrefix(f.first, "System Volume Information/") ||
             HasPrefix(f.first, "ProgramData/");
    });
    return files;
  };
  // Nothing has written to these folders since the second run, so they still match its snapshot
  // outside the parts that imaged drops.
  const auto wantC = imaged(Host("c")), wantD = imaged(Host("d"));
  // Names first, so that a difference is shown without the files' bytes.
  auto names = [](const std::map<std::string, std::string>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.first + " (" + std::to_string(f.second.size()) + " bytes)");
    return out;
  };

  // The recovery environment on this computer: its own drive X:, the backup
  // drive E: on a USB disk, the stick it started from, and a new disk 0.
  stdfs::create_directories(Host("pe/x"));
  WriteHost("pe/u/sources/boot.wim", "boot image");
  auto part = [](const char* letter, int64_t size) {
    return Json{{"number", 1}, {"type", "Basic"}, {"size", size}, {"letter", letter}};
  };
  // Drive E: maps to the same host folder "e" the job wrote to, which is how the recovery
  // environment finds the images. Disk 0 has no partitions, and the backup drive and the stick sit
  // on disks of their own.
  Json pe = {
      {"computer_name", "MINWINPC"},
      {"environment", {{"SystemDrive", "X:"}, {"SystemRoot", "X:\\Windows"}, {"TEMP", "X:\\Windows\\TEMP"}}},
      {"firmware", "UEFI"},
      {"system_root_host", "pe/x/Windows"},
      {"drives", Json::array({{{"letter", "X"}, {"host", "pe/x"}, {"type", "ramdisk"}},
                              {{"letter", "E"}, {"host", "e"}, {"type", "removable"}, {"label", "Backup"}},
                              {{"letter", "U"}, {"host", "pe/u"}, {"type", "removable"}}})},
      {"disks", Json::array({{{"number", 0}, {"size", 256 * testing::kGiB}, {"product", "New SSD"}, {"bus", 17}},
                             {{"number", 1}, {"size", 2000 * testing::kGiB}, {"product", "Backup"}, {"bus", 7},
                              {"partitions", Json::array({part("E", 2000 * testing::kGiB)})}},
                             {{"number", 2}, {"size", 16 * testing::kGiB}, {"product", "Stick"}, {"bus", 7},
                              {"partitions", Json::array({part("U", 16 * testing::kGiB)})}}})},
  };
  WriteHost("pe.json", DumpJSON(pe, 2));
  // bootmend reads one answer per line from standard input. A question added, dropped or moved in
  // its dialogue shifts all the answers after it.
  WriteHost("typed.txt", "1\n1\n1\nERASE\nn\n");
  // The single quotes keep paths with spaces in one piece for the shell. Both output streams go to
  // one file, which is printed if the run fails.
  const std::string cmd = "VW_MACHINE='" + Host("pe.json") + "' '" + std::string(VW_BINARY_DIR) +
                          "/bin/bootmend' < '" + Host("typed.txt") + "' > '" + Host("bootmend.out") + "' 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << ReadHost("bootmend.out");
  const std::string out = ReadHost("bootmend.out");
  EXPECT_NE(out.find("   1.  2026-12-16 14:20  OFFICE-PC   C:,D:     changes"), std::string::npos) << out;
  EXPECT_NE(out.find("\n  Restore finished in "), std::string::npos) << out;

  // The restored drives, by the letters the new partitions took.
  auto peState = [&](const std::string& file) { return ReadHost("pe.json.state/" + file); };
  Json disk0 = Json::parse(peState("disks.json"))["disks"][0];
  // Leads from each new partition's letter to the host folder with its files. Below, T is the
  // restored C:, V the restored D: and S the partition with the boot files.
  std::map<std::string, std::string> hostOf;
  for (const auto& p : disk0["partitions"]) hostOf[p.value("letter", "")] = p.value("host", "");
  const auto gotC = imaged(hostOf["T"]), gotD = imaged(hostOf["V"]);
  EXPECT_EQ(names(gotC), names(wantC));
  // Compared through EXPECT_TRUE, because EXPECT_EQ would print the contents of the files on a
  // mismatch.
  EXPECT_TRUE(gotC == wantC);
  EXPECT_EQ(names(gotD), names(wantD));
  EXPECT_TRUE(gotD == wantD);
  EXPECT_EQ(testing::treeFiles(hostOf["V"]).at("Scans/2026/scan2.pdf"), std::string(70000, 'S'));

  Json hive = Json::parse(peState("reg-hives.json"))["hives"]["T:\\Windows\\System32\\config\\SYSTEM"]["keys"];
  // The old entries tie drive letters to the old disk, so the key must be there but empty.
  EXPECT_EQ(hive["MountedDevices"], Json::object());
  EXPECT_EQ(hive["ControlSet001\\Services\\storahci"]["Start"], 0);
  EXPECT_EQ(hive["ControlSet002\\Services\\stornvme"]["Start"], 0);
  // The whole file is compared, so bcdboot must have run exactly once, with these arguments.
  EXPECT_EQ(peState("bcdboot.runs"),
            R"({"args":["T:\\Windows","/s","S:","/f","UEFI"],"program":"T:\\Windows\\System32\\bcdboot.exe"})"
            "\n");
  EXPECT_TRUE(stdfs::exists(hostOf["S"] + "/EFI/Microsoft/Boot/BCD"));
}

}  // namespace
}  // namespace vw::image

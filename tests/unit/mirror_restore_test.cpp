// Mirror points (folders seen as restore points) and restores from them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mirror/point.h"
#include "mirror/restore.h"
#include "mirror/run.h"
#include "mirror/versions.h"
#include "mirror_fixture.h"
#include "repo/browse.h"
#include "repo/errors.h"

namespace vw::mirror {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::LogLines;
using testing::Mar14;


// Sets up files on a simulated machine, mirrors them with RunMirror, turns the resulting folders
// into points with mirrorPoint and writes them back with restoreMirror, checking files, counts,
// log lines and progress reports. Mirror has to come before Point where a test needs mirrored
// content, and a point asked for again within 30 seconds of fake time is the cached one, so tests
// move the clock to see later changes. The same clock names the version folders and the copies
// made by "keep-both". Log lines and reports belong to the latest Restore call and are lost at the
// next.
std::vector<std::string> Paths(const repo::Point& p) {
  std::vector<std::string> v;
  for (const auto& e : p.Entries) v.push_back(e.P);
  return v;
}

class MirrorRestoreTest : public testing::MirrorFixture {
 protected:
  // Mirror points are cached process-wide by folder: every test has its own.
  MirrorRestoreTest()
      : clock_(Mar14()),
        kMirror("D:\\Backup\\" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name())),
        kCur(kMirror + "\\Current") {}

  // A failed run is recorded as a fatal failure, but that leaves this helper alone: the calling
  // test goes on. Version folders of the runs are named after clock_, so two runs that move files
  // need the clock advanced between them.
  void Mirror(const std::vector<std::string>& paths = {"C:\\Data"}) {
    std::vector<repo::Source> sources;
    auto labels = repo::UniqueLabels(paths);
    // Path and label are paired by index, and the tests expect "C:\Data" to get the label
    // "C_Data". The empty third field is the read root: the files are read from the path itself.
    for (size_t i = 0; i < paths.size(); ++i) sources.push_back({paths[i], labels[i], ""});
    MirrorCounts n;
    Status st = RunMirror(Context(), {.MirrorDir = kMirror, .Sources = sources, .KeepDays = 30}, &n, clock_);
    ASSERT_TRUE(st) << st.error().message();
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. On failure the
  // result is null, so a test that dereferences it at once relies on the name being accepted. The
  // sources are those the job has now, which may be fewer than the folders found under Current.
  MirrorPointRef Point(const std::string& name, const std::vector<std::string>& sources = {"C:\\Data"}) {
    auto p = mirrorPoint(kMirror, sources, name, clock_);
    EXPECT_TRUE(p) << p.error().message();
    return p ? *p : nullptr;
  }
  // Gives the folder a point was built from: "Current" maps to kCur, while a stamp such as
  // "2025-03-14 103015" maps to the folder of that name under Versions. It has to fit the point
  // handed to restoreMirror, whose entries are relative to that folder.
  std::string SourceDir(const std::string& name) const {
    return name == "Current" ? kCur : kMirror + "\\Versions\\" + name;
  }
  // An empty selection means the whole point, an empty target the original place. The log and the
  // reports start afresh, so expectations after a second call see that call alone.
  repo::RestoreOutcome Restore(const repo::Point& p, const std::vector<std::string>& sel, const std::string& target,
                               const std::string& mode) {
    log_ = std::make_unique<LogLines>();
    reports_.clear();
    return restoreMirror(ctx_, SourceDir(p.Name), p,
                         {.Paths = sel,
                          .Target = target,
                          .Mode = repo::ConflictModeFromText(mode),
                          .Progress = [this](const repo::Progress& pr) { reports_.push_back(pr); },
                          .Log = log_->Func()},
                         clock_);
  }

  FakeClock clock_;
  const std::string kMirror;
  // Built from kMirror, so it must stay declared after it: members are initialised in the order of
  // declaration, not in that of the constructor's list.
  const std::string kCur;
  Context ctx_;
  // Held by pointer because LogLines contains a mutex and cannot be assigned; a fresh log means a
  // new object. The callback from Func() refers to that object, so it must outlive the restore
  // using it.
  std::unique_ptr<LogLines> log_;
  std::vector<repo::Progress> reports_;
};

// --- points ---

TEST_F(MirrorRestoreTest, CurrentIsAPointOfEveryFileInWalkOrder) {
  // Two hours before the clock, so that an entry's time cannot be mistaken for the point's start
  // time.
  const Time t = Mar14().Add(-std::chrono::hours(2));
  Put("C:\\Data\\a\\x.txt", "xx", t);
  Put("C:\\Data\\a.txt", "aaa", t);
  Put("D:\\Data\\Docs\\d.txt", "dddd", t);
  Mirror({"C:\\Data", "D:\\Data"});
  // Written straight into Current, like a copy that was cut off. The point must leave it out and
  // still list half.txt, whose name is the same without the suffix.
  Put(kCur + "\\C_Data\\half.txt.qmbtmp", "partial", t);
  Put(kCur + "\\C_Data\\half.txt", "h", t);
  // Creating C_Data and D_Data gave Current the host's real time. It is set after the last Put so
  // that Started has a known value to be compared with.
  SetMtimeNs(kCur, Mar14().UnixNano());

  auto p = Point("Current", {"C:\\Data", "D:\\Data"});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Name, "Current");
  // Names sorted within each folder, a folder's content where the folder is.
  EXPECT_THAT(Paths(*p), ElementsAre("C_Data/a/x.txt", "C_Data/a.txt", "C_Data/half.txt", "D_Data/Docs/d.txt"));
  // Index 1 is a.txt, since folder "a" sorts before "a.txt" and its x.txt takes index 0.
  EXPECT_EQ(p->Entries[1].S, 3);
  EXPECT_EQ(p->Entries[1].M, t.UnixNano());
  EXPECT_EQ(p->Files, 4);
  // 2 + 3 + 1 + 4 bytes; the 7 bytes of the temporary file are not counted.
  EXPECT_EQ(p->TotalSize, 10);
  EXPECT_TRUE(p->Started.Equal(Mar14()));
  ASSERT_EQ(p->Sources.size(), 2u);
  EXPECT_EQ(p->Sources[1].Path, "D:\\Data");
  EXPECT_EQ(p->Sources[1].Label, "D_Data");

  // The repository's read side works on it unchanged.
  std::vector<std::string> top;
  for (const auto& it : repo::Browse(*p, "")) top.push_back(it.Name);
  EXPECT_THAT(top, ElementsAre("C:\\Data", "D:\\Data"));
  // The query is in upper case and the file's name in lower case, so the search has to ignore
  // case. The original path comes from the source's path followed by what the entry has after its
  // label.
  auto found = repo::Search(*p, "D.TXT", 500);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Orig, "D:\\Data\\Docs\\d.txt");
}

TEST_F(MirrorRestoreTest, PointNamesAreCurrentAndStamps) {
  // One way of being wrong each: the case of "Current", an unknown word, month 13, an underscore
  // where the space belongs, and no name at all.
  for (const char* bad : {"current", "Latest", "2025-13-01 000000", "2025-03-14_093015", ""}) {
    auto p = mirrorPoint(kMirror, {"C:\\Data"}, bad, clock_);
    ASSERT_FALSE(p) << bad;
    EXPECT_EQ(p.error().message(), "unknown restore point");
  }
  // Nothing was mirrored, so this version folder does not exist. A well-formed stamp still gives a
  // point, an empty one, whose start time is read from the name.
  auto p = Point("2025-03-01 120000");
  ASSERT_TRUE(p);
  EXPECT_THAT(p->Entries, IsEmpty());
  EXPECT_TRUE(p->Started.Equal(Time::FromLocalCivil(2025, 3, 1, 12, 0, 0)));
}

TEST_F(MirrorRestoreTest, PointsAreCachedForThirtySeconds) {
  Put("C:\\Data\\a.txt", "a", Mar14());
  Mirror();
  auto first = Point("Current");
  // Put into Current by hand with the clock standing still, so the cached view knows nothing of
  // it.
  Put(kCur + "\\C_Data\\b.txt", "b", Mar14());

  // At 29 seconds the point is still served, at exactly 30 it is built anew. The request at 29
  // seconds must not renew its age, or the one a second later would get the old view again.
  clock_.Advance(std::chrono::seconds(29));
  auto again = Point("Current");
  EXPECT_EQ(again.get(), first.get()) << "the same view within 30 seconds, changes unseen";

  clock_.Advance(std::chrono::seconds(1));
  auto rebuilt = Point("Current");
  EXPECT_NE(rebuilt.get(), first.get());
  EXPECT_THAT(Paths(*rebuilt), ElementsAre("C_Data/a.txt", "C_Data/b.txt"));
  EXPECT_THAT(Paths(*first), ElementsAre("C_Data/a.txt")) << "a caller's point never changes";
}

TEST_F(MirrorRestoreTest, CacheHoldsABoundedNumberOfPoints) {
  // No run is needed here: a folder under Current is enough for a point.
  Put(kCur + "\\C_Data\\a.txt", "a", Mar14());
  auto first = Point("Current");
  // As many other points, each built a second later: the first one goes.
  for (size_t i = 0; i < kMirrorCacheSize; ++i) {
    // Gives each point its own age, so that "Current" is clearly the oldest. The loop takes
    // kMirrorCacheSize seconds in all; while that stays below 30, it is the number of points and
    // not the age that pushes the first one out.
    clock_.Advance(std::chrono::seconds(1));
    Point(mirrorStamp(Mar14().Add(std::chrono::hours(static_cast<int>(i)))));
  }
  // The variable first still holds the old point, so its address cannot be reused by the new one
  // and comparing pointers is meaningful.
  EXPECT_NE(Point("Current").get(), first.get());
}

// --- restores ---

// Three files in each state a destination can be in: absent, present with
// the entry's size and time (other bytes), present and different.
TEST_F(MirrorRestoreTest, ConflictModesFromCurrentAndFromAVersionToTargetAndOriginalPlace) {
  // The two contents differ in size (6 and 8 bytes) and the two times by four hours, so the second
  // run sees all three files as changed and moves the old ones to its version folder.
  const Time t1 = Mar14().Add(-std::chrono::hours(5));
  const Time t2 = Mar14().Add(-std::chrono::hours(1));
  for (const char* f : {"fresh", "same", "diff"}) Put(std::string("C:\\Data\\Sub\\") + f + ".txt", "v1 old", t1);
  Mirror();
  clock_.Advance(std::chrono::hours(1));
  for (const char* f : {"fresh", "same", "diff"}) Put(std::string("C:\\Data\\Sub\\") + f + ".txt", "v2 newer", t2);
  Mirror();
  // Taken before the clock moves on: the second run ran at 10:30:15, and its version folder bears
  // that time and holds the "v1 old" files.
  const std::string stamp = mirrorStamp(clock_.Now());
  clock_.Advance(std::chrono::minutes(5));
  // The name of the kept copy carries the time of the restore, not of the backup: here "diff
  // (restored 2025-03-14 1035).txt", with the suffix before the extension.
  const std::string keepName = "diff (restored " + clock_.Now().Format("%Y-%m-%d %H%M") + ").txt";

  // What one mode does to the three files. The two counts add up to 3, as no file fails here.
  struct Mode {
    const char* mode;
    int restored, skipped;
    bool diffReplaced, keepBoth;
  };
  // "overwrite" writes fresh and diff and leaves same alone; "skip" writes fresh only; "keep-both"
  // writes fresh and puts the backed-up diff beside the user's.
  const Mode modes[] = {
      {"overwrite", 2, 1, true, false},
      {"skip", 1, 2, false, false},
      {"keep-both", 2, 1, false, true},
  };
  // Both elements must be of one type for the list to be deduced, hence c_str().
  for (const std::string name : {"Current", stamp.c_str()}) {
    const bool current = name == "Current";
    const std::string content = current ? "v2 newer" : "v1 old";
    const Time mtime = current ? t2 : t1;
    for (const bool toTarget : {true, false}) {
      // A whole point restored to a target keeps the label as a folder; in the original place the
      // source's path stands instead of it.
      const std::string dir = toTarget ? "D:\\Restore\\C_Data\\Sub\\" : "C:\\Data\\Sub\\";
      for (const Mode& m : modes) {
        SCOPED_TRACE(name + (toTarget ? " to a target, " : " to the original place, ") + m.mode);
        // Each mode starts from a bare destination, which is also what makes fresh.txt absent.
        // Deleting C:\Data does no harm, since the restore reads from the backup folder.
        Remove(toTarget ? "D:\\Restore" : "C:\\Data");
        // Right size and time but other bytes, so the check further down can tell a skipped file
        // from one that was written again.
        Put(dir + "same.txt", std::string(content.size(), 'Z'), mtime);
        Put(dir + "diff.txt", "the user's own", Mar14());
        auto p = Point(name);
        ASSERT_TRUE(p);
        auto out = Restore(*p, {}, toTarget ? "D:\\Restore" : "", m.mode);
        ASSERT_FALSE(out.Err) << out.Err->message();
        EXPECT_EQ(out.Result.Restored, m.restored);
        EXPECT_EQ(out.Result.Skipped, m.skipped);
        EXPECT_EQ(out.Result.Failed, 0);
        // The three files of a point are equally long, so from Current "overwrite" gives 2 * 8 =
        // 16 bytes.
        EXPECT_EQ(out.Result.Bytes, m.restored * static_cast<int64_t>(content.size()));
        EXPECT_EQ(out.Result.Target, toTarget ? "D:\\Restore" : "");
        EXPECT_EQ(Read(dir + "fresh.txt"), content);
        EXPECT_EQ(MtimeNs(dir + "fresh.txt"), mtime.UnixNano());
        EXPECT_EQ(Read(dir + "same.txt"), std::string(content.size(), 'Z')) << "same size and time: skipped";
        EXPECT_EQ(Read(dir + "diff.txt"), m.diffReplaced ? content : "the user's own");
        EXPECT_EQ(Read(dir + keepName), m.keepBoth ? content : "<missing>");
        EXPECT_THAT(Tree(dir.substr(0, dir.size() - 1)).size(), m.keepBoth ? 4u : 3u) << "no temporary file";
        // One report per file before it, and one at the end; skipped files
        // add no bytes.
        ASSERT_EQ(reports_.size(), 4u);
        EXPECT_EQ(reports_[0].Phase, "Restoring");
        EXPECT_EQ(reports_[0].FilesTotal, 3);
        // The total includes files that will be skipped, so the final BytesDone can stay below it:
        // 16 of 24 for "overwrite" from Current.
        EXPECT_EQ(reports_[0].BytesTotal, 3 * static_cast<int64_t>(content.size()));
        // The walk order is diff, fresh, same, so the second report names fresh.txt.
        EXPECT_EQ(reports_[1].Current, dir + "fresh.txt");
        EXPECT_EQ(reports_[3].FilesDone, 3);
        EXPECT_EQ(reports_[3].BytesDone, out.Result.Bytes);
        EXPECT_EQ(reports_[3].Current, "");
      }
    }
  }
}

TEST_F(MirrorRestoreTest, SelectionCutsTheSelectedPathsParent) {
  Put("C:\\Data\\Docs\\2024\\jan.txt", "j", Mar14());
  Put("C:\\Data\\Docs\\2024\\Q1\\feb.txt", "f", Mar14());
  Put("C:\\Data\\Docs\\2025\\mar.txt", "m", Mar14());
  Put("C:\\Data\\report..final.txt", "r", Mar14());
  Mirror();
  auto p = Point("Current");

  // The folder is written with slashes at both ends, jan.txt is already inside it, and the last
  // name holds two dots that are no parent reference. All must be accepted. Cutting C_Data/Docs
  // puts 2024 directly below the target.
  auto out = Restore(*p, {"/C_Data/Docs/2024/", "C_Data/Docs/2024/jan.txt", "C_Data/report..final.txt"}, "D:\\T",
                     "overwrite");
  ASSERT_FALSE(out.Err);
  EXPECT_EQ(out.Result.Restored, 3) << "a file selected twice is restored once";
  EXPECT_THAT(Tree("D:\\T"), ElementsAre("2024\\Q1\\feb.txt", "2024\\jan.txt", "report..final.txt"));
}

TEST_F(MirrorRestoreTest, KeepBothNeverOverwritesAnEarlierRestoredCopy) {
  // Has no extension, so the "(restored ...)" suffix goes at the very end of the name.
  Put("C:\\Data\\README", "backed up", Mar14());
  Mirror();
  Put("C:\\Data\\README", "changed by the user", Mar14().Add(std::chrono::hours(1)));
  auto p = Point("Current");
  ASSERT_FALSE(Restore(*p, {}, "", "keep-both").Err);
  // The clock has not moved, so the second restore would choose this same name again. With the
  // copy edited, it has to go on to " (2)" instead of replacing it.
  Put("C:\\Data\\README (restored 2025-03-14 0930)", "edited restored copy", Mar14());
  ASSERT_FALSE(Restore(*p, {}, "", "keep-both").Err);
  EXPECT_THAT(Tree("C:\\Data"), ElementsAre("README", "README (restored 2025-03-14 0930)",
                                            "README (restored 2025-03-14 0930) (2)"));
  EXPECT_EQ(Read("C:\\Data\\README (restored 2025-03-14 0930)"), "edited restored copy");
  EXPECT_EQ(Read("C:\\Data\\README (restored 2025-03-14 0930) (2)"), "backed up");
}

TEST_F(MirrorRestoreTest, FormerSourcesAreNotRestoredToTheirOriginalPlace) {
  Put("C:\\Data\\a.txt", "a", Mar14());
  Put("C:\\Old\\o.txt", "o", Mar14());
  Mirror({"C:\\Data", "C:\\Old"});
  Remove("C:\\Data");
  Remove("C:\\Old");
  // The job now has only C:\Data.
  auto p = Point("Current", {"C:\\Data"});
  auto out = Restore(*p, {}, "", "overwrite");
  ASSERT_FALSE(out.Err);
  // An empty selection leaves the former source out without failing, although its copy is still in
  // Current.
  EXPECT_EQ(out.Result.Restored, 1);
  EXPECT_FALSE(Has("C:\\Old\\o.txt"));

  // Asked for by name, it is reported, as the repository's restore does.
  out = Restore(*p, {"C_Old/o.txt"}, "", "overwrite");
  ASSERT_FALSE(out.Err);
  EXPECT_EQ(out.Result.Failed, 1);
  EXPECT_THAT(log_->lines,
              ElementsAre("warn: Could not restore C_Old/o.txt: the folder it was backed up from is not known"));
  // To a target it still restores.
  EXPECT_FALSE(Restore(*p, {"C_Old"}, "D:\\T", "overwrite").Err);
  // A target needs no original path, so the label alone is enough to place the file.
  EXPECT_EQ(Read("D:\\T\\C_Old\\o.txt"), "o");
}

TEST_F(MirrorRestoreTest, FullDriveDuringOverwriteKeepsTheOldFile) {
  Put("C:\\Data\\big.bin", std::string(3 << 20, 'n'), Mar14());
  Put("C:\\Data\\small.txt", "s", Mar14());
  Mirror();
  Put("D:\\T\\C_Data\\big.bin", "the user's file", Mar14().Add(std::chrono::hours(1)));
  // The limit of 1 MiB is reached within the 3 MiB file, and small.txt, which comes after it,
  // meets the same full drive. Set after the mirror run and limited to D:\T, it leaves the backup
  // alone.
  Faults().FailWritesAfter("D:\\T", 1 << 20);
  auto out = Restore(*Point("Current"), {}, "D:\\T", "overwrite");
  ASSERT_FALSE(out.Err);
  EXPECT_EQ(out.Result.Failed, 2);
  EXPECT_EQ(out.Result.Restored, 0);
  EXPECT_THAT(log_->lines, ElementsAre("warn: Could not restore D:\\T\\C_Data\\big.bin: the target drive is full",
                                       "warn: Could not restore D:\\T\\C_Data\\small.txt: the target drive is full"));
  EXPECT_THAT(Tree("D:\\T"), ElementsAre("C_Data\\big.bin"));
  // The new content goes to a temporary name first, so the user's file is untouched until the copy
  // is complete.
  EXPECT_EQ(Read("D:\\T\\C_Data\\big.bin"), "the user's file");
}

TEST_F(MirrorRestoreTest, StopEndsWithTheCountsReached) {
  // The stop comes while the nth file is copied: that file fails; only
  // files left undone make the restore end as stopped.
  struct Case {
    int stopAt;
    bool stopped;
  };
  // Stopped at the second of three files, c.txt is left undone and the restore ends as stopped.
  // Stopped at the third, nothing is left, so the result has one failure and no error.
  for (const Case c : {Case{2, true}, Case{3, false}}) {
    SCOPED_TRACE(c.stopAt);
    // Files of the round before would match in size and time and be skipped instead of copied.
    Remove("D:\\T");
    for (const char* f : {"a", "b", "c"}) Put("C:\\Data\\" + std::string(f) + ".txt", std::string(f), Mar14());
    Mirror();
    auto p = Point("Current");
    log_ = std::make_unique<LogLines>();
    // Each round needs its own context, as the one before was cancelled.
    Context ctx;
    int files = 0;
    auto out = restoreMirror(ctx, kCur, *p,
                             {.Target = "D:\\T",
                              .Mode = repo::ConflictMode::kOverwrite,
                              .Progress =
                                  [&](const repo::Progress& pr) {
                                    // A report with a current file comes before that file is
                                    // copied, so the stop hits the file just named. The closing
                                    // report has no current file and must not be counted.
                                    if (!pr.Current.empty() && ++files == c.stopAt) ctx.Cancel();
                                  },
                              .Log = log_->Func()},
                             clock_);
    EXPECT_EQ(out.Err.has_value(), c.stopped);
    if (out.Err) {
      EXPECT_TRUE(Is(*out.Err, repo::ErrStopped));
    }
    EXPECT_EQ(out.Result.Restored, c.stopAt - 1);
    EXPECT_EQ(out.Result.Failed, 1) << "the file being copied when the stop came";
    // For stopAt 2 this is 'a' + 1, so b.txt.
    const std::string cut = "D:\\T\\C_Data\\" + std::string(1, static_cast<char>('a' + c.stopAt - 1)) + ".txt";
    EXPECT_THAT(log_->lines, ElementsAre("warn: Could not restore " + cut + ": backup was stopped"));
    EXPECT_EQ(Tree("D:\\T").size(), static_cast<size_t>(c.stopAt - 1));
  }
}

TEST_F(MirrorRestoreTest, AFailedRenameLeavesNoTemporaryFile) {
  Put("C:\\Data\\a.txt", "new content", Mar14());
  Mirror();
  Put("D:\\T\\C_Data\\a.txt", "the user's file", Mar14().Add(std::chrono::hours(1)));
  // Matches the last step, in which the complete temporary file takes the place of the user's
  // file.
  Faults().Fail("rename", "a.txt.qmbtmp", platform::kErrAccessDenied);
  auto out = Restore(*Point("Current"), {}, "D:\\T", "overwrite");
  ASSERT_FALSE(out.Err);
  EXPECT_EQ(out.Result.Failed, 1);
  EXPECT_THAT(log_->lines, ElementsAre("warn: Could not restore D:\\T\\C_Data\\a.txt: access denied"));
  EXPECT_THAT(Tree("D:\\T"), ElementsAre("C_Data\\a.txt"));
  EXPECT_EQ(Read("D:\\T\\C_Data\\a.txt"), "the user's file");
}

TEST_F(MirrorRestoreTest, CopiesUnderNamesWindowsCannotHoldAreReportedAsFailed) {
  // Copies that earlier runs made of such files: restored, they would open
  // a device or lose their dot, so each is named in the log and counted.
  Put(kCur + "\\C_Data\\CON", "console", Mar14());
  // The host's file system takes both names, so the copies can be put into Current directly; a run
  // would refuse to make them.
  Put(kCur + "\\C_Data\\notes.", "notes", Mar14());
  Put(kCur + "\\C_Data\\ok.txt", "ok", Mar14());
  auto out = Restore(*Point("Current"), {}, "D:\\T", "overwrite");
  ASSERT_FALSE(out.Err);
  EXPECT_EQ(out.Result.Restored, 1);
  EXPECT_EQ(out.Result.Failed, 2);
  EXPECT_THAT(log_->lines,
              ElementsAre("warn: Could not restore C_Data/CON: the name is reserved by Windows for the device CON",
                          "warn: Could not restore C_Data/notes.: the name ends in a dot, which Windows does not keep"));
  EXPECT_THAT(Tree("D:\\T"), ElementsAre("C_Data\\ok.txt"));

  // Selected alone, the file is still reported rather than "nothing to
  // restore".
  out = Restore(*Point("Current"), {"C_Data/CON"}, "D:\\T", "overwrite");
  // The point has an entry to restore, so a failure is counted; the error is kept for a selection
  // that yields nothing.
  ASSERT_FALSE(out.Err) << out.Err->message();
  EXPECT_EQ(out.Result.Failed, 1);
}

TEST_F(MirrorRestoreTest, CopiesAreFlushedInBatchesAndAFailedFlushKeepsTheUsersFiles) {
  constexpr int kFiles = 30;
  for (int i = 0; i < kFiles; ++i) Put("C:\\Data\\f" + std::to_string(i) + ".txt", "mirrored", Mar14());
  Mirror();
  // The counts expected for one way the volume's flush can end. All 30 files fit in one batch,
  // which is why a single flush covers their contents.
  struct Case {
    std::string name;
    int volumeFlush;  // the Windows error of the volume's flush; 0: it works
    int64_t restored;
    int volumeFlushes;
    int fileFlushes;
  } cases[] = {
      {"the volume flush fails: every file of the batch fails", 1117, 0, 1, 0},
      {"a share: each copy flushed on its own", platform::kErrNotSupported, kFiles, 1, kFiles},
      {"one flush of the volume for the contents, one for the names", 0, kFiles, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew each round, with another size and a time an hour later, so all 30 are conflicts
    // again and none is skipped as already restored.
    for (int i = 0; i < kFiles; ++i)
      Put("D:\\T\\C_Data\\f" + std::to_string(i) + ".txt", "the user's", Mar14().Add(std::chrono::hours(1)));
    platform::testing::FlushCounts flushes;
    Faults().SetHook(platform::testing::CountFlushes(flushes, c.volumeFlush, ".qmbtmp"));
    auto out = Restore(*Point("Current"), {}, "D:\\T", "overwrite");
    // The hook counts into a variable of this round, so it is taken away before that variable
    // goes.
    Faults().Clear();
    ASSERT_FALSE(out.Err);
    EXPECT_EQ(out.Result.Restored, c.restored);
    EXPECT_EQ(out.Result.Failed, kFiles - c.restored);
    // A flush that fails or is refused is not tried again for the names, so it counts once; a
    // working one counts twice.
    EXPECT_EQ(flushes.volume, c.volumeFlushes);
    EXPECT_EQ(flushes.files, c.fileFlushes);
    EXPECT_EQ(Tree("D:\\T").size(), static_cast<size_t>(kFiles)) << "no temporary file is left";
    // After a failed flush no rename may have happened, so all the user's files must still be
    // there.
    for (int i = 0; i < kFiles; ++i)
      EXPECT_EQ(Read("D:\\T\\C_Data\\f" + std::to_string(i) + ".txt"), c.restored ? "mirrored" : "the user's");
  }
}

TEST_F(MirrorRestoreTest, EmptySelectionOfAnEmptyPointIsNothingToRestore) {
  auto out = Restore(*Point("2025-03-01 120000"), {}, "D:\\T", "overwrite");
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(out.Err->message(), "nothing to restore");
  // The target is filled in even though the restore ends with an error.
  EXPECT_EQ(out.Result.Target, "D:\\T");
}

}  // namespace
}  // namespace vw::mirror

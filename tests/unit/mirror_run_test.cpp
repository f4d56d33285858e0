// Mirror runs: copies, versions, the sweep, the failure rules and pruning.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mirror/run.h"
#include "mirror/versions.h"
#include "mirror_fixture.h"
#include "repo/errors.h"

namespace vw::mirror {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::LogLines;
using testing::Mar14;

// Runs RunMirror from simulated source folders into one backup folder and checks what lands in
// Current, what moves to the run's version folder, and the counts, phases and log lines reported.
// A typical test puts files, runs, changes the source, moves the clock with Later and runs again;
// without that move two runs would share a version folder. Counts, log and phases describe the
// latest run only. Injected faults stay active until they are cleared or the test ends.
const std::string kMirror = "D:\\Backup\\Job";
const std::string kCur = "D:\\Backup\\Job\\Current";

class MirrorRunTest : public testing::MirrorFixture {
 protected:
  MirrorRunTest() : clock_(Mar14()) {}

  // One run of the sources (their labels as the job engine makes them).
  Status Run(const std::vector<std::string>& paths = {"C:\\Data"}, int keepDays = 30,
             std::vector<std::string> excludes = {}) {
    // Sources are built anew for each run, so a test can change the paths, the exclusions or the
    // days to keep between two runs on the same backup folder.
    std::vector<repo::Source> sources;
    auto labels = repo::UniqueLabels(paths);
    for (size_t i = 0; i < paths.size(); ++i) sources.push_back({paths[i], labels[i], ""});
    log_ = std::make_unique<LogLines>();
    phases_.clear();
    MirrorOptions opts{.MirrorDir = kMirror,
                       .Sources = sources,
                       .KeepDays = keepDays,
                       .Excludes = excludes,
                       .SkipPaths = {kMirror},
                       .Progress =
                           [this](const repo::Progress& p) {
                             // Reports of the same phase in a row are kept as one entry, so tests
                             // compare the order of phases without depending on the number of
                             // files. A phase that came back later would show up twice.
                             if (phases_.empty() || phases_.back() != p.Phase) phases_.push_back(p.Phase);
                           },
                       .Log = log_->Func()};
    // The counts are not cleared here: the tests rely on the run setting them anew, also when it
    // fails.
    return RunMirror(ctx_, opts, &n_, clock_);
  }
  // The version folder of a run at clock time t.
  static std::string Ver(const Time& t) { return kMirror + "\\Versions\\" + mirrorStamp(t); }
  // Stamps are exact to the second, so one second is enough to give the next run a version folder
  // of its own.
  void Later(int seconds) { clock_.Advance(std::chrono::seconds(seconds)); }

  FakeClock clock_;
  Context ctx_;
  // Filled by the latest run; a test must check it before running again.
  MirrorCounts n_;
  std::unique_ptr<LogLines> log_;
  std::vector<std::string> phases_;
};

TEST_F(MirrorRunTest, ChangedAndDeletedFilesMoveToTheRunsVersionFolder) {
  const Time t0 = Mar14().Add(-std::chrono::hours(24));
  Put("C:\\Data\\a.txt", "old a", t0);
  Put("C:\\Data\\Docs\\b.txt", "bee", t0);
  Put("C:\\Data\\Docs\\Deep\\c.txt", "sea", t0);

  ASSERT_TRUE(Run());
  EXPECT_EQ(n_.Files, 3);
  EXPECT_EQ(n_.New, 3);
  EXPECT_EQ(n_.Changed + n_.Removed + n_.Problems, 0);
  // 5 + 3 + 3 bytes: all is new, so all is copied.
  EXPECT_EQ(n_.BytesCopied, 11);
  EXPECT_EQ(n_.TotalBytes, 11);
  EXPECT_EQ(Read(kCur + "\\C_Data\\a.txt"), "old a");
  // The copy takes over the source's time, which is what the next run compares.
  EXPECT_EQ(MtimeNs(kCur + "\\C_Data\\a.txt"), t0.UnixNano());
  EXPECT_THAT(phases_, ElementsAre("Scanning files", "Copying", "Finishing"));
  EXPECT_FALSE(Has(kMirror + "\\Versions")) << "no file moved, no version folder";

  Later(3600);
  // Read before the run, since the version folder is named after the clock at the run: 10:30:15,
  // an hour after the first.
  const Time t1 = clock_.Now();
  Put("C:\\Data\\a.txt", "new a!", t1);
  Remove("C:\\Data\\Docs\\Deep");
  Put("C:\\Data\\n.txt", "n", t1);
  ASSERT_TRUE(Run());
  EXPECT_EQ(n_.Files, 3);
  EXPECT_EQ(n_.New, 1);
  EXPECT_EQ(n_.Changed, 1);
  EXPECT_EQ(n_.Removed, 1);
  EXPECT_EQ(n_.Problems, 0);
  // The 6 bytes of the changed file and the 1 of the new one. The total of 10 also includes the 3
  // of the unchanged b.txt.
  EXPECT_EQ(n_.BytesCopied, 7);
  EXPECT_EQ(n_.TotalBytes, 10);
  EXPECT_EQ(mirrorStamp(t1), "2025-03-14 103015");
  // What moved keeps its path below the version folder, label first. Capital letters sort before
  // small ones, so Docs comes before a.txt.
  EXPECT_THAT(Tree(Ver(t1)), ElementsAre("C_Data\\Docs\\Deep\\c.txt", "C_Data\\a.txt"));
  EXPECT_EQ(Read(Ver(t1) + "\\C_Data\\a.txt"), "old a");
  EXPECT_EQ(Read(kCur + "\\C_Data\\a.txt"), "new a!");
  // The emptied folder is gone from Current.
  EXPECT_THAT(Tree(kCur, true), ElementsAre("C_Data\\", "C_Data\\Docs\\", "C_Data\\Docs\\b.txt",
                                            "C_Data\\a.txt", "C_Data\\n.txt"));

  // Nothing changed: nothing copied, no version folder for this run.
  Later(60);
  ASSERT_TRUE(Run());
  EXPECT_EQ(n_.Files, 3);
  EXPECT_EQ(n_.New + n_.Changed + n_.Removed + n_.BytesCopied, 0);
  // Still the one version from the second run: a run that moves nothing adds no entry.
  EXPECT_THAT(listMirrorVersions(kMirror), ElementsAre(mirrorStamp(t1)));
}

TEST_F(MirrorRunTest, UnchangedMeansSameSizeAndTimesAtMostTwoSecondsApart) {
  struct Case {
    const char* name;
    int64_t offsetNs;   // of the copy's time against the source's
    bool resize;        // the source's content changes size, same time
    bool changed;
  };
  // The limit is tried from both sides: exactly two seconds still counts as unchanged, one
  // millisecond more does not. The last case shows that size decides even if the times are equal.
  const Case cases[] = {
      {"2.000 s later", 2'000'000'000, false, false},
      {"2.000 s earlier", -2'000'000'000, false, false},
      {"2.001 s later", 2'001'000'000, false, true},
      {"2.001 s earlier", -2'001'000'000, false, true},
      {"same time, other size", 0, true, true},
  };
  const Time t0 = Mar14().Add(-std::chrono::hours(1));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes away Current and Versions, so each case begins with a first run and no copy from the
    // case before.
    Remove(kMirror);
    Put("C:\\Data\\f.bin", "12345", t0);
    ASSERT_TRUE(Run());
    // Shifts the copy's time rather than the source's, so the difference is just the offset.
    SetMtimeNs(kCur + "\\C_Data\\f.bin", t0.UnixNano() + c.offsetNs);
    if (c.resize) Put("C:\\Data\\f.bin", "123456", t0);
    Later(1);
    ASSERT_TRUE(Run());
    EXPECT_EQ(n_.Changed, c.changed ? 1 : 0);
    // A changed file is copied whole: 6 bytes if it was resized, otherwise 5, even though the
    // content is the same.
    EXPECT_EQ(n_.BytesCopied, c.changed ? (c.resize ? 6 : 5) : 0);
    EXPECT_EQ(Has(Ver(clock_.Now()) + "\\C_Data\\f.bin"), c.changed);
  }
}

TEST_F(MirrorRunTest, FullDriveFailsTheRunAndPutsTheOldCopyBack) {
  const Time t0 = Mar14().Add(-std::chrono::hours(1));
  Put("C:\\Data\\a.txt", "small", t0);
  Put("C:\\Data\\big.bin", std::string(3 << 20, 'o'), t0);
  ASSERT_TRUE(Run());

  // Seven bytes longer and an hour newer, so the run is bound to try to replace the copy.
  Put("C:\\Data\\big.bin", std::string((3 << 20) + 7, 'n'), Mar14());
  // The drive fills up about a third of the way through the new file, after the run has begun to
  // write. Only paths within Current are limited.
  Faults().FailWritesAfter("\\Current\\", (1 << 20) + 100);
  Later(10);
  Status st = Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "cannot write to the backup drive: the backup drive is full");
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes of text.
  EXPECT_TRUE(Read(kCur + "\\C_Data\\big.bin") == std::string(3 << 20, 'o'));
  // The old copy comes back with its own time, so later runs can still compare it.
  EXPECT_EQ(MtimeNs(kCur + "\\C_Data\\big.bin"), t0.UnixNano());
  EXPECT_THAT(Tree(kMirror), ElementsAre("Current\\C_Data\\a.txt", "Current\\C_Data\\big.bin"))
      << "no .qmbtmp file and no empty version folder stay behind";
}

TEST_F(MirrorRunTest, CopiesAreFlushedInBatchesAndAFailedFlushKeepsTheOldCopies) {
  const Time t0 = Mar14().Add(-std::chrono::hours(1));
  for (int i = 0; i < 40; ++i) Put("C:\\Data\\f" + std::to_string(i) + ".txt", "old", t0);
  ASSERT_TRUE(Run());

  // What is expected when the volume's flush ends in one way. The failing case comes first, so the
  // rounds after it also show that the job recovers.
  struct Case {
    std::string name;
    int volumeFlush;  // the Windows error of the volume's flush; 0: it works
    bool ok;
    int fileFlushes;
  } cases[] = {
      {"the volume flush fails", 1117, false, 0},
      {"a share: each copy flushed on its own", platform::kErrNotSupported, true, 40},
      {"one flush of the volume for the batch", 0, true, 0},
  };
  // What Current should hold if a round fails: the content of the last round that worked.
  std::string held = "old";
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // "new 2" and "new 3" are equally long, so the size alone would not show a change. The times
    // do: each round's is ten seconds after the last, well above the two seconds allowed.
    const std::string fresh = "new " + std::to_string(++round);
    for (int i = 0; i < 40; ++i)
      Put("C:\\Data\\f" + std::to_string(i) + ".txt", fresh, Mar14().Add(std::chrono::seconds(10 * round)));
    Faults().Clear();
    platform::testing::FlushCounts flushes;
    Faults().SetHook(platform::testing::CountFlushes(flushes, c.volumeFlush, ".qmbtmp"));
    Later(10);
    Status st = Run();
    // Ends the counting before the variable it writes to goes out of scope, and leaves the next
    // round a working drive.
    Faults().Clear();
    EXPECT_EQ(st.has_value(), c.ok);
    // Contents, then names (a share refuses once and is flushed file by file).
    EXPECT_EQ(flushes.volume, c.volumeFlush == 0 ? 2 : 1);
    EXPECT_EQ(flushes.files, c.fileFlushes);
    for (int i = 0; i < 40; ++i) {
      EXPECT_EQ(Read(kCur + "\\C_Data\\f" + std::to_string(i) + ".txt"), c.ok ? fresh : held) << i;
    }
    if (c.ok) held = fresh;
    // A batch that could not be flushed counts no file as changed, as all 40 old copies are back
    // in place.
    EXPECT_EQ(n_.Changed, c.ok ? 40 : 0);
  }
}

TEST_F(MirrorRunTest, SourceFileReplacedByFolderOrBackDoesNotStickTheJob) {
  const Time t0 = Mar14().Add(-std::chrono::hours(1));
  Put("C:\\Data\\x", "i was a file", t0);
  ASSERT_TRUE(Run());

  // In Current the name x is still taken by a file, which must move away before the folder x can
  // be made. Swept only after copying, it would block y.txt.
  Remove("C:\\Data\\x");
  Put("C:\\Data\\x\\y.txt", "now a folder", t0);
  Later(10);
  const Time t1 = clock_.Now();
  Status st = Run();
  ASSERT_TRUE(st) << st.error().message();
  // The change of kind counts as one new and one removed file, not as a changed one, because the
  // two paths differ.
  EXPECT_EQ(n_.New, 1);
  EXPECT_EQ(n_.Removed, 1);
  EXPECT_EQ(n_.Problems, 0);
  EXPECT_EQ(Read(Ver(t1) + "\\C_Data\\x"), "i was a file");
  EXPECT_EQ(Read(kCur + "\\C_Data\\x\\y.txt"), "now a folder");

  // Now the other way round: the folder x in Current has to be emptied into the version folder and
  // removed before the file can take its name.
  Remove("C:\\Data\\x");
  Put("C:\\Data\\x", "a file again", t0);
  Later(10);
  const Time t2 = clock_.Now();
  ASSERT_TRUE(Run());
  EXPECT_EQ(n_.New, 1);
  EXPECT_EQ(n_.Removed, 1);
  EXPECT_EQ(n_.Problems, 0);
  EXPECT_EQ(Read(Ver(t2) + "\\C_Data\\x\\y.txt"), "now a folder");
  EXPECT_EQ(Read(kCur + "\\C_Data\\x"), "a file again");
}

TEST_F(MirrorRunTest, WhatCannotBeReadKeepsItsCopyInCurrent) {
  const Time t0 = Mar14().Add(-std::chrono::hours(1));
  Put("C:\\Data\\a.txt", "aaa", t0);
  Put("C:\\Data\\locked.txt", "lll", t0);
  Put("C:\\Data\\Sub\\s.txt", "sss", t0);
  Put("C:\\Gone\\g.txt", "ggg", t0);
  ASSERT_TRUE(Run({"C:\\Data", "C:\\Gone"}));
  ASSERT_EQ(n_.New, 4);

  // Both files are changed, so a run that could read them would replace the copies; the unchanged
  // copies at the end prove it did not.
  Put("C:\\Data\\a.txt", "aaa changed", Mar14());
  Put("C:\\Data\\locked.txt", "lll changed", Mar14());
  Remove("C:\\Gone");
  // Three levels of failure: the details of a file, the content of a file and the list of a
  // folder. The deleted C:\Gone adds a whole source that is missing.
  Faults().Fail("lstat", "C:\\Data\\a.txt", platform::kErrAccessDenied);
  Faults().Fail("open", "C:\\Data\\locked.txt", platform::kErrSharingViolation);
  Faults().Fail("readdir", "C:\\Data\\Sub", platform::kErrAccessDenied);
  Later(10);
  ASSERT_TRUE(Run({"C:\\Data", "C:\\Gone"}));
  // The messages of the scan come first. That of locked.txt is last because its details can be
  // read and it fails only when opened for copying.
  EXPECT_THAT(log_->lines, ElementsAre("warn: Cannot open folder C:\\Data\\Sub: access denied",
                                       "warn: Cannot read C:\\Data\\a.txt: access denied",
                                       "error: Folder not found: C:\\Gone",
                                       "warn: Skipped C_Data\\locked.txt: the file is open in another program"));
  EXPECT_EQ(n_.Problems, 4);
  // Only locked.txt counts: a.txt gave no details, and Sub and C:\Gone could not be listed.
  EXPECT_EQ(n_.Files, 1);
  // What was not seen for lack of access must not be taken for deleted, or the sweep would move
  // s.txt, a.txt and g.txt out of Current.
  EXPECT_EQ(n_.New + n_.Changed + n_.Removed, 0);
  EXPECT_THAT(Tree(kMirror), ElementsAre("Current\\C_Data\\Sub\\s.txt", "Current\\C_Data\\a.txt",
                                         "Current\\C_Data\\locked.txt", "Current\\C_Gone\\g.txt"));
  EXPECT_EQ(Read(kCur + "\\C_Data\\a.txt"), "aaa");
  EXPECT_EQ(Read(kCur + "\\C_Data\\locked.txt"), "lll");
}

TEST_F(MirrorRunTest, NamesWindowsCannotHoldAreProblemsAndKeepTheirCopies) {
  const Time t0 = Mar14().Add(-std::chrono::hours(1));
  Put("C:\\Data\\ok.txt", "ok", t0);
  Put("C:\\Data\\CON", "console", t0);
  Put("C:\\Data\\Old.\\in.txt", "in", t0);
  Put("C:\\Data\\a:b.txt", "colon", t0);
  // The byte 0xFF cannot occur in UTF-8, so this name has no valid text form.
  Put("C:\\Data\\bad\xff.txt", "latin-1", t0);
  // The pattern *.tmp must be tried before the name is checked; the other way round, the "?" would
  // add a fifth warning.
  Put("C:\\Data\\skip?.tmp", "excluded: no word about it", t0);
  // Copies an earlier version made of two of them stay where they are.
  Put(kCur + "\\C_Data\\CON", "old console", t0);
  Put(kCur + "\\C_Data\\Old.\\in.txt", "old in", t0);
  ASSERT_TRUE(Run({"C:\\Data"}, 30, {"*.tmp"}));
  EXPECT_THAT(log_->lines,
              ElementsAre("warn: Skipped C_Data\\CON: the name is reserved by Windows for the device CON",
                          "warn: Cannot open folder C:\\Data\\Old.: the name ends in a dot, which Windows does not keep",
                          "warn: Skipped C_Data\\a:b.txt: the name holds \":\", which Windows does not allow",
                          "warn: Skipped C_Data\\bad\xff.txt: the name is not valid Unicode text"));
  EXPECT_EQ(n_.Problems, 4);
  // Only ok.txt can be mirrored; the file below "Old." is lost with its folder and reported once,
  // for the folder.
  EXPECT_EQ(n_.Files, 1);
  // The old copies of CON and in.txt have no readable source now, but that is a problem and no
  // deletion, so the sweep leaves them.
  EXPECT_EQ(n_.Removed, 0);
  EXPECT_THAT(Tree(kMirror), ElementsAre("Current\\C_Data\\CON", "Current\\C_Data\\Old.\\in.txt",
                                         "Current\\C_Data\\ok.txt"));
  EXPECT_EQ(Read(kCur + "\\C_Data\\CON"), "old console");
}

TEST_F(MirrorRunTest, RunFailsWhenNoSourceIsFound) {
  // With at least one source found the run goes on and a missing one is just a problem; here both
  // are missing, so it fails.
  Status st = Run({"C:\\Nothing", "C:\\Neither"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "none of the folders to back up were found");
  // The counts are filled in although the run failed.
  EXPECT_EQ(n_.Problems, 2);
  EXPECT_THAT(log_->lines, ElementsAre("error: Folder not found: C:\\Nothing", "error: Folder not found: C:\\Neither"));
}

TEST_F(MirrorRunTest, UnwritableBackupLocationFailsTheRun) {
  // Creating Current is the first thing that can fail at the destination, and it is reported as a
  // failure of the location as a whole rather than of a file.
  Faults().Fail("mkdir", "Current", platform::kErrAccessDenied);
  Status st = Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "cannot write to the backup location: access denied");
}

TEST_F(MirrorRunTest, ExclusionsAndSkipPathsAreNotMirrored) {
  const Time t0 = Mar14().Add(-std::chrono::hours(1));
  Put("C:\\Data\\keep.txt", "k", t0);
  Put("C:\\Data\\trace.log", "t", t0);
  Put("C:\\Data\\Cache\\c.bin", "c", t0);
  // The pattern matches none of the three files, so all are mirrored and there are copies for the
  // next run to remove.
  ASSERT_TRUE(Run({"C:\\Data"}, 30, {"*.tmp"}));
  ASSERT_EQ(n_.New, 3);

  // A pattern added later moves the excluded copies aside; a path pattern
  // counts from the mirror's own relative path, label first.
  Later(10);
  // Both patterns are in another case than the names, and the second names a folder, so all below
  // it goes too.
  ASSERT_TRUE(Run({"C:\\Data"}, 30, {"*.LOG", "c_data\\cache"}));
  // The two files still exist in the source: being excluded has the same effect on a copy as being
  // deleted.
  EXPECT_EQ(n_.Removed, 2);
  EXPECT_THAT(Tree(kCur), ElementsAre("C_Data\\keep.txt"));
  EXPECT_THAT(Tree(Ver(clock_.Now())), ElementsAre("C_Data\\Cache\\c.bin", "C_Data\\trace.log"));
}

TEST_F(MirrorRunTest, BackupFolderInsideTheSourceIsNotEntered) {
  // The destination lies in the source; the skip path names it in another case.
  Put("D:\\Work\\a.txt", "a", Mar14());
  std::vector<repo::Source> sources = {{"D:\\Work", "Work", ""}};
  // Built by hand because Run always writes to kMirror, which lies outside this source.
  const MirrorOptions opts{
      .MirrorDir = "D:\\Work\\Mirror", .Sources = sources, .KeepDays = 30, .SkipPaths = {"d:\\WORK\\mirror"}};
  ASSERT_TRUE(RunMirror(ctx_, opts, &n_, clock_));
  // The second run matters: now the mirror folder with its copy of a.txt lies in the source, and
  // entering it would copy the mirror into itself and raise Files above 1.
  ASSERT_TRUE(RunMirror(ctx_, opts, &n_, clock_));
  EXPECT_EQ(n_.Files, 1);
  EXPECT_THAT(Tree("D:\\Work\\Mirror"), ElementsAre("Current\\Work\\a.txt"));
}

TEST_F(MirrorRunTest, StoppedRunPutsTheOldCopyBackAndLeavesNoTemporaryFile) {
  const Time t0 = Mar14().Add(-std::chrono::hours(1));
  Put("C:\\Data\\a.bin", std::string(3 << 20, 'o'), t0);
  Put("C:\\Data\\b.txt", "b", t0);
  ASSERT_TRUE(Run());
  Put("C:\\Data\\a.bin", std::string(3 << 20, 'n'), Mar14());
  // Gives the sweep something to do, so that b.txt still being in Current shows it did not run.
  Remove("C:\\Data\\b.txt");

  // Stopped while the second block of the changed file is read.
  int reads = 0;
  Faults().SetHook([&](const std::string& op, const std::string& path) -> std::optional<Error> {
    // The count goes up only for reads of a.bin, since the tests before it are evaluated first.
    // Returning no error lets the read itself succeed, so the run ends through the cancelled
    // context and not through a read failure.
    if (op == "read" && path.find("C:\\Data\\a.bin") != std::string::npos && ++reads == 2) ctx_.Cancel();
    return std::nullopt;
  });
  Later(10);
  Status st = Run();
  ASSERT_FALSE(st);
  // A stop has its own error, so callers can tell it from a drive that cannot be written.
  EXPECT_TRUE(Is(st.error(), repo::ErrStopped));
  EXPECT_THAT(Tree(kMirror), ElementsAre("Current\\C_Data\\a.bin", "Current\\C_Data\\b.txt"))
      << "no sweep, the old copy back, no temporary file";
  EXPECT_TRUE(Read(kCur + "\\C_Data\\a.bin") == std::string(3 << 20, 'o'));
}

TEST_F(MirrorRunTest, ReadRootIsReadAndFormerSourcesStayUntouched) {
  // A shadow-copy view is read in place of the path; messages keep the path.
  Put("C:\\Snap\\a.txt", "from snapshot", Mar14());
  Put("D:\\Backup\\Job\\Current\\Old_Source\\o.txt", "an earlier source", Mar14());
  // C:\Data is not created in this test, so a.txt can come only from C:\Snap. The copy still goes
  // under the label C_Data.
  std::vector<repo::Source> sources = {{"C:\\Data", "C_Data", "C:\\Snap"}};
  ASSERT_TRUE(RunMirror(ctx_, {.MirrorDir = kMirror, .Sources = sources, .KeepDays = 30}, &n_, clock_));
  EXPECT_EQ(Read(kCur + "\\C_Data\\a.txt"), "from snapshot");
  EXPECT_TRUE(Has(kCur + "\\Old_Source\\o.txt")) << "labels that are no longer sources are left alone";
}

TEST_F(MirrorRunTest, PruningDeletesOnlyStampedFoldersOlderThanKeepDays) {
  const std::string vers = kMirror + "\\Versions\\";
  const Time now = Mar14();
  // Counts back in steps of 24 hours from the clock: 8 days before gives "2025-03-06 093015".
  auto stampDaysAgo = [&](int days) { return mirrorStamp(now.Add(-std::chrono::hours(24 * days))); };
  struct Case {
    std::string name;
    bool folder;
    bool kept;
  };
  // With 7 days to keep, the cut-off is 2025-03-07 09:30:15: the stamp ending in 093014 goes, the
  // one ending in 093016 stays. The rest must survive whatever their age seems to be, as they are
  // no folders or no valid stamps.
  const Case cases[] = {
      {stampDaysAgo(8), true, false},
      {mirrorStamp(now.Add(-std::chrono::hours(24 * 7) - std::chrono::seconds(1))), true, false},
      {mirrorStamp(now.Add(-std::chrono::hours(24 * 7) + std::chrono::seconds(1))), true, true},
      {stampDaysAgo(6), true, true},
      {"2001-01-01 000000", false, true},  // a file named like a stamp
      {"2001-13-01 000000", true, true},   // not a date
      {"2001-01-01_000000", true, true},   // a restore point's layout
      {"notes", true, true},
  };
  for (const Case& c : cases) {
    if (c.folder) {
      // The content is dated now, even in the oldest folders, so the age can come only from the
      // folder's name.
      Put(vers + c.name + "\\C_Data\\x.txt", "x", now);
    } else {
      Put(vers + c.name, "x", now);
    }
  }
  // Without a source the run would fail.
  Put("C:\\Data\\a.txt", "a", now);
  // Zero switches pruning off; it does not mean that nothing is kept. It comes first, as the next
  // run deletes.
  ASSERT_TRUE(Run({"C:\\Data"}, 0));
  for (const Case& c : cases) EXPECT_TRUE(Has(vers + c.name)) << "keep days 0 keeps " << c.name;

  ASSERT_TRUE(Run({"C:\\Data"}, 7));
  for (const Case& c : cases) EXPECT_EQ(Has(vers + c.name), c.kept) << c.name;
  // Lists the two valid folders left, oldest first. The file named like a stamp is still on the
  // drive but is not a version.
  EXPECT_THAT(listMirrorVersions(kMirror), ElementsAre(cases[2].name, cases[3].name));
}

TEST(MirrorStampTest, LayoutAndParsing) {
  // This test does without the fixture, so it sets the time zone itself; stamps are local time.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(mirrorStamp(Mar14()), "2025-03-14 093015");
  auto t = parseMirrorStamp("2025-03-14 093015");
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->Equal(Mar14()));
  // A day that 2025 lacks, hour 24, minute 60, second 60, a digit too few, a wrong separator, a
  // word, a digit too many, and a sign where a digit belongs, which a lenient number parser would
  // accept.
  for (const char* bad : {"2025-02-29 000000", "2025-03-14 243015", "2025-03-14 096015", "2025-03-14 093060",
                          "2025-03-14 09301", "2025-03-14_093015", "Current", "2025-03-14 0930155", "+025-03-14 093015"})
    EXPECT_FALSE(parseMirrorStamp(bad)) << bad;
  // 2024 is a leap year, so the day refused above for 2025 is valid here, along with the last
  // second of a day.
  EXPECT_TRUE(parseMirrorStamp("2024-02-29 235959"));
}

// A missing folder gives an empty list and no error, so callers can ask before the first run.
TEST_F(MirrorRunTest, VersionListOfAMissingMirrorIsEmpty) { EXPECT_THAT(listMirrorVersions("D:\\None"), IsEmpty()); }

}  // namespace
}  // namespace vw::mirror

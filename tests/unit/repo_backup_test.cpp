// The backup pass end to end on real folders: backups in a row, carry-over
// of what could not be reached, skip paths, links, excludes, compression
// exceptions, injected read and write failures, progress and cancellation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <sys/stat.h>

#include "base/text.h"
#include "base/winpath.h"
#include "repo/backup.h"
#include "repo/compress.h"
#include "repo/friendly.h"
#include "repo/repo.h"
#include "repo_testutil.h"

namespace vw::repo {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using testing::TempDirTest;
namespace stdfs = std::filesystem;

// The sequence of mt19937 is fixed by its seed, so equal arguments give equal bytes on each run,
// and another seed gives content that shares no chunks with it. Such bytes do not deflate, which
// the compression test relies on.
std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Repeats the word and cuts the result to exactly n bytes, so text(5, "abc ") is "abc a". The
// exact length is what the byte counts in the tests are built on.
std::string text(size_t n, const std::string& word = "backup text ") {
  std::string s;
  while (s.size() < n) s += word;
  s.resize(n);
  return s;
}

// Collects log lines from any thread.
class LogSink {
 public:
  // The returned function keeps a pointer to this sink, so the sink must outlive each run that
  // logs to it.
  BackupOptions::LogFunc Func() {
    return [this](const std::string& level, const std::string& msg) {
      std::lock_guard<std::mutex> lk(mu_);
      lines_.emplace_back(level, msg);
    };
  }
  // Hands out a copy taken under the lock, so a test can sort or compare the lines without holding
  // it.
  std::vector<std::pair<std::string, std::string>> Lines() {
    std::lock_guard<std::mutex> lk(mu_);
    return lines_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lk(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> lines_;
};

class BackupTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    stdfs::create_directories(P("docs"));
    OpenRepo("");
  }

  // The password picks the folder, so the encrypted test can create a second repo beside the plain
  // one from SetUp and switch repo_ over to it. A failed ASSERT leaves only this function, not the
  // calling test.
  void OpenRepo(const std::string& password) {
    auto r = Repo::Create(P(password.empty() ? "repo" : "repo-enc"), password, "PC1", "Docs", "j1",
                          clock_);
    ASSERT_TRUE(r) << r.error().message();
    repo_ = std::move(*r);
  }

  // The Windows path text of a file below the source, as messages show it.
  std::string Win(const std::string& rel) const { return winpath::Join(P("docs"), rel); }

  // The label "Docs" is the first part of each entry path in the points, in place of the real
  // folder. With three workers, log lines and fault hooks can come from several threads at once.
  BackupOptions Options() {
    BackupOptions o;
    o.Sources = {Source{P("docs"), "Docs", ""}};
    o.Workers = 3;
    o.Computer = "PC1";
    o.Job = "Docs";
    o.Log = log_.Func();
    return o;
  }

  Result<Summary> Run(BackupOptions o) {
    // Points are named after the clock, so it must move on before each run: the first is
    // 2024-03-05_143100, the second 2024-03-05_143200.
    clock_.Advance(std::chrono::minutes(1));
    return repo_->Backup(Context::Background(), std::move(o));
  }
  // A function that returns a value cannot use ASSERT, so a failed run is recorded as a test
  // failure and the test goes on with an empty summary.
  Summary MustRun(BackupOptions o) {
    auto s = Run(std::move(o));
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : Summary{};
  }
  Summary MustRun() { return MustRun(Options()); }

  // Relies on the list running from the oldest point to the newest.
  Point Latest() {
    auto l = repo_->ListPoints();
    EXPECT_TRUE(l && !l->empty());
    auto p = repo_->LoadPoint(l->back().Name);
    EXPECT_TRUE(p) << p.error().message();
    return p ? *p : Point{};
  }
  // Looking up a missing path with [] adds an empty entry to the map, so tests that expect a path
  // to be absent ask count() instead.
  static std::map<std::string, Entry> ByPath(const Point& p) {
    std::map<std::string, Entry> m;
    for (const auto& e : p.Entries) m[e.P] = e;
    return m;
  }
  // Keeps the order stored in the point, so comparing with ElementsAre checks the sorting of the
  // entries as well as their presence.
  static std::vector<std::string> Paths(const Point& p) {
    std::vector<std::string> v;
    for (const auto& e : p.Entries) v.push_back(e.P);
    return v;
  }
  // The flags byte of a blob file.
  int BlobFlags(const BlobId& id) const {
    // A blob lies in a subfolder named after the first two hex digits of its id. The flags are its
    // fourth byte; -1 stands for a file too short to have one and can't be mistaken for a byte
    // value.
    const std::string hex = id.Hex();
    const std::string dir = repo_->Encrypted() ? "repo-enc" : "repo";
    const std::string b = ReadHost(P(dir + "/data/" + hex.substr(0, 2) + "/" + hex));
    return b.size() < 4 ? -1 : static_cast<unsigned char>(b[3]);
  }
  // A list that cannot be read also counts as 0.
  size_t PointCount() {
    auto l = repo_->ListPoints();
    return l ? l->size() : 0;
  }

  // Declared before repo_, so it is destroyed after the repo that was given it.
  FakeClock clock_{testing::Mar5()};
  std::unique_ptr<Repo> repo_;
  LogSink log_;
};

// The parameter tells whether the repo is encrypted; both kinds must give the same counts and
// entries.
class BackupInARowTest : public BackupTest, public ::testing::WithParamInterface<bool> {};

TEST_P(BackupInARowTest, ThreeBackupsInARow) {
  if (GetParam()) OpenRepo("secret");
  WriteHost(P("docs/a.txt"), text(3000));
  WriteHost(P("docs/sub/b.txt"), text(100, "b"));
  // Large enough to have its chunks stored in parallel, and holding one
  // stretch twice: its chunks repeat within the file.
  const std::string half = randomBytes(3 << 20, 1);
  WriteHost(P("docs/sub/deep/c.bin"), half + half);
  WriteHost(P("docs/gone.txt"), "to be deleted");
  WriteHost(P("docs/zero.txt"), "");
  stdfs::create_directories(P("docs/empty"));
  stdfs::create_directories(P("docs/emptygone"));

  // First backup: everything is new.
  Summary s1 = MustRun();
  EXPECT_EQ(s1.Status, "ok");
  EXPECT_EQ(s1.Files, 5);
  // Only empty folders are recorded. The folders sub and deep are implied by the paths of the
  // files in them, which leaves empty and emptygone.
  EXPECT_EQ(s1.Folders, 2);
  EXPECT_EQ(s1.NewFiles, 5);
  EXPECT_EQ(s1.Changed, 0);
  EXPECT_EQ(s1.Removed, 0);
  EXPECT_EQ(s1.Skipped, 0);
  // The four sizes are a.txt, b.txt, c.bin with its two halves of 3 MiB, and the 13 bytes of
  // gone.txt; zero.txt adds nothing.
  EXPECT_EQ(s1.TotalSize, 3000 + 100 + (6 << 20) + 13);
  EXPECT_EQ(s1.ReadBytes, s1.TotalSize);
  EXPECT_GT(s1.NewStored, s1.TotalSize);  // frames, no compression asked
  EXPECT_EQ(s1.Computer, "PC1");
  EXPECT_EQ(s1.Job, "Docs");
  EXPECT_EQ(s1.Name, "2024-03-05_143100");
  ASSERT_EQ(s1.Sources.size(), 1u);
  EXPECT_EQ(s1.Sources[0].Label, "Docs");
  EXPECT_EQ(s1.Note, "");
  Point p1 = Latest();
  EXPECT_THAT(Paths(p1), ElementsAre("Docs/a.txt", "Docs/empty", "Docs/emptygone", "Docs/gone.txt",
                                     "Docs/sub/b.txt", "Docs/sub/deep/c.bin", "Docs/zero.txt"));
  auto m1 = ByPath(p1);
  EXPECT_TRUE(m1["Docs/empty"].Dir);
  EXPECT_GE(m1["Docs/sub/deep/c.bin"].C.size(), 4u);
  // Every distinct chunk was written exactly once.
  std::set<std::string> distinct;
  for (const auto& e : p1.Entries) {
    for (const auto& id : e.C) distinct.insert(id.Hex());
  }
  EXPECT_LT(distinct.size(), 4 + m1["Docs/sub/deep/c.bin"].C.size()) << "no chunk repeated";
  EXPECT_EQ(s1.NewBlocks, static_cast<int64_t>(distinct.size()));
  // An empty file has an entry but no chunks, so the loop below rebuilds it as an empty string.
  EXPECT_TRUE(m1["Docs/zero.txt"].C.empty());
  for (const auto& e : p1.Entries) {
    if (e.Dir) continue;
    std::string content;
    for (const auto& id : e.C) content += *repo_->GetBlob(id);
    // The first five characters are "Docs/", the label and its separator; the rest is the path
    // below the real folder.
    EXPECT_EQ(content, ReadHost(P("docs/" + e.P.substr(5)))) << e.P;
  }
  EXPECT_TRUE(log_.Lines().empty());

  // Second backup without changes: no file is opened, nothing is stored.
  std::atomic<int> opens{0};
  // Returning nullopt lets the operation go ahead, so this hook only counts. The path test leaves
  // out the files the repo opens for itself.
  Faults().SetHook([&](const std::string& op, const std::string& path) -> std::optional<Error> {
    if (op == "open" && path.find("docs") != std::string::npos) opens++;
    return std::nullopt;
  });
  Summary s2 = MustRun();
  EXPECT_EQ(opens.load(), 0);
  EXPECT_EQ(s2.ReadBytes, 0);
  EXPECT_EQ(s2.NewBlocks, 0);
  EXPECT_EQ(s2.NewStored, 0);
  EXPECT_EQ(s2.NewFiles + s2.Changed + s2.Removed + s2.Skipped, 0);
  EXPECT_EQ(s2.Files, 5);
  EXPECT_EQ(s2.Name, "2024-03-05_143200");
  Point p2 = Latest();
  ASSERT_EQ(p2.Entries.size(), p1.Entries.size());
  // Unchanged files take their chunk ids and times from the previous point as they are, which is
  // how a run can finish without reading anything.
  for (size_t i = 0; i < p1.Entries.size(); ++i) {
    EXPECT_EQ(p2.Entries[i].P, p1.Entries[i].P);
    EXPECT_TRUE(p2.Entries[i].C == p1.Entries[i].C) << p1.Entries[i].P;
    EXPECT_EQ(p2.Entries[i].M, p1.Entries[i].M);
  }

  // Third: one file touched by a single nanosecond (same content), one
  // file and one empty folder deleted, one file added.
  Faults().SetHook(nullptr);
  const int64_t m = m1["Docs/a.txt"].M;
  // One nanosecond is the smallest step a stored time can show, so this proves times are compared
  // in full. The file is then read again, but its content is already stored and adds no block.
  SetMtime(P("docs/a.txt"), Time::FromUnixNano(m + 1));
  stdfs::remove(P("docs/gone.txt"));
  stdfs::remove(P("docs/emptygone"));
  WriteHost(P("docs/sub/new.txt"), "new");
  Summary s3 = MustRun();
  EXPECT_EQ(s3.Changed, 1);
  EXPECT_EQ(s3.NewFiles, 1);
  // Only files count as removed, so gone.txt counts here and the deleted emptygone shows only in
  // Folders, which drops from 2 to 1.
  EXPECT_EQ(s3.Removed, 1);
  EXPECT_EQ(s3.NewBlocks, 1);  // only the new file's content
  // The touched a.txt is read in full, all 3000 bytes, and new.txt adds 3.
  EXPECT_EQ(s3.ReadBytes, 3000 + 3);
  EXPECT_EQ(s3.Files, 5);
  EXPECT_EQ(s3.Folders, 1);
  auto m3 = ByPath(Latest());
  EXPECT_EQ(m3["Docs/a.txt"].M, m + 1);
  EXPECT_TRUE(m3["Docs/a.txt"].C == m1["Docs/a.txt"].C);
  EXPECT_EQ(m3.count("Docs/gone.txt"), 0u);
}

INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, BackupInARowTest, ::testing::Bool());

TEST_F(BackupTest, SourcesNotFoundAreCarriedOver) {
  stdfs::create_directories(P("pics/x"));
  WriteHost(P("pics/x/p.png"), "png");
  WriteHost(P("docs/a.txt"), "a");
  auto opts = [&] {
    BackupOptions o = Options();
    o.Sources.push_back(Source{P("pics"), "Pics", ""});
    // This folder is never created, so each run with these options ends with a warning, the first
    // one included.
    o.Sources.push_back(Source{P("never"), "Never", ""});
    return o;
  };
  Summary s1 = MustRun(opts());
  EXPECT_EQ(s1.Status, "warn");
  EXPECT_EQ(s1.Note, "1 folder(s) not found; their previous backup is kept");
  EXPECT_EQ(s1.Sources.size(), 3u);
  auto p1 = ByPath(Latest());

  stdfs::rename(P("pics"), P("pics-away"));
  // Drops the line the first run logged about the folder Never, so only the second run's lines are
  // compared below.
  log_.Clear();
  Summary s2 = MustRun(opts());
  EXPECT_EQ(s2.Status, "warn");
  EXPECT_EQ(s2.Note, "2 folder(s) not found; their previous backup is kept");
  // A missing source says nothing about its files, so they must not count as deleted. The carried
  // p.png is also the second of the two files counted below.
  EXPECT_EQ(s2.Removed, 0);
  EXPECT_EQ(s2.Files, 2);
  EXPECT_EQ(s2.Skipped, 0);
  // One line for each missing folder, in the order of the sources. They are logged as errors
  // although the run as a whole only ends with a warning.
  EXPECT_THAT(log_.Lines(), ElementsAre(Pair("error", "Folder not found: " + P("pics")),
                                        Pair("error", "Folder not found: " + P("never"))));
  auto p2 = ByPath(Latest());
  ASSERT_EQ(p2.count("Pics/x/p.png"), 1u);
  EXPECT_TRUE(p2["Pics/x/p.png"].C == p1["Pics/x/p.png"].C);

  // A file that is not a folder counts as not found.
  WriteHost(P("pics"), "a file");
  EXPECT_EQ(MustRun(opts()).Note, "2 folder(s) not found; their previous backup is kept");

  // Nothing found at all, or nothing to back up: no point.
  const size_t before = PointCount();
  BackupOptions none = Options();
  none.Sources = {Source{P("never"), "Never", ""}};
  auto r = Run(none);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "none of the folders to back up were found");
  // An empty list of sources ends in the same error as a list in which nothing is found.
  none.Sources.clear();
  r = Run(none);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "none of the folders to back up were found");
  EXPECT_EQ(PointCount(), before);
}

TEST_F(BackupTest, FoldersAndFilesThatCannotBeReadInTheScanAreCarriedOver) {
  WriteHost(P("docs/sub/a.txt"), "a");
  WriteHost(P("docs/sub/inner/b.txt"), "b");
  stdfs::create_directories(P("docs/sub/emptydir"));
  WriteHost(P("docs/subway.txt"), "not below sub");
  WriteHost(P("docs/c.txt"), "c");
  WriteHost(P("docs/d.txt"), "d");
  MustRun();
  auto p1 = ByPath(Latest());

  // The folder sub cannot be listed, c.txt's details cannot be read, and
  // everything else is gone.
  stdfs::remove(P("docs/subway.txt"));
  stdfs::remove(P("docs/d.txt"));
  // Faults are matched by operation and by a piece of the path in Windows form, hence the
  // backslash although the files are made with forward slashes.
  Faults().Fail("readdir", "docs\\sub", platform::kErrAccessDenied);
  Faults().Fail("lstat", "c.txt", platform::kErrSharingViolation);
  log_.Clear();
  Summary s = MustRun();
  EXPECT_EQ(s.Status, "warn");
  // The unreadable folder counts once, however many files lie below it; c.txt is the other one.
  EXPECT_EQ(s.Skipped, 2);
  // The name subway.txt begins like the unreadable folder sub but lies beside it. Carrying over by
  // bare text prefix, without the separator, would bring the deleted file back and leave only one
  // removed.
  EXPECT_EQ(s.Removed, 2);  // subway.txt and d.txt
  EXPECT_EQ(s.Note, "");
  auto lines = log_.Lines();
  // The order of the lines is not part of the rule being tested, so they are sorted before the
  // comparison.
  std::sort(lines.begin(), lines.end());
  EXPECT_THAT(lines, ElementsAre(Pair("warn", "Cannot open folder " + Win("sub") + ": access denied"),
                                 Pair("warn", "Cannot read " + Win("c.txt") +
                                                  ": the file is open in another program")));
  Point p2 = Latest();
  EXPECT_THAT(Paths(p2), ElementsAre("Docs/c.txt", "Docs/sub/a.txt", "Docs/sub/emptydir",
                                     "Docs/sub/inner/b.txt"));
  auto m2 = ByPath(p2);
  // What is carried over keeps its old chunk ids; for the empty folder both lists are empty.
  for (const auto& [path, e] : m2) EXPECT_TRUE(e.C == p1[path].C) << path;
  EXPECT_EQ(s.Files, 3);
  EXPECT_EQ(s.Folders, 1);
}

TEST_F(BackupTest, FileInUseKeepsThePreviousCopyOrIsLeftOut) {
  WriteHost(P("docs/locked.doc"), text(5000));
  WriteHost(P("docs/ok.txt"), "ok");
  MustRun();
  auto p1 = ByPath(Latest());

  // Changed since, and now held open by another program.
  WriteHost(P("docs/locked.doc"), text(7000, "changed "));
  WriteHost(P("docs/fresh.doc"), text(4000));
  Faults().Fail("open", "locked.doc", platform::kErrSharingViolation);
  Faults().Fail("open", "fresh.doc", platform::kErrSharingViolation);
  std::vector<Progress> seen;
  std::mutex mu;
  BackupOptions o = Options();
  o.Progress = [&](const Progress& p) {
    // Reports can come from another thread than the test's, so the vector is filled under a lock.
    std::lock_guard<std::mutex> lk(mu);
    seen.push_back(p);
  };
  log_.Clear();
  Summary s = MustRun(o);
  EXPECT_EQ(s.Status, "warn");
  EXPECT_EQ(s.Skipped, 2);
  // A file that could not be read counts as skipped and not as changed, even though the scan saw a
  // difference.
  EXPECT_EQ(s.Changed, 0);
  EXPECT_EQ(s.NewFiles, 0);
  EXPECT_EQ(s.ReadBytes, 0);
  // These are ok.txt and the kept copy of locked.doc; fresh.doc has no earlier copy to fall back
  // on.
  EXPECT_EQ(s.Files, 2);
  EXPECT_EQ(s.Removed, 0) << "the kept copy is in the new point";
  auto lines = log_.Lines();
  std::sort(lines.begin(), lines.end());
  EXPECT_THAT(lines,
              ElementsAre(Pair("warn", "Skipped " + Win("fresh.doc") +
                                           ": the file is open in another program"),
                          Pair("warn", "Skipped " + Win("locked.doc") +
                                           ": the file is open in another program "
                                           "(the previous backup copy is kept)")));
  auto p2 = ByPath(Latest());
  EXPECT_EQ(p2.count("Docs/fresh.doc"), 0u);
  // The kept entry must hold the old size and time along with the old chunks. With the new time,
  // the next run would take the file for unchanged and the newer content would stay out of the
  // backup.
  EXPECT_EQ(p2["Docs/locked.doc"].S, 5000);
  EXPECT_EQ(p2["Docs/locked.doc"].M, p1["Docs/locked.doc"].M);
  EXPECT_TRUE(p2["Docs/locked.doc"].C == p1["Docs/locked.doc"].C);

  // Skipped files are dealt with as far as progress goes. (A ticker
  // report copied just before may still arrive after the last one.)
  auto saving = std::find_if(seen.rbegin(), seen.rend(),
                             [](const Progress& p) { return p.Phase == "Saving restore point"; });
  ASSERT_NE(saving, seen.rend());
  const Progress& last = *saving;
  EXPECT_EQ(last.FilesTotal, 3);
  EXPECT_EQ(last.FilesDone, 3);
  EXPECT_EQ(last.BytesDone, last.BytesTotal);
  // The totals come from the sizes found by the scan, so locked.doc counts with its present 7000
  // bytes and not the 5000 of its kept copy.
  EXPECT_EQ(last.BytesTotal, 7000 + 4000 + 2);
}

TEST_F(BackupTest, ReadFailureInTheMiddleOfAFile) {
  // Small and large files are stored on different paths.
  WriteHost(P("docs/big.bin"), randomBytes(3 << 20, 7));
  WriteHost(P("docs/huge.bin"), randomBytes(6 << 20, 9));
  MustRun();
  WriteHost(P("docs/big.bin"), randomBytes(3 << 20, 8));
  WriteHost(P("docs/huge.bin"), randomBytes(6 << 20, 10));
  // The first read succeeds, the second fails.
  std::atomic<int> reads{0}, hugeReads{0};
  Faults().SetHook([&](const std::string& op, const std::string& path) -> std::optional<Error> {
    if (op != "read") return std::nullopt;
    // Each counter goes up only for reads of its own file, because the path is tested first. For
    // huge.bin five reads succeed and the sixth fails, so the failure comes when part of the file
    // has already been taken in.
    if ((path.find("big.bin") != std::string::npos && reads++ > 0) ||
        (path.find("huge.bin") != std::string::npos && hugeReads++ > 4))
      return Error::Path("read", path, platform::WinErr(platform::kErrLockViolation));
    return std::nullopt;
  });
  log_.Clear();
  Summary s = MustRun();
  EXPECT_EQ(s.Skipped, 2);
  // Bytes read before the failure do not count, since nothing of these files goes into the new
  // point.
  EXPECT_EQ(s.ReadBytes, 0);
  EXPECT_EQ(s.Removed, 0);
  auto lines = log_.Lines();
  std::sort(lines.begin(), lines.end());
  EXPECT_THAT(lines, ElementsAre(Pair("warn", "Skipped " + Win("big.bin") +
                                                  ": the file is open in another program "
                                                  "(the previous backup copy is kept)"),
                                 Pair("warn", "Skipped " + Win("huge.bin") +
                                                  ": the file is open in another program "
                                                  "(the previous backup copy is kept)")));
}

TEST_F(BackupTest, SkipPathsLinksAndExcludes) {
  WriteHost(P("docs/Backup/x.txt"), "inside the destination");
  WriteHost(P("docs/keep/a.txt"), "a");
  WriteHost(P("docs/keep/A.TMP"), "temp");
  WriteHost(P("docs/keep/deep/b.tmp"), "temp");
  WriteHost(P("docs/windows/temp/t.txt"), "t");
  WriteHost(P("docs/windows/tempo.txt"), "kept");
  WriteHost(P("docs/other/temp/t.txt"), "kept");
  WriteHost(P("outside/o.txt"), "o");
  // Links to a folder, to a file and to nothing are all passed over without a word: the run stays
  // "ok" and the log empty.
  stdfs::create_symlink(P("outside"), P("docs/linkdir"));
  stdfs::create_symlink(P("outside/o.txt"), P("docs/link.txt"));
  stdfs::create_symlink(P("nowhere"), P("docs/dangling"));
  // Opening a named pipe for reading waits until someone writes to it, so a run that tried to open
  // this one could hang.
  ASSERT_EQ(::mkfifo(P("docs/pipe").c_str(), 0644), 0);

  BackupOptions o = Options();
  // The skip path names the folder in other capitals and with a trailing
  // separator.
  std::string skip = P("docs/BACKUP/");
  o.SkipPaths = {skip, ""};
  // The lone bracket is malformed and must match nothing without spoiling the patterns beside it.
  o.Excludes = {"*.tmp", "Windows\\Temp", "["};
  Summary s = MustRun(o);
  EXPECT_EQ(s.Status, "ok");
  EXPECT_TRUE(log_.Lines().empty());
  // The folder deep loses its only file to an exclude and is recorded as empty. Folders that are
  // themselves excluded or skipped, such as windows/temp and Backup, leave no entry at all, while
  // other/temp stays because the pattern with a separator starts at the source.
  EXPECT_THAT(Paths(Latest()), ElementsAre("Docs/keep/a.txt", "Docs/keep/deep", "Docs/other/temp/t.txt",
                                           "Docs/windows/tempo.txt"));
}

// The destination inside a source is passed over however either is written:
// a rooted path lies on the system drive.
TEST_F(BackupTest, SkipPathsMatchWithOrWithoutTheDrive) {
  WriteHost(P("docs/bk/x.txt"), "inside the destination");
  WriteHost(P("docs/a.txt"), "a");
  struct Case {
    std::string source;
    std::string skip;
  };
  // The drive is written once on the skip path only and once on the source only, there in lower
  // case. Either way both name the same folder.
  const std::vector<Case> cases = {
      {P("docs"), "C:" + P("docs/bk")},
      {"c:" + P("docs"), P("docs/bk")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " / " + c.skip);
    BackupOptions o = Options();
    // Only the path changes; the label stays "Docs", so both cases expect the same entry.
    o.Sources[0].Path = c.source;
    o.SkipPaths = {c.skip};
    MustRun(o);
    EXPECT_THAT(Paths(Latest()), ElementsAre("Docs/a.txt"));
  }
}

TEST_F(BackupTest, CompressionExceptions) {
  // Plain text under the name of a picture: it would deflate well, so only the extension can keep
  // it raw.
  WriteHost(P("docs/photo.JPG"), text(200000, "photo "));
  WriteHost(P("docs/disk.iso"), text(200000, "disk "));
  WriteHost(P("docs/notes.txt"), text(200000, "notes "));
  // The first chunk does not deflate; the text after it would.
  WriteHost(P("docs/mixed.dat"), randomBytes(4 << 20, 3) + text(4 << 20, "abc "));
  BackupOptions o = Options();
  o.Compress = true;
  MustRun(o);
  auto m = ByPath(Latest());
  // Flags 0 mean the blob is stored raw, 1 that it is deflated.
  EXPECT_EQ(BlobFlags(m["Docs/photo.JPG"].C[0]), 0);
  EXPECT_EQ(BlobFlags(m["Docs/disk.iso"].C[0]), 1);
  EXPECT_EQ(BlobFlags(m["Docs/notes.txt"].C[0]), 1);
  const auto& mixed = m["Docs/mixed.dat"].C;
  ASSERT_GE(mixed.size(), 2u);
  // The first chunk decides for the whole file: once it fails to shrink, the later ones are not
  // tried either.
  for (const auto& id : mixed) EXPECT_EQ(BlobFlags(id), 0);
  // The last chunk would have deflated well: only the rule kept it raw.
  auto last = repo_->GetBlob(mixed.back());
  ASSERT_TRUE(last);
  std::string deflated;
  // Succeeds only if the output stays below half the size of the chunk, which repeated text easily
  // does.
  EXPECT_TRUE(compress::DeflateRawBelow(*last, last->size() / 2, deflated));

  // Without compression nothing is deflated.
  WriteHost(P("docs/notes2.txt"), text(200000, "other notes "));
  MustRun(Options());
  EXPECT_EQ(BlobFlags(ByPath(Latest())["Docs/notes2.txt"].C[0]), 0);
}

TEST_F(BackupTest, GrowingFileIsRecordedWithTheBytesRead) {
  WriteHost(P("docs/grow.log"), text(1000));
  // The scan has seen 1000 bytes by the time the file is opened. The stream is closed at the end
  // of its statement, so all 500 extra bytes are on disk before the run reads the file.
  Faults().SetHook([&](const std::string& op, const std::string& path) -> std::optional<Error> {
    if (op == "open" && path.find("grow.log") != std::string::npos)
      std::ofstream(P("docs/grow.log"), std::ios::app) << text(500);
    return std::nullopt;
  });
  Summary s = MustRun();
  EXPECT_EQ(s.ReadBytes, 1500);
  EXPECT_EQ(s.TotalSize, 1500);
  EXPECT_EQ(ByPath(Latest())["Docs/grow.log"].S, 1500);
}

TEST_F(BackupTest, UnreadablePreviousPointChecksEverythingAgain) {
  WriteHost(P("docs/a.txt"), text(3000));
  Summary s1 = MustRun();
  // Damage the file list (the summary still lists).
  std::string hbp = P("repo/points/" + s1.Name + ".hbp");
  std::string b = ReadHost(hbp);
  // Flipping bits with XOR is certain to change the byte, whatever it held.
  b[b.size() / 2] ^= 0x55;
  WriteHost(hbp, b);
  log_.Clear();
  Summary s2 = MustRun();
  EXPECT_THAT(log_.Lines(),
              ElementsAre(Pair("warn", "Previous restore point could not be read; all files will "
                                       "be checked again.")));
  // Without a previous point there are no times to compare with, so the file is read in full and
  // counted as new. Its content is still in the repo, hence no new block.
  EXPECT_EQ(s2.ReadBytes, 3000);
  EXPECT_EQ(s2.NewBlocks, 0);
  EXPECT_EQ(s2.NewFiles, 1);
  // A warning in the log alone does not turn the status to "warn"; nothing was left out of this
  // backup.
  EXPECT_EQ(s2.Status, "ok");
}

TEST_F(BackupTest, WriteFailureEndsTheRunWithoutAPoint) {
  struct Case {
    std::string name;
    int64_t room;  // bytes the backup drive takes before it is full
    std::function<void()> make;
  } cases[] = {
      {"small files", 10000,
       [&] {
         // Each file has its own length, so no two share a blob. Together they come to 20190
         // bytes, about twice the room, and the drive fills up midway.
         for (int i = 0; i < 20; ++i) WriteHost(P("docs/f" + std::to_string(i)), text(1000 + i));
       }},
      // Its first chunk is written by the storing worker, the rest by others.
      {"one large file", 3 << 20, [&] { WriteHost(P("docs/large.bin"), randomBytes(12 << 20, 4)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(P("docs"));
    stdfs::create_directories(P("docs"));
    c.make();
    // Lifts the limit set by the case before, so each case starts with its own room.
    Faults().Clear();
    Faults().FailWritesAfter("repo\\data\\", c.room);
    auto r = Run(Options());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "cannot write to the backup drive: the backup drive is full");
    EXPECT_EQ(PointCount(), 0u);
  }

  // A point that cannot be saved.
  Faults().Clear();
  // Here the contents can be written and only the last step fails, which has its own message. The
  // run must still leave no point behind.
  Faults().Fail("open", "repo\\points\\", platform::kErrAccessDenied);
  auto r = Run(Options());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cannot save the restore point: access denied");
  Faults().Clear();
  EXPECT_EQ(PointCount(), 0u);
}

TEST_F(BackupTest, NewBlobsAreFlushedInBatches) {
  struct Case {
    std::string name;
    int volumeFlush;  // the Windows error of the volume's flush; 0: it works
    // The two cases that set this lie on either side of the limit: with 32 MiB pending the volume
    // is still flushed, with 1 GiB it is not.
    int64_t othersUnflushed;  // other programs' unflushed bytes on the volume
    bool blobFlushFails;
    bool renameFails;  // one blob can't be put under its name
    bool ok;
    bool perFile;  // every new blob flushed on its own
  } cases[] = {
      {"one flush of the volume for the batch", 0, 0, false, false, true, false},
      {"a little of other programs' writes pending: still the volume", 0, 32 << 20, false, false, true, false},
      {"much of other programs' writes pending: each blob flushed", 0, int64_t{1} << 30, false, false, true, true},
      {"a share: each blob flushed, several at once", platform::kErrNotSupported, 0, false, false, true, true},
      {"the volume flush fails", platform::kErrNetNameDeleted, 0, false, false, false, false},
      {"a blob's own flush fails", platform::kErrNotSupported, 0, true, false, false, true},
      {"a blob's rename fails", 0, 0, false, true, false, false},
  };
  // All lengths differ, so the 20 files make 20 blobs, the number checked below.
  for (int i = 0; i < 20; ++i) WriteHost(P("docs/f" + std::to_string(i)), text(1000 + i));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the blobs of the case before, all contents are new again and there is something to
    // flush.
    stdfs::remove_all(P("repo/data"));
    stdfs::create_directories(P("repo/data"));
    Faults().Clear();
    Faults().SetUnflushedBytes(c.othersUnflushed);
    std::mutex mu;
    int volumeFlushes = 0, blobFlushes = 0;
    std::string refused;  // the blob whose renames fail
    Faults().SetHook([&](const std::string& op, const std::string& path) -> std::optional<Error> {
      // Blobs may be flushed by several threads at once, so the counters and the refused name need
      // the lock.
      std::lock_guard<std::mutex> lk(mu);
      if (c.renameFails && op == "rename" && path.find("repo\\data\\") != std::string::npos) {
        // Picks the first blob that comes along and refuses each later attempt on the same path
        // too, so trying again does not help. The other blobs go through.
        if (refused.empty()) refused = path;
        if (path == refused) return Error::Path(op, path, platform::WinErr(platform::kErrAccessDenied));
      }
      if (op == "sync" && path.find("repo\\data\\") != std::string::npos) {
        // Only the first flush of a blob fails; one failure must be enough to end the run.
        if (++blobFlushes == 1 && c.blobFlushFails)
          return Error::Path(op, path, platform::WinErr(platform::kErrNetNameDeleted));
      }
      if (op != "syncfs") return std::nullopt;
      // Counts attempts, including those that are refused below.
      ++volumeFlushes;
      if (c.volumeFlush == 0) return std::nullopt;
      return Error::Path(op, path, platform::WinErr(c.volumeFlush));
    });
    auto r = Run(Options());
    // The hook refers to variables of this loop pass, so it must be gone before they are.
    Faults().Clear();
    Faults().SetUnflushedBytes(0);
    EXPECT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->NewBlocks, 20);
      EXPECT_EQ(PointCount(), 1u);
    } else {
      // Only the beginning is compared, because the reason after it differs from case to case.
      EXPECT_EQ(r.error().message().rfind("cannot write to the backup drive: ", 0), 0u) << r.error().message();
      EXPECT_EQ(PointCount(), 0u);
    }
    if (c.perFile) {
      // A good run flushes each of the 20 blobs. A failing one may stop after its first flush, so
      // no more than that is asked.
      EXPECT_GE(blobFlushes, c.ok ? 20 : 1);
      // With much pending from other programs the volume must not be flushed even once, as that
      // would wait for their data too. On a share an attempt is allowed, since its refusal is what
      // leads to single flushes.
      if (c.othersUnflushed > 0) {
        EXPECT_EQ(volumeFlushes, 0);
      }
    } else {
      EXPECT_EQ(blobFlushes, 0);
      EXPECT_GE(volumeFlushes, 1);
      EXPECT_LE(volumeFlushes, 2);  // contents, then names
    }
    // Nothing half-made stays behind: each blob is whole under its name or
    // not there at all.
    for (const auto& f : stdfs::recursive_directory_iterator(P("repo/data"))) {
      EXPECT_EQ(f.path().filename().string().find(".tmp"), std::string::npos) << f.path();
    }
    // Without the old point the next case finds no previous entries. Otherwise it would take the
    // files as unchanged and store nothing.
    stdfs::remove_all(P("repo/points"));
    stdfs::create_directories(P("repo/points"));
  }
}

TEST_F(BackupTest, NamesWindowsCannotHoldAreSkippedWithTheirReasonAndKeepTheirCopies) {
  WriteHost(P("docs/good.txt"), "g");
  MustRun();
  // Copies an earlier version took of a device name and of a folder with a
  // trailing dot, which no restore can write back.
  Point earlier = Latest();
  // Copying a real entry gives the made-up ones chunks that exist in the repo.
  Entry con = ByPath(earlier).at("Docs/good.txt");
  con.P = "Docs/CON";
  Entry inner = con;
  inner.P = "Docs/Old./in.txt";
  earlier.Entries.push_back(con);
  earlier.Entries.push_back(inner);
  // The suffix gives the point a name of its own that sorts after the first, so the next run takes
  // it as the previous one.
  earlier.Name += "-2";
  ASSERT_TRUE(repo_->SavePoint(earlier));

  WriteHost(P("docs/CON"), "console");
  WriteHost(P("docs/Old./in.txt"), "in");
  WriteHost(P("docs/a:b.txt"), "colon");
  // The byte 0xff never occurs in UTF-8, so this name cannot be turned into Unicode text.
  WriteHost(P("docs/bad\xff.txt"), "latin-1");
  WriteHost(P("docs/trail "), "blank");
  // The question mark would be reported as well, but excludes are applied first and an excluded
  // file is not worth a warning.
  WriteHost(P("docs/skip?.tmp"), "excluded: no word about it");
  log_.Clear();
  BackupOptions o = Options();
  o.Excludes = {"*.tmp"};
  Summary s = MustRun(o);
  // The folder "Old." counts once and the file in it is not counted separately; the other four are
  // files in docs.
  EXPECT_EQ(s.Skipped, 5);
  EXPECT_EQ(s.Status, "warn");
  EXPECT_EQ(s.Removed, 0);
  EXPECT_THAT(log_.Lines(),
              ::testing::UnorderedElementsAre(
                  Pair("warn", "Skipped " + Win("CON") + ": the name is reserved by Windows for the device CON"),
                  Pair("warn", "Cannot open folder " + Win("Old.") + ": the name ends in a dot, which Windows does not keep"),
                  Pair("warn", "Skipped " + Win("a:b.txt") + ": the name holds \":\", which Windows does not allow"),
                  Pair("warn", "Skipped " + Win("bad\xff.txt") + ": the name is not valid Unicode text"),
                  Pair("warn", "Skipped " + Win("trail ") + ": the name ends in a blank, which Windows does not keep")));
  // The two names with an earlier copy keep it. The other bad names have none and are left out.
  EXPECT_THAT(Paths(Latest()), ElementsAre("Docs/CON", "Docs/Old./in.txt", "Docs/good.txt"));
}

TEST_F(BackupTest, ProgressIsReportedWhileBackingUp) {
  WriteHost(P("docs/a.txt"), text(1000));
  WriteHost(P("docs/slow.txt"), text(2000));
  Faults().SetHook([&](const std::string& op, const std::string& path) -> std::optional<Error> {
    // The 300 ms pause spans about six intervals of 50 ms, which leaves a margin over the three
    // reports asked for below.
    if (op == "open" && path.find("slow.txt") != std::string::npos)
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return std::nullopt;
  });
  // The service reports every 400 ms; here every 50 ms, so the slow file
  // spans several reports.
  EXPECT_EQ(BackupOptions{}.ProgressEvery, std::chrono::milliseconds(400));
  using Clock = std::chrono::steady_clock;
  std::vector<std::pair<Clock::time_point, Progress>> seen;
  std::mutex mu;
  BackupOptions o = Options();
  // With a single worker a.txt is finished before slow.txt is opened, so the reports during the
  // pause show exactly 1000 bytes and one file done.
  o.Workers = 1;
  o.ProgressEvery = std::chrono::milliseconds(50);
  o.Progress = [&](const Progress& p) {
    std::lock_guard<std::mutex> lk(mu);
    seen.emplace_back(Clock::now(), p);
  };
  Summary s = MustRun(o);
  size_t atReturn;
  {
    std::lock_guard<std::mutex> lk(mu);
    atReturn = seen.size();
  }
  // Four intervals pass after the run has returned. A ticker that was still going would add
  // reports in that time.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_EQ(seen.size(), atReturn) << "reports go on after the run";
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen.front().second.Phase, "Scanning files");
  // The number of files is not known until the scan is over.
  EXPECT_EQ(seen.front().second.FilesTotal, 0);
  std::vector<Clock::time_point> ticks;
  for (const auto& [t, p] : seen) {
    if (p.Phase != "Backing up") continue;
    EXPECT_EQ(p.FilesTotal, 2);
    EXPECT_EQ(p.BytesTotal, 3000);
    // Reports while the slow file is being opened (one may follow once it
    // is read, before the phase turns).
    if (p.Current == "Docs/slow.txt" && p.BytesDone == 1000) {
      EXPECT_EQ(p.FilesDone, 1);
      ticks.push_back(t);
    }
  }
  ASSERT_GE(ticks.size(), 3u) << "a report every interval while the slow file is opened";
  // The limit lies 5 ms under the interval, because a report that arrives a little late shortens
  // the gap to the next one.
  for (size_t i = 1; i < ticks.size(); ++i)
    EXPECT_GE(ticks[i] - ticks[i - 1], std::chrono::milliseconds(45));
  auto saving = std::find_if(seen.rbegin(), seen.rend(), [](const auto& tp) {
    return tp.second.Phase == "Saving restore point";
  });
  ASSERT_NE(saving, seen.rend());
  const Progress& last = saving->second;
  EXPECT_EQ(last.Current, "");
  EXPECT_EQ(last.FilesDone, 2);
  EXPECT_EQ(last.BytesDone, 3000);
  // The last report must agree with the summary about the bytes stored.
  EXPECT_EQ(last.NewStored, s.NewStored);
}

TEST_F(BackupTest, CancellingStopsWithoutAPoint) {
  for (int i = 0; i < 10; ++i) WriteHost(P("docs/d" + std::to_string(i) + "/f.txt"), text(100 + i));
  struct Case {
    std::string op;  // the operation at which the task is cancelled
  } cases[] = {{"readdir"}, {"open"}};
  for (const auto& c : cases) {
    // A cancelled context stays cancelled, so each case needs a new one.
    Context ctx = Context::Background().WithCancel();
    std::atomic<int> n{0};
    Faults().SetHook([&](const std::string& op, const std::string& path) -> std::optional<Error> {
      // The counter hits 3 just once, at the fourth matching operation, when part of the ten
      // folders or files is still to come. The operation itself goes ahead, so the stop comes from
      // the context and not from a failed call.
      if (op == c.op && path.find("docs") != std::string::npos && n++ == 3) ctx.Cancel();
      return std::nullopt;
    });
    // Calls the repo directly because Run() always passes a background context. The first case
    // leaves no point, so in the second all files are still new and get opened.
    auto r = repo_->Backup(ctx, Options());
    Faults().SetHook(nullptr);
    ASSERT_FALSE(r) << c.op;
    EXPECT_TRUE(Is(r.error(), ErrStopped)) << r.error().message();
    EXPECT_EQ(PointCount(), 0u) << c.op;
  }
}

}  // namespace
}  // namespace vw::repo

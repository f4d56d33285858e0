// Restoring files: a round trip through a real backup, selection and target
// mapping, conflict modes and keep-both names, unsafe paths, damaged and
// missing data, injected disk failures, cancellation and progress.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "base/text.h"
#include "base/winpath.h"
#include "platform/pathmap.h"
#include "repo/backup.h"
#include "repo/restore.h"
#include "repo/restore_leftovers.h"
#include "platform_fixture.h"
#include "repo_restore_fixture.h"

namespace vw::repo {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::kMtime;
using testing::MakePoint;
using testing::RandomText;
using testing::Recorder;
using testing::RepoFixture;
namespace stdfs = std::filesystem;

std::string text(size_t n, const std::string& word = "restore me ") {
  std::string s;
  while (s.size() < n) s += word;
  s.resize(n);
  return s;
}

// Files below dir whose name ends in ".qmbrestore" or ".qmbold".
std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(dir, ec); it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string n = it->path().filename().string();
    if (HasSuffix(n, ".qmbrestore") || HasSuffix(n, ".qmbold")) out.push_back(it->path().string());
  }
  return out;
}

class RestoreTest : public RepoFixture {
 protected:
  RestoreOutcome Run(const Point& p, std::vector<std::string> paths, const std::string& target,
                     const std::string& mode = "overwrite", const Context& ctx = Context::Background()) {
    return Restore(*repo_, ctx, p,
                   {.Paths = paths, .Target = target, .Mode = ConflictModeFromText(mode), .Progress = rec_.Prog(),
                    .Log = rec_.Log()});
  }
  RestoreResult MustRun(const Point& p, std::vector<std::string> paths, const std::string& target,
                        const std::string& mode = "overwrite") {
    auto out = Run(p, std::move(paths), target, mode);
    EXPECT_FALSE(out.Err) << out.Err->message();
    return out.Result;
  }

  // The standard point: source P("orig") labelled C_Data, and D_Data.
  Point Standard() {
    return Save("2024-03-05_143000", {{P("orig"), "C_Data"}, {P("orig-d"), "D_Data"}},
                {File("C_Data/Docs/a.txt", "alpha"), File("C_Data/Docs/b.txt", "bravo"),
                 Folder("C_Data/Docs/Empty"), File("C_Data/Top.txt", "top"), File("D_Data/x.txt", "x-ray")});
  }

  Recorder rec_;
};

// --- the round trip ---

TEST_F(RestoreTest, RoundTripThroughBackupIsExact) {
  for (const std::string password : {"", "secret"}) {
    SCOPED_TRACE(password.empty() ? "plain" : "encrypted");
    const std::string src = P("src"), out = P(password.empty() ? "out" : "out-enc");
    stdfs::remove_all(src);
    std::map<std::string, std::string> files = {
        {"empty.txt", ""},
        {"big.bin", RandomText(9 << 20, 1) + text(300000)},  // over 8 MiB: several blobs
        {"media/photo.jpg", RandomText(700000, 2)},
        {"media/archive.zip", RandomText(2 << 20, 3)},
        {"docs/readme.txt", text(300000)},
        {"docs/deep/er/note.md", "note"},
    };
    int i = 0;
    for (const auto& [rel, data] : files) {
      WriteHost(src + "/" + rel, data);
      SetMtime(src + "/" + rel, Time::FromUnixNano(kMtime + 7919 * ++i));
    }
    stdfs::create_directories(src + "/empty-dir");
    stdfs::create_directories(src + "/docs/empty-too");

    auto r = password.empty() ? Repo::Open(P("repo"), "")
                              : Repo::Create(P("repo-enc"), password, "PC1", "Docs", "j2", clock_);
    ASSERT_TRUE(r) << r.error().message();
    BackupOptions o;
    o.Sources = {Source{src, "Src", ""}};
    o.Compress = true;
    o.Computer = "PC1";
    o.Job = "Docs";
    clock_.Advance(std::chrono::minutes(1));
    auto sum = (*r)->Backup(Context::Background(), o);
    ASSERT_TRUE(sum) << sum.error().message();
    auto p = (*r)->LoadPoint(sum->Name);
    ASSERT_TRUE(p);

    auto res = Restore(**r, Context::Background(), *p, {.Target = out, .Mode = ConflictMode::kOverwrite});
    ASSERT_FALSE(res.Err) << res.Err->message();
    EXPECT_EQ(res.Result.Restored, static_cast<int64_t>(files.size()));
    EXPECT_EQ(res.Result.Failed, 0);
    EXPECT_EQ(Tree(out + "/Src"), Tree(src));
    for (const auto& [rel, data] : files) {
      EXPECT_TRUE(ReadHost(out + "/Src/" + rel) == data) << rel;
      EXPECT_EQ(MtimeNs(out + "/Src/" + rel), MtimeNs(src + "/" + rel)) << rel;
    }
    EXPECT_THAT(leftovers(out), IsEmpty());
  }
}

// --- selection and destinations ---

TEST_F(RestoreTest, SelectionAndTargetTable) {
  struct Case {
    std::string name;
    std::vector<std::string> paths;
    std::vector<std::string> want;  // files and folders below the target
    int64_t restored;
  } cases[] = {
      {"one file lands under its name", {"C_Data/Docs/a.txt"}, {"a.txt"}, 1},
      {"a folder keeps its name", {"C_Data/Docs"}, {"Docs/", "Docs/Empty/", "Docs/a.txt", "Docs/b.txt"}, 2},
      {"slashes are trimmed", {"/C_Data/Docs/"}, {"Docs/", "Docs/Empty/", "Docs/a.txt", "Docs/b.txt"}, 2},
      {"a source lands under its label",
       {"C_Data"},
       {"C_Data/", "C_Data/Docs/", "C_Data/Docs/Empty/", "C_Data/Docs/a.txt", "C_Data/Docs/b.txt", "C_Data/Top.txt"},
       3},
      {"the whole point",
       {},
       {"C_Data/", "C_Data/Docs/", "C_Data/Docs/Empty/", "C_Data/Docs/a.txt", "C_Data/Docs/b.txt", "C_Data/Top.txt",
        "D_Data/", "D_Data/x.txt"},
       4},
      {"an entry taken twice is restored once, where the first request puts it",
       {"C_Data/Docs", "C_Data/Docs/a.txt", "D_Data/x.txt"},
       {"Docs/", "Docs/Empty/", "Docs/a.txt", "Docs/b.txt", "x.txt"},
       3},
  };
  Point p = Standard();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = P("t/" + std::to_string(&c - cases));
    rec_.Reset();
    RestoreResult r = MustRun(p, c.paths, target);
    EXPECT_EQ(Tree(target), c.want);
    EXPECT_EQ(r.Restored, c.restored);
    EXPECT_EQ(r.Target, target);
    EXPECT_THAT(rec_.lines, IsEmpty());
  }
  EXPECT_EQ(ReadHost(P("t/0/a.txt")), "alpha");
}

TEST_F(RestoreTest, NothingSelectedIsAnError) {
  Point p = Standard();
  for (auto paths : std::vector<std::vector<std::string>>{{"C_Data/Do"}, {"E_Data"}, {"C_Data/Docs/a"}}) {
    auto out = Run(p, paths, P("t"));
    ASSERT_TRUE(out.Err);
    EXPECT_EQ(out.Err->message(), "nothing to restore");
    EXPECT_EQ(out.Result.Target, P("t"));
  }
  EXPECT_FALSE(stdfs::exists(P("t")));
}

TEST_F(RestoreTest, EmptyTargetRestoresToTheOriginalPlaces) {
  Point p = Standard();
  RestoreResult r = MustRun(p, {"C_Data/Docs/a.txt", "D_Data"}, "");
  EXPECT_EQ(r.Restored, 2);
  EXPECT_EQ(r.Target, "");
  EXPECT_EQ(ReadHost(P("orig/Docs/a.txt")), "alpha");
  EXPECT_EQ(ReadHost(P("orig-d/x.txt")), "x-ray");
  EXPECT_EQ(MtimeNs(P("orig/Docs/a.txt")), kMtime);
}

TEST_F(RestoreTest, OneDestinationTwiceIsWrittenInOrder) {
  // Overlapping sources: C_Data/Docs/a.txt and C_Data_Docs/a.txt were both
  // backed up from orig/Docs/a.txt. The later entry goes after the first.
  // The first is large and slow, the second small: in parallel the second
  // would be written first.
  const std::string big = RandomText(4 << 20, 5);
  Point p = Save("2024-03-05_143000", {{P("orig"), "C_Data"}, {P("orig/Docs"), "C_Data_Docs"}},
                 {File("C_Data/Docs/a.txt", big, kMtime, 32 << 10), File("C_Data_Docs/a.txt", "second")});
  for (int round = 0; round < 3; ++round) {
    stdfs::remove_all(P("orig"));
    RestoreResult r = MustRun(p, {}, "", "overwrite");
    EXPECT_EQ(r.Restored, 2);
    EXPECT_EQ(ReadHost(P("orig/Docs/a.txt")), "second");
  }
  stdfs::remove_all(P("orig"));
  RestoreResult r = MustRun(p, {}, "", "keep-both");
  EXPECT_EQ(r.Restored, 2);
  EXPECT_TRUE(ReadHost(P("orig/Docs/a.txt")) == big);
  EXPECT_EQ(ReadHost(P("orig/Docs/a (restored 2024-03-05 1430).txt")), "second");
}

// --- conflicts ---

TEST_F(RestoreTest, ConflictModeTable) {
  struct Case {
    std::string mode;
    std::string existing;  // content of the file already there
    int64_t existingMtime;
    std::vector<std::string> want;  // files in the folder afterwards
    std::string content;            // a.txt afterwards
    int64_t restored, skipped;
  } cases[] = {
      {"overwrite", "alpha", kMtime, {"a.txt"}, "alpha", 0, 1},  // same size and time: already there
      {"skip", "alpha", kMtime, {"a.txt"}, "alpha", 0, 1},
      {"keep-both", "alpha", kMtime, {"a.txt"}, "alpha", 0, 1},
      {"overwrite", "ALPHA", kMtime + 1, {"a.txt"}, "alpha", 1, 0},
      {"overwrite", "old", kMtime, {"a.txt"}, "alpha", 1, 0},
      {"skip", "old", kMtime, {"a.txt"}, "old", 0, 1},
      {"keep-both", "old", kMtime, {"a (restored 2024-03-05 1430).txt", "a.txt"}, "old", 1, 0},
      {"anything", "old", kMtime, {"a (restored 2024-03-05 1430).txt", "a.txt"}, "old", 1, 0},
  };
  Point p = Standard();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " over " + c.existing);
    const std::string dir = P("c/" + std::to_string(&c - cases));
    WriteHost(dir + "/a.txt", c.existing);
    SetMtime(dir + "/a.txt", Time::FromUnixNano(c.existingMtime));
    RestoreResult r = MustRun(p, {"C_Data/Docs/a.txt"}, dir, c.mode);
    EXPECT_EQ(Names(dir), c.want);
    EXPECT_EQ(ReadHost(dir + "/a.txt"), c.content);
    EXPECT_EQ(r.Restored, c.restored);
    EXPECT_EQ(r.Skipped, c.skipped);
    if (c.want.size() == 2) {
      EXPECT_EQ(ReadHost(dir + "/" + c.want[0]), "alpha");
      EXPECT_EQ(MtimeNs(dir + "/" + c.want[0]), kMtime);
    }
  }
}

TEST_F(RestoreTest, KeepBothNeverReplacesAnEarlierCopy) {
  Point p = Standard();
  WriteHost(P("k/a.txt"), "mine");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(MustRun(p, {"C_Data/Docs/a.txt"}, P("k"), "keep-both").Restored, 1);
  EXPECT_THAT(Names(P("k")), ElementsAre("a (restored 2024-03-05 1430) (2).txt",
                                         "a (restored 2024-03-05 1430) (3).txt",
                                         "a (restored 2024-03-05 1430).txt", "a.txt"));
  EXPECT_EQ(ReadHost(P("k/a.txt")), "mine");
  EXPECT_EQ(ReadHost(P("k/a (restored 2024-03-05 1430) (3).txt")), "alpha");
}

TEST_F(RestoreTest, AFolderInTheWayFailsAndStays) {
  Point p = Standard();
  stdfs::create_directories(P("d/a.txt/inner"));
  auto out = Run(p, {"C_Data/Docs/a.txt"}, P("d"), "overwrite");
  ASSERT_FALSE(out.Err);
  EXPECT_EQ(out.Result.Failed, 1);
  EXPECT_TRUE(stdfs::is_directory(P("d/a.txt/inner")));
  EXPECT_THAT(leftovers(P("d")), IsEmpty());
  EXPECT_THAT(rec_.Messages(), ElementsAre("Could not restore " + winpath::Join(P("d"), "a.txt") + ": access denied"));
}

// Another user swapped a folder of the restore target for a link to a folder
// only the service may write: nothing is written through it, in either
// place the restore can write to.
TEST_F(RestoreTest, ALinkInTheTargetIsNeverWrittenThrough) {
  Point p = Standard();
  for (const std::string where : {"chosen", "original"}) {
    SCOPED_TRACE(where);
    rec_.Reset();
    stdfs::remove_all(P("guarded"));
    stdfs::remove_all(P("t"));
    stdfs::remove_all(P("orig"));
    stdfs::create_directories(P("guarded"));
    const std::string base = where == "chosen" ? P("t") : P("orig");
    stdfs::create_directories(base);
    stdfs::create_directory_symlink(P("guarded"), base + "/Docs");
    auto out = Run(p, {"C_Data/Docs", "C_Data/Top.txt"}, where == "chosen" ? P("t") : "", "overwrite");
    ASSERT_FALSE(out.Err);
    EXPECT_EQ(out.Result.Restored, 1);  // Top.txt beside the link
    EXPECT_EQ(ReadHost(base + "/Top.txt"), "top");
    EXPECT_TRUE(stdfs::is_empty(P("guarded")));
    const std::string link = winpath::Join(base, "Docs");
    EXPECT_THAT(rec_.Messages(), Contains("Could not restore " + winpath::Join(link, "a.txt") + ": " + link +
                                          " is a link; nothing was written through it"));
    EXPECT_EQ(out.Result.Failed, static_cast<int64_t>(rec_.lines.size()));
    EXPECT_GE(out.Result.Failed, 2);
  }
}

TEST(KeepBothNameTest, Table) {
  setenv("TZ", "UTC", 1);
  tzset();
  const Time at = Time::FromLocalCivil(2024, 3, 5, 14, 30, 59);
  struct Case {
    std::string dest;
    int n;
    std::string want;
  } cases[] = {
      {"C:\\Docs\\report.docx", 1, "C:\\Docs\\report (restored 2024-03-05 1430).docx"},
      {"C:\\Docs\\README", 1, "C:\\Docs\\README (restored 2024-03-05 1430)"},
      {"C:\\v1.2\\README", 1, "C:\\v1.2\\README (restored 2024-03-05 1430)"},
      {"C:\\a.tar.gz", 1, "C:\\a.tar (restored 2024-03-05 1430).gz"},
      {"C:\\Docs\\report.docx", 2, "C:\\Docs\\report (restored 2024-03-05 1430) (2).docx"},
      {"/tmp/x/notes.txt", 12, "/tmp/x/notes (restored 2024-03-05 1430) (12).txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(keepBothName(c.dest, at, c.n), c.want) << c.dest;
}

// --- unsafe paths ---

TEST(SafeRelTest, Table) {
  struct Case {
    std::string path;
    bool safe;
  } cases[] = {
      {"C_Data/Docs/a.txt", true},
      {"a", true},
      {"a/.hidden/b..c", true},
      {"COM10/console.txt", true},
      {"", false},
      {"/abs", false},
      {"a//b", false},
      {"a/", false},
      {"a/./b", false},
      {"a/../b", false},
      {"..", false},
      {"a/b\\c", false},
      {"C:/x", false},
      {"a/b:stream", false},
      {"a/trailing.", false},
      {"a/trailing ", false},
      {"a/CON", false},
      {"a/con.txt", false},
      {"a/Nul.tar.gz", false},
      {"a/COM1", false},
      {"a/lpt9.log", false},
      {"a/AUX .txt", false},
      {"a/PRN", false},
      {"a/b<c", false},
      {"a/b>c", false},
      {"a/b\"c", false},
      {"a/b|c", false},
      {"a/b?c", false},
      {"a/b*c", false},
      {std::string("a/b\x01") + "c", false},
      {"a/b\tc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(safeRel(c.path), c.safe) << c.path;
}

TEST_F(RestoreTest, UnsafeEntriesAreNeverWrittenAndCountAsFailed) {
  std::vector<Entry> entries{File("C_Data/ok.txt", "fine")};
  for (std::string bad : {"C_Data/../escape.txt", "C_Data/a:b.txt", "C_Data/CON.txt", "C_Data/x\\..\\..\\y",
                          "C_Data/dot."})
    entries.push_back(File(bad, "evil"));
  entries.push_back(File("Nowhere/n.txt", "no source"));
  Point p = MakePoint({{P("orig"), "C_Data"}}, entries);

  for (const std::string& target : {P("t"), std::string()}) {
    SCOPED_TRACE(target.empty() ? "original places" : "target");
    rec_.Reset();
    auto out = Run(p, {}, target);
    ASSERT_FALSE(out.Err);
    EXPECT_EQ(out.Result.Restored, target.empty() ? 1 : 2);
    EXPECT_EQ(out.Result.Failed, target.empty() ? 6 : 5);
    EXPECT_EQ(rec_.lines.size(), static_cast<size_t>(out.Result.Failed));
    // Each line says what is wrong with the name.
    EXPECT_THAT(rec_.Messages(), Contains("Could not restore C_Data/../escape.txt: \"..\" names a folder, not an item in it"));
    EXPECT_THAT(rec_.Messages(),
                Contains("Could not restore C_Data/CON.txt: the name is reserved by Windows for the device CON"));
    EXPECT_THAT(rec_.Messages(),
                Contains("Could not restore C_Data/dot.: the name ends in a dot, which Windows does not keep"));
    if (target.empty()) {
      EXPECT_THAT(rec_.Messages(),
                  Contains("Could not restore Nowhere/n.txt: the folder it was backed up from is not known"));
    }
    for (const auto& l : rec_.lines) EXPECT_EQ(l.first, "warn");
  }
  EXPECT_THAT(Tree(P("t")), ElementsAre("C_Data/", "C_Data/ok.txt", "Nowhere/", "Nowhere/n.txt"));
  EXPECT_FALSE(stdfs::exists(P("escape.txt")));
  EXPECT_THAT(Tree(P("orig")), ElementsAre("ok.txt"));

  // A restore that refused everything wrote nothing and says so.
  Point bad = MakePoint({{P("orig"), "C_Data"}}, {File("C_Data/a/../../b", "x")});
  auto out = Run(bad, {}, P("t2"));
  EXPECT_FALSE(out.Err);
  EXPECT_EQ(out.Result.Restored, 0);
  EXPECT_EQ(out.Result.Failed, 1);
}

// --- damaged and missing data ---

TEST_F(RestoreTest, BadDataFailsTheFileAndLeavesNothing) {
  Entry shortFile = File("C_Data/short.bin", "0123456789");
  shortFile.S = 11;  // the blobs add up to one byte less
  Entry longFile = File("C_Data/long.bin", "0123456789");
  longFile.S = 5;
  Entry missing = File("C_Data/missing.bin", RandomText(3000, 9), kMtime, 1000);
  stdfs::remove(BlobFile(missing.C[1]));
  Entry damaged = File("C_Data/damaged.bin", RandomText(3000, 10), kMtime, 1000);
  {
    std::string b = ReadHost(BlobFile(damaged.C[2]));
    b[b.size() / 2] ^= 0x55;
    WriteHost(BlobFile(damaged.C[2]), b);
  }
  Entry good = File("C_Data/good.txt", "good");
  Point p = Save("2024-03-05_143000", {{P("orig"), "C_Data"}}, {shortFile, longFile, missing, damaged, good});

  auto out = Run(p, {}, P("t"));
  ASSERT_FALSE(out.Err);
  EXPECT_EQ(out.Result.Restored, 1);
  EXPECT_EQ(out.Result.Failed, 4);
  const std::string dir = winpath::Join(P("t"), "C_Data") + "\\";
  std::vector<std::string> msgs = rec_.Messages();
  std::sort(msgs.begin(), msgs.end());
  EXPECT_THAT(msgs, ElementsAre("Could not restore " + dir + "damaged.bin: backup data is damaged",
                                "Could not restore " + dir + "long.bin: backup data is damaged",
                                "Could not restore " + dir + "missing.bin: a data block is missing (" +
                                    missing.C[1].Hex().substr(0, 12) + "\u2026)",
                                "Could not restore " + dir + "short.bin: backup data is damaged"));
  EXPECT_THAT(Tree(P("t")), ElementsAre("C_Data/", "C_Data/good.txt"));
}

TEST_F(RestoreTest, FullDiskKeepsTheUsersFileAndLeavesNoTemporaryFile) {
  const std::string big = RandomText(3 << 20, 4);
  Point p = Save("2024-03-05_143000", {{P("orig"), "C_Data"}}, {File("C_Data/big.bin", big, kMtime, 512 << 10)});
  WriteHost(P("orig/big.bin"), "the user's own file");
  Faults().FailWritesAfter(".qmbrestore", 1 << 20);

  auto out = Run(p, {}, "", "overwrite");
  ASSERT_FALSE(out.Err);
  EXPECT_EQ(out.Result.Failed, 1);
  EXPECT_EQ(ReadHost(P("orig/big.bin")), "the user's own file");
  EXPECT_THAT(leftovers(P("orig")), IsEmpty());
  EXPECT_THAT(rec_.Messages(),
              ElementsAre("Could not restore " + winpath::Join(P("orig"), "big.bin") + ": the target drive is full"));
}

TEST_F(RestoreTest, FailedFlushOrCloseLeavesNothing) {
  Point p = Save("2024-03-05_143000", {{P("orig"), "C_Data"}}, {File("C_Data/a.txt", "alpha")});
  // The flush is the volume's, asked for through the destination's folder.
  const std::pair<std::string, std::string> faults[] = {
      {"syncfs", "orig"}, {"close", ".qmbrestore"}, {"create", ".qmbrestore"}};
  for (const auto& [op, where] : faults) {
    SCOPED_TRACE(op);
    WriteHost(P("orig/a.txt"), "mine");
    Faults().Clear();
    Faults().Fail(op, where, platform::kErrAccessDenied);
    auto out = Run(p, {}, "", "overwrite");
    EXPECT_EQ(out.Result.Failed, 1);
    EXPECT_EQ(ReadHost(P("orig/a.txt")), "mine");
    EXPECT_THAT(leftovers(P("orig")), IsEmpty());
  }
}

TEST_F(RestoreTest, ManySmallFilesShareTheVolumeFlushes) {
  // Flushing the volume per handful of files made a restore of many small
  // files wait on the disk hundreds of times. The files of a batch are all
  // written before its one flush of contents and its one flush of names;
  // a failed flush fails every file of its batch and keeps the user's.
  constexpr int kFiles = 120;
  std::vector<Entry> entries;
  for (int i = 0; i < kFiles; ++i)
    entries.push_back(File("C_Data/d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt", text(200 + i)));
  Point p = Save("2024-03-05_143000", {{P("orig"), "C_Data"}}, entries);
  struct Case {
    std::string name;
    int volumeFlush;  // the Windows error of the volume's flush; 0: it works
    int64_t restored;
    int volumeFlushes;
  } cases[] = {
      {"one flush for the contents, one for the names", 0, kFiles, 2},
      {"the flush fails: every file of the batch fails", 1117, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < kFiles; ++i)
      WriteHost(P("t/C_Data/d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt"), "mine");
    platform::testing::FlushCounts flushes;
    int createdBeforeFlush = 0;
    Faults().SetHook(platform::testing::CountFlushes(
        flushes, c.volumeFlush, ".qmbrestore", [&](const std::string& op, const std::string& path) {
          if (op == "open" && path.find(".qmbrestore") != std::string::npos && flushes.volume == 0)
            ++createdBeforeFlush;
        }));
    auto out = Run(p, {}, P("t"), "overwrite");
    Faults().Clear();
    ASSERT_FALSE(out.Err);
    EXPECT_EQ(out.Result.Restored, c.restored);
    EXPECT_EQ(out.Result.Failed, kFiles - c.restored);
    EXPECT_EQ(flushes.volume, c.volumeFlushes);
    EXPECT_EQ(createdBeforeFlush, kFiles);
    EXPECT_THAT(leftovers(P("t")), IsEmpty());
    for (int i = 0; i < kFiles; ++i)
      EXPECT_EQ(ReadHost(P("t/C_Data/d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt")),
                c.restored ? text(200 + i) : "mine");
  }
}

TEST_F(RestoreTest, RenameFailuresNeverLoseBothCopies) {
  Point p = Save("2024-03-05_143000", {{P("orig"), "C_Data"}}, {File("C_Data/a.txt", "alpha")});
  struct Case {
    std::string name;
    bool once;
    std::string want;
    int64_t restored;
  } cases[] = {
      {"the second attempt works", true, "alpha", 1},
      {"both attempts fail: the user's file is put back", false, "mine", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteHost(P("orig/a.txt"), "mine");
    Faults().Clear();
    Faults().Fail("rename", ".qmbrestore", platform::kErrSharingViolation, c.once);
    auto out = Run(p, {}, "", "overwrite");
    EXPECT_EQ(out.Result.Restored, c.restored);
    EXPECT_EQ(ReadHost(P("orig/a.txt")), c.want);
    EXPECT_THAT(leftovers(P("orig")), IsEmpty());
  }
}

TEST_F(RestoreTest, LeftoversOfAnInterruptedRestoreGoWithTheNextOneThatWritesThere) {
  Point p = Standard();
  // What a restore cut off by a power cut leaves, and files of the user's
  // that only look similar.
  const std::vector<std::string> gone = {"Docs/a.txt.0123456789ab.qmbrestore",
                                         "Docs/old.doc.ffffffffffff.qmbrestore"};
  const std::vector<std::string> kept = {"Docs/a.txt.0123456789AB.qmbrestore",  // not our form
                                         "Docs/a.txt.0123456789a.qmbrestore",
                                         "Docs/notes.0123456789ab.qmbrestore.txt",
                                         "Other/b.txt.0123456789ab.qmbrestore"};  // nothing written there
  for (const auto& f : gone) WriteHost(P("t/C_Data/" + f), std::string(1000, 'x'));
  for (const auto& f : kept) WriteHost(P("t/C_Data/" + f), "user");
  // One being written right now by another restore of this process.
  const std::string live = "b.txt.00000000beef.qmbrestore";
  WriteHost(P("t/C_Data/Docs/" + live), "in progress");
  registerRestoreTemp(winpath::Join(P("t/C_Data/Docs"), live));

  RestoreResult r = MustRun(p, {"C_Data/Docs/a.txt"}, P("t/C_Data/Docs"));
  unregisterRestoreTemp(winpath::Join(P("t/C_Data/Docs"), live));
  EXPECT_TRUE(stdfs::exists(P("t/C_Data/Docs/" + live)));
  EXPECT_EQ(r.Restored, 1);
  EXPECT_EQ(r.Failed + r.Skipped, 0);
  for (const auto& f : gone) EXPECT_FALSE(stdfs::exists(P("t/C_Data/" + f))) << f;
  for (const auto& f : kept) EXPECT_TRUE(stdfs::exists(P("t/C_Data/" + f))) << f;
  EXPECT_EQ(ReadHost(P("t/C_Data/Docs/a.txt")), "alpha");
}

TEST(RestoreTempNameTest, Table) {
  struct Case {
    const char* name;
    bool temp;
  } cases[] = {
      {"a.txt.0123456789ab.qmbrestore", true},
      {"README.abcdefabcdef.qmbrestore", true},
      {".0123456789ab.qmbrestore", false},
      {"a.txt0123456789ab.qmbrestore", false},
      {"a.txt.0123456789ag.qmbrestore", false},
      {"a.txt.0123456789ab.qmbrestorex", false},
      {"a.qmbrestore", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isRestoreTempName(c.name), c.temp) << c.name;
}

// --- cancellation and progress ---

TEST_F(RestoreTest, CancellationStopsAndLeavesNoTemporaryFiles) {
  std::vector<Entry> entries;
  for (int i = 0; i < 30; ++i)
    entries.push_back(File("C_Data/f" + std::to_string(i), RandomText(64 << 10, i), kMtime, 16 << 10));
  Point p = Save("2024-03-05_143000", {{P("orig"), "C_Data"}}, entries);

  Context before = Context::Background().WithCancel();
  before.Cancel();
  auto none = Run(p, {}, P("t0"), "overwrite", before);
  ASSERT_TRUE(none.Err);
  EXPECT_TRUE(Is(*none.Err, ErrStopped));
  EXPECT_EQ(none.Result.Restored, 0);

  Context ctx = Context::Background().WithCancel();
  std::atomic<int> reads{0};
  Faults().SetHook([&](const std::string& op, const std::string& path) -> std::optional<Error> {
    if (op == "open" && path.find("\\data\\") != std::string::npos && ++reads == 40) ctx.Cancel();
    return std::nullopt;
  });
  auto out = Run(p, {}, P("t"), "overwrite", ctx);
  ASSERT_TRUE(out.Err);
  EXPECT_TRUE(Is(*out.Err, ErrStopped));
  EXPECT_LT(out.Result.Restored, 30);
  EXPECT_EQ(out.Result.Failed, 0) << "files cut off by the stop are not failures";
  EXPECT_THAT(leftovers(P("t")), IsEmpty());
}

TEST_F(RestoreTest, ProgressAndLogComeFromTheCallingThread) {
  std::vector<Entry> entries{Folder("C_Data/Empty")};
  int64_t bytes = 0;
  for (int i = 0; i < 20; ++i) {
    entries.push_back(File("C_Data/f" + std::to_string(i), text(1000 + i)));
    bytes += 1000 + i;
  }
  entries.push_back(File("C_Data/zz-missing", "gone"));
  stdfs::remove(BlobFile(entries.back().C[0]));
  Point p = Save("2024-03-05_143000", {{P("orig"), "C_Data"}}, entries);

  auto out = Run(p, {}, P("t"));
  ASSERT_FALSE(out.Err);
  ASSERT_GE(rec_.reports.size(), 2u);
  const Progress& first = rec_.reports.front();
  EXPECT_EQ(first.Phase, "Restoring");
  EXPECT_EQ(first.FilesTotal, 22);
  EXPECT_EQ(first.BytesTotal, bytes + 4);
  const Progress& last = rec_.reports.back();
  EXPECT_EQ(last.FilesDone, 22);
  EXPECT_EQ(last.BytesDone, bytes);
  EXPECT_EQ(last.Current, "");
  EXPECT_EQ(rec_.lines.size(), 1u);
  for (auto id : rec_.threads) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST_F(RestoreTest, LargeFilesAreWrittenAFewAtATimeSoTheCountMoves) {
  // Written all at once, large files would all finish together at the end:
  // "0 / 6 files" while most of the bytes are written.
  constexpr int kFiles = 6;
  std::vector<Entry> entries;
  for (int i = 0; i < kFiles; ++i)
    entries.push_back(File("C_Data/big" + std::to_string(i), RandomText(4 << 20, 40 + i), kMtime, 512 << 10));
  Point p = Save("2024-03-05_143000", {{P("orig"), "C_Data"}}, entries);

  std::mutex mu;
  // Temporary files begun and not yet whole. A whole file may stay open a
  // while longer for its batch's flush; it is no longer being written then.
  std::set<std::string> writing;
  size_t most = 0;
  Faults().SetHook([&](const std::string& op, const std::string& path) -> std::optional<Error> {
    if (path.find(".qmbrestore") == std::string::npos) return std::nullopt;
    std::lock_guard<std::mutex> lk(mu);
    if (op == "write") {
      std::erase_if(writing, [](const std::string& w) {
        auto host = platform::HostPath(w);
        std::error_code ec;
        return host && std::filesystem::file_size(*host, ec) >= static_cast<uintmax_t>(4 << 20) && !ec;
      });
      writing.insert(path);
      most = std::max(most, writing.size());
    } else if (op == "close") {
      writing.erase(path);
    }
    return std::nullopt;
  });
  RestoreResult res = MustRun(p, {}, P("t"));
  EXPECT_EQ(res.Restored, kFiles);
  EXPECT_GE(most, 1u);
  EXPECT_LE(most, 2u) << "large files written at once";
  EXPECT_EQ(rec_.reports.back().FilesDone, kFiles);
}

TEST_F(RestoreTest, WriteFileAloneWritesOneFile) {
  Entry e = File("C_Data/x.bin", RandomText(5000, 11), kMtime, 1024);
  std::vector<int64_t> pieces;
  auto n = writeFile(*repo_, Context::Background(), winpath::Join(P("w"), "sub\\x.bin"),
                     [&](int64_t k) { pieces.push_back(k); }, e);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 5000);
  EXPECT_THAT(pieces, ElementsAre(1024, 1024, 1024, 1024, 904));
  EXPECT_EQ(ReadHost(P("w/sub/x.bin")), RandomText(5000, 11));
  EXPECT_EQ(MtimeNs(P("w/sub/x.bin")), kMtime);
}

TEST(RestoreJSONTest, KeysInOrder) {
  RestoreResult r{3, 2, 1, 4096, "D:\\Restore"};
  EXPECT_EQ(DumpJSON(r.ToJSON()),
            R"({"restored":3,"skipped":2,"failed":1,"bytes":4096,"target":"D:\\Restore"})");
}

}  // namespace
}  // namespace vw::repo

// Checking restore points: present, missing and damaged blobs with and
// without reading data, the files a bad blob affects, counts over several
// points, unreadable points, cancellation and progress.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/winpath.h"
#include "repo/verify.h"
#include "repo_restore_fixture.h"

namespace vw::repo {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::kMtime;
using testing::RandomText;
using testing::Recorder;
using testing::RepoFixture;
namespace stdfs = std::filesystem;

// Every test starts from the same three points and usually harms a blob file on the host before
// calling Run. The points share blobs, so the two counts differ: a blob counts once over the whole
// run, a file once for each point that lists it.
class VerifyTest : public RepoFixture {
 protected:
  // Three points over sources labelled C_Data (P("orig")):
  //   1: a.txt (blobs A1 A2), shared.txt (S)
  //   2: a.txt, shared.txt, b.txt (B)
  //   3: shared.txt, b.txt, Empty/ (a folder)
  void SetUp() override {
    RepoFixture::SetUp();
    // 2000 characters cut at 1000 give a.txt two blobs, so a test can harm one and leave the other
    // whole.
    a_ = File("C_Data/a.txt", RandomText(2000, 1), kMtime, 1000);
    shared_ = File("C_Data/shared.txt", "shared");
    b_ = File("C_Data/b.txt", RandomText(500, 2));
    const std::vector<SourceInfo> src{{P("orig"), "C_Data"}};
    Save(kP1, src, {a_, shared_});
    Save(kP2, src, {a_, shared_, b_});
    Save(kP3, src, {shared_, b_, Folder("C_Data/Empty")});
  }

  // An empty names list checks all points.
  VerifyOutcome Run(std::vector<std::string> names, bool readData,
                    const Context& ctx = Context::Background()) {
    return Verify(*repo_, ctx, names, readData, rec_.Prog());
  }
  // Entries are stored under the label C_Data, but bad files are reported by their path in the
  // source folder.
  std::string Orig(const std::string& name) const { return winpath::Join(P("orig"), name); }

  static constexpr const char* kP1 = "2024-03-01_120000";
  static constexpr const char* kP2 = "2024-03-02_120000";
  static constexpr const char* kP3 = "2024-03-03_120000";
  Entry a_, shared_, b_;
  Recorder rec_;
};

TEST_F(VerifyTest, OutcomeTable) {
  enum Harm { kNone, kDelete, kTruncate, kFlip };
  struct Case {
    std::string name;
    Harm harm;
    bool readData;
    int64_t missing, damaged;
    std::vector<std::string> bad;
  } cases[] = {
      {"healthy, quick", kNone, false, 0, 0, {}},
      {"healthy, reading data", kNone, true, 0, 0, {}},
      {"deleted blob, quick", kDelete, false, 1, 0, {"a.txt  (" + std::string(kP1) + ")"}},
      {"deleted blob, reading data", kDelete, true, 1, 0, {"a.txt  (" + std::string(kP1) + ")"}},
      {"truncated blob, quick: present", kTruncate, false, 0, 0, {}},
      {"truncated blob, reading data", kTruncate, true, 0, 1, {"a.txt  (" + std::string(kP1) + ")"}},
      {"flipped byte, reading data", kFlip, true, 0, 1, {"a.txt  (" + std::string(kP1) + ")"}},
  };
  // Only the second blob of a.txt is harmed. The file is in points 1 and 2, yet one bad entry
  // naming kP1 is wanted.
  const std::string file = BlobFile(a_.C[1]);
  const std::string good = ReadHost(file);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the whole blob back first, or the harm of the previous case would carry over.
    WriteHost(file, good);
    if (c.harm == kDelete) stdfs::remove(file);
    if (c.harm == kTruncate) WriteHost(file, good.substr(0, good.size() / 2));
    if (c.harm == kFlip) {
      std::string b = good;
      b[b.size() - 3] ^= 1;
      WriteHost(file, b);
    }
    auto out = Run({}, c.readData);
    ASSERT_FALSE(out.Err) << out.Err->message();
    const VerifyResult& r = out.Result;
    EXPECT_EQ(r.Points, 3);
    EXPECT_EQ(r.Blocks, 4);  // A1 A2 S B, each once
    EXPECT_EQ(r.Files, 7);   // 2 + 3 + 2, the folder not counted
    EXPECT_EQ(r.Missing, c.missing);
    EXPECT_EQ(r.Damaged, c.damaged);
    EXPECT_EQ(r.OK(), c.missing == 0 && c.damaged == 0);
    EXPECT_EQ(r.ReadData, c.readData);
    std::vector<std::string> want;
    // Splits at the first blank: "a.txt" goes through Orig to become a full path, and the rest, "
    // (2024-03-01_120000)" with both blanks, is put back behind it.
    for (const auto& b : c.bad) want.push_back(Orig(b.substr(0, b.find(' '))) + b.substr(b.find(' ')));
    EXPECT_EQ(r.BadFiles, want) << "each file once, with the oldest point that has it";
  }
}

TEST_F(VerifyTest, EveryFileOfABadBlobIsNamedOnce) {
  // shared.txt is in all three points but has one blob, so this makes one missing blob and one bad
  // file.
  stdfs::remove(BlobFile(shared_.C[0]));
  auto out = Run({}, false);
  ASSERT_FALSE(out.Err);
  EXPECT_EQ(out.Result.Missing, 1);
  EXPECT_THAT(out.Result.BadFiles, ElementsAre(Orig("shared.txt") + "  (" + kP1 + ")"));
  EXPECT_EQ(DumpJSON(out.Result.ToJSON()),
            R"({"points":3,"blocks":4,"missing":1,"damaged":0,"files":7,"bad_files":[)" +
                DumpJSON(Json(Orig("shared.txt") + "  (" + kP1 + ")")) + R"(],"read_data":false})");
}

TEST_F(VerifyTest, NamedPointsOnlyAndAFileCountsOncePerPoint) {
  // Six further points hold b.txt alone. kP3 and the last of them share blob B, so two blobs (S
  // and B) are checked, while files add up per point: 2 + 1 = 3.
  for (int d = 4; d <= 9; ++d)
    Save("2024-03-0" + std::to_string(d) + "_120000", {{P("orig"), "C_Data"}}, {b_});
  auto out = Run({kP3, "2024-03-09_120000"}, true);
  ASSERT_FALSE(out.Err);
  EXPECT_EQ(out.Result.Points, 2);
  EXPECT_EQ(out.Result.Blocks, 2);
  EXPECT_EQ(out.Result.Files, 3);

  auto all = Run({}, false);
  EXPECT_EQ(all.Result.Points, 9);
  EXPECT_EQ(all.Result.Files, 7 + 6);
  // Without bad files the bad_files key is left out of the JSON.
  EXPECT_EQ(DumpJSON(all.Result.ToJSON()),
            R"({"points":9,"blocks":4,"missing":0,"damaged":0,"files":13,"read_data":false})");
}

TEST_F(VerifyTest, BadFilesStopsAtAHundred) {
  std::vector<Entry> many;
  // The entries differ only in path and all use blob S, so together with shared.txt 151 files hang
  // on one missing blob. The list is cut at kMaxBadFiles while Missing stays 1.
  for (int i = 0; i < 150; ++i) {
    Entry e = shared_;
    e.P = "C_Data/many/f" + std::to_string(1000 + i);
    many.push_back(e);
  }
  Save("2024-03-04_120000", {{P("orig"), "C_Data"}}, many);
  stdfs::remove(BlobFile(shared_.C[0]));
  auto out = Run({}, false);
  EXPECT_EQ(out.Result.BadFiles.size(), kMaxBadFiles);
  EXPECT_EQ(out.Result.Missing, 1);
}

TEST_F(VerifyTest, EmptyRepositoryIsHealthy) {
  auto r = Repo::Create(P("empty"), "", "PC1", "X", "j9", clock_);
  ASSERT_TRUE(r);
  auto out = Verify(**r, Context::Background(), {}, true, nullptr);
  ASSERT_FALSE(out.Err);
  EXPECT_EQ(out.Result.Points, 0);
  EXPECT_EQ(out.Result.Blocks, 0);
  EXPECT_EQ(out.Result.Files, 0);
  EXPECT_TRUE(out.Result.OK());
}

TEST_F(VerifyTest, PointsThatCannotBeReadEndTheCheck) {
  // One unreadable point fails the whole run: Points stays 0 although kP1 and kP3 are intact.
  WriteHost(P("repo/points/") + kP2 + ".hbp", "garbage");
  auto out = Run({}, false);
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(out.Err->message(), std::string("restore point ") + kP2 + " cannot be read: backup data is damaged");
  EXPECT_EQ(out.Result.Points, 0);

  // A name without a point is an error too, with its own reason. The damaged kP2 is not asked for
  // here and plays no part.
  auto gone = Run({"2024-03-07_120000"}, false);
  ASSERT_TRUE(gone.Err);
  EXPECT_EQ(gone.Err->message(), "restore point 2024-03-07_120000 cannot be read: restore point not found");

  stdfs::remove_all(P("repo/points"));
  auto unlisted = Run({}, false);
  ASSERT_TRUE(unlisted.Err) << "a listing failure is returned";
}

TEST_F(VerifyTest, CancellationKeepsTheCountsSoFar) {
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  auto out = Run({}, true, ctx);
  ASSERT_TRUE(out.Err);
  EXPECT_TRUE(Is(*out.Err, ErrStopped));
  EXPECT_EQ(out.Result.Blocks, 0);
  EXPECT_EQ(out.Result.Files, 0);
}

TEST_F(VerifyTest, ProgressCountsBlobs) {
  auto out = Run({}, true);
  ASSERT_FALSE(out.Err);
  ASSERT_GE(rec_.reports.size(), 2u);
  EXPECT_EQ(rec_.reports.front().Phase, "Checking backup");
  const Progress& last = rec_.reports.back();
  EXPECT_EQ(last.Phase, "Checking backup");
  // The file fields of Progress carry blobs here: four blobs, not the seven files.
  EXPECT_EQ(last.FilesTotal, 4);
  EXPECT_EQ(last.FilesDone, 4);
  EXPECT_EQ(last.BytesTotal, 0);
  EXPECT_EQ(last.Current, "");
  // The callback has to run on the thread that called Verify.
  for (auto id : rec_.threads) EXPECT_EQ(id, std::this_thread::get_id());
}

}  // namespace
}  // namespace vw::repo

// Forget, Prune and StorageSize: what goes, what stays, and the cut-offs.
#include <gtest/gtest.h>

#include "repo/repo.h"
#include "repo_testutil.h"

namespace vw::repo {
namespace {

using testing::TempDirTest;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Gives each test a fresh repository with two points that share blob b, so that deleting the older
// point frees a but not b, while u is free from the start.
class PruneTest : public TempDirTest {
 protected:
  // Some tests also call this by hand to rebuild the repository between cases; it replaces repo_
  // and the ids.
  void SetUp() override {
    TempDirTest::SetUp();
    auto r = Repo::Create(P("r"), "", "PC1", "Docs", "j1", clock_);
    ASSERT_TRUE(r) << r.error().message();
    repo_ = std::move(*r);
    // Blob a is used by the older point only, b by both, c by the newer one,
    // u by none.
    for (char c : {'a', 'b', 'c', 'u'}) ids_[c] = put(std::string(100 + (c - 'a') * 10, c));
    save("2024-03-01_100000", {ids_['a'], ids_['b']});
    save("2024-03-02_100000", {ids_['b'], ids_['c']});
  }

  // The id comes from the data, so a test can find a blob again by computing the id of the same
  // content.
  BlobId put(const std::string& data) {
    BlobId id = repo_->BlobID(data);
    EXPECT_TRUE(repo_->PutBlob(id, data, false));
    return id;
  }
  // One file entry carries the ids; its size and time stay 0 because pruning goes by the ids a
  // point names.
  void save(const std::string& name, std::vector<BlobId> ids) {
    Point p;
    p.Name = name;
    p.Entries.push_back({"L/f", false, 0, 0, std::move(ids)});
    ASSERT_TRUE(repo_->SavePoint(p));
  }
  // A blob lies in a folder named after the first two hex digits of its id, under the full 64
  // digits.
  std::string blobFile(const BlobId& id) const {
    return P("r/data/" + id.Hex().substr(0, 2) + "/" + id.Hex());
  }
  bool has(char c) const { return stdfs::exists(blobFile(ids_.at(c))); }
  // Size of the file as stored, not of the data put in; the byte counts of Forget and Prune are
  // compared with this.
  int64_t size(char c) const { return static_cast<int64_t>(stdfs::file_size(blobFile(ids_.at(c)))); }

  // Declared before repo_, so it is destroyed after it.
  FakeClock clock_{testing::Mar5()};
  std::unique_ptr<Repo> repo_;
  std::map<char, BlobId> ids_;
};

TEST_F(PruneTest, ForgetRemovesPointsThenUnusedBlobs) {
  struct Case {
    const char* name;
    std::vector<std::string> names;
    int64_t blobs;
    std::vector<char> gone;
    std::vector<std::string> logged;
  };
  // An empty list returns without pruning, but a list of invalid names still prunes: the names are
  // passed over without a log line and u goes. Forgetting the older point frees a as well, while b
  // stays because the newer point names it.
  const Case cases[] = {
      {"no names: no pruning", {}, 0, {}, {}},
      {"only invalid names: still prunes", {"../x", "2024-13-01_100000"}, 1, {'u'}, {}},
      {"the older point", {"2024-03-01_100000"}, 2, {'a', 'u'}, {"Removed old restore point 2024-03-01_100000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    int64_t bytes = 0;
    // Taken before Forget, as the files cannot be measured once they are gone.
    for (char g : c.gone) bytes += size(g);
    std::vector<std::string> logged;
    auto res = repo_->Forget(c.names, [&](const std::string& m) { logged.push_back(m); });
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->Blobs, c.blobs);
    EXPECT_EQ(res->Bytes, bytes);
    EXPECT_EQ(logged, c.logged);
    for (char b : {'a', 'b', 'c', 'u'}) {
      const bool gone = std::find(c.gone.begin(), c.gone.end(), b) != c.gone.end();
      EXPECT_EQ(has(b), !gone) << b;
    }
    TearDown();
  }
}

TEST_F(PruneTest, ForgetStopsAtAPointItCannotDelete) {
  // The summary is the first file of a point to be deleted, so failing there leaves the point
  // whole. Forget passes the system's error on and does not go on to prune.
  Faults().Fail("remove", "2024-03-01_100000.sum", platform::kErrAccessDenied);
  auto res = repo_->Forget({"2024-03-01_100000"});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().code(), platform::kErrAccessDenied);
  EXPECT_TRUE(has('u'));  // no pruning
}

TEST_F(PruneTest, DeletionRemovesTheSummaryFirst) {
  // The file list may stay behind; the point is gone from every listing.
  Faults().Fail("remove", "2024-03-01_100000.hbp", platform::kErrAccessDenied);
  // Succeeds although the .hbp cannot be removed: once the .sum is gone the point is no longer
  // listed, and a later prune can clear the file list by its age.
  ASSERT_TRUE(repo_->deletePoint("2024-03-01_100000"));
  Faults().Clear();
  auto list = repo_->ListPoints();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_TRUE(stdfs::exists(P("r/points/2024-03-01_100000.hbp")));
}

TEST_F(PruneTest, LeftoverAges) {
  const std::string sub = P("r/data/" + ids_['a'].Hex().substr(0, 2));
  struct File {
    std::string path;
    std::chrono::nanoseconds age;
    bool stays;
  };
  // Ages of 11 and 13 hours lie on either side of the cut-off, for temporaries of a blob and for
  // file lists without a summary. A file in the data folder whose name is neither a blob's nor a
  // temporary's stays however old it is.
  const File files[] = {
      {sub + "/" + ids_['a'].Hex() + ".tmp0a0b0c", 11h, true},
      {sub + "/" + ids_['a'].Hex() + ".tmp0d0e0f", 13h, false},
      {sub + "/not-a-blob", 100h, true},
      {P("r/points/2024-02-01_000000.hbp"), 13h, false},
      {P("r/points/2024-02-02_000000.hbp"), 11h, true},
  };
  for (const auto& f : files) {
    // Leftover file lists are real points, so that they can be read.
    if (f.path.find("points") != std::string::npos) {
      stdfs::copy_file(P("r/points/2024-03-02_100000.hbp"), f.path);
    } else {
      WriteHost(f.path, "leftover");
    }
    // Ages count from the fake clock handed to the repository, not from the real time at which the
    // test writes the files.
    SetMtime(f.path, clock_.Now().Add(-f.age));
  }
  // The age limit is for leftovers: an unused blob goes even when it is a minute old.
  SetMtime(blobFile(ids_['u']), clock_.Now().Add(-1min));
  const int64_t uSize = size('u');
  auto res = repo_->Prune();
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->Blobs, 1);  // u, written a minute ago; leftovers are not counted
  EXPECT_EQ(res->Bytes, uSize);
  EXPECT_FALSE(has('u'));
  for (const auto& f : files) EXPECT_EQ(stdfs::exists(f.path), f.stays) << f.path;
  for (char b : {'a', 'b', 'c'}) EXPECT_TRUE(has(b)) << b;
}

TEST_F(PruneTest, ALeftoverFileListCountsUntilItIsOldEnoughToGo) {
  // A file list without its ".sum" (a backup interrupted between the two
  // writes), naming the otherwise unused blob u, or damaged.
  struct Case {
    const char* name;
    bool readable;
    std::chrono::hours age;
    bool pruned;  // the prune succeeds
    bool uStays;
    bool leftoverStays;
  };
  // A young file list may belong to a backup still under way, so its blobs are kept, and if it
  // cannot be read nothing may be deleted, since the blobs it names are unknown. Past the cut-off
  // it is removed unread, and u goes with it.
  const Case cases[] = {
      {"readable, young: protects its blob", true, 11h, true, true, true},
      {"readable, old: removed, protects nothing", true, 13h, true, false, false},
      {"damaged, young: stops the prune", false, 11h, false, true, true},
      {"damaged, old: removed, the prune goes on", false, 13h, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    save("2024-02-01_000000", {ids_['u']});
    const std::string leftover = P("r/points/2024-02-01_000000.hbp");
    ASSERT_TRUE(stdfs::remove(P("r/points/2024-02-01_000000.sum")));
    if (!c.readable) WriteHost(leftover, "garbage");
    // Has to come after WriteHost, which would set the time anew.
    SetMtime(leftover, clock_.Now().Add(-std::chrono::nanoseconds(c.age)));
    auto res = repo_->Prune();
    EXPECT_EQ(res.has_value(), c.pruned) << (res ? "" : res.error().message());
    EXPECT_EQ(has('u'), c.uStays);
    EXPECT_EQ(stdfs::exists(leftover), c.leftoverStays);
    for (char b : {'a', 'b', 'c'}) EXPECT_TRUE(has(b)) << b;
  }
}

TEST_F(PruneTest, NeverDeletesBlobsOfAPointOnDisk) {
  // A point whose summary is unreadable is not listed, yet its file list
  // still names its blobs.
  WriteHost(P("r/points/2024-03-01_100000.sum"), "garbage");
  // Blob a is named by the older point alone, so it survives only if the prune reads the .hbp and
  // does not rely on the listing.
  auto res = repo_->Prune();
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_TRUE(has('a'));
  EXPECT_FALSE(has('u'));

  // A file list that cannot be read stops pruning before anything goes.
  put(std::string(50, 'v'));
  WriteHost(P("r/points/2024-03-02_100000.hbp"), "garbage");
  // Blob v is unused and would go in a normal prune; finding it afterwards shows that the file
  // lists are read before the first deletion.
  res = repo_->Prune();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "restore point 2024-03-02_100000 cannot be read: backup data is damaged");
  EXPECT_TRUE(Is(res.error(), ErrDamaged));
  EXPECT_TRUE(stdfs::exists(blobFile(repo_->BlobID(std::string(50, 'v')))));
  EXPECT_TRUE(has('c'));
}

TEST_F(PruneTest, StorageSizeCountsEveryFile) {
  // Neither a stray temporary in an odd folder nor the lock file is a blob or a point, yet both
  // take up space and must be counted.
  WriteHost(P("r/data/zz/x.tmp123456"), "12345");
  WriteHost(P("r/lock"), "{}\n");
  int64_t want = 0;
  for (auto& e : stdfs::recursive_directory_iterator(P("r")))
    if (e.is_regular_file()) want += static_cast<int64_t>(e.file_size());
  EXPECT_EQ(repo_->StorageSize(), want);
  // Keeps the comparison from passing on a nearly empty folder.
  EXPECT_GT(want, 1000);
}

}  // namespace
}  // namespace vw::repo

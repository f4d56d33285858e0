// The checked-in encrypted repository tests/fixtures/repo-v1-encrypted must
// open and read on every run: it freezes the format's bytes, the key
// derivation (labels included), blob identifiers, the frame and the point
// files. If this test fails, repositories already on customers' drives
// would no longer open.
//
// The fixture was made by tests/support/make_repo_fixture (bin/support
// in the build), which is never run as a matter of course.
#include <gtest/gtest.h>

#include <cstdlib>

#include "../support/repo_fixture.h"
#include "repo/repo.h"
#include "repo_testutil.h"

namespace vw::repo {
namespace {

using fixture::kHello;
using fixture::kPassword;
using fixture::play;

std::string fixtureDir() { return std::string(VW_SOURCE_DIR) + "/tests/fixtures/repo-v1-encrypted"; }

TEST(RepoFixture, OpensAndReads) {
  auto wrong = Repo::Open(fixtureDir(), "not the password");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(Is(wrong.error(), ErrWrongPassword));

  auto r = Repo::Open(fixtureDir(), kPassword);
  ASSERT_TRUE(r) << r.error().message();
  const Repo& repo = **r;
  EXPECT_TRUE(repo.Encrypted());
  EXPECT_EQ(repo.Cfg().ID, "619d3dadf4edcc0a");
  EXPECT_EQ(repo.Cfg().Created.RFC3339(), fixture::kCreated);
  EXPECT_EQ(repo.Cfg().JobName, "Fixture job");

  const std::string helloId = "6f1494002ac7d78698a5c49b762a683e916bc330741ef5dbb28e6ac845f6c0f6", playId = "d7307b9ee1cdcfb68205716efa080b4902cd3732478a0eff17641d9b69c4b892";
  // Identifiers are keyed by the identifier key: this freezes its label.
  EXPECT_EQ(repo.BlobID(kHello).Hex(), helloId);
  EXPECT_EQ(repo.BlobID(play()).Hex(), playId);
  // Contents are sealed under the encryption key: this freezes its label.
  EXPECT_EQ(*repo.GetBlob(helloId), kHello);
  EXPECT_EQ(*repo.GetBlob(playId), play());

  auto list = repo.ListPoints();
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Name, "2024-03-05_143000");
  EXPECT_EQ((*list)[0].Finished.RFC3339(), "2024-03-05T14:30:02Z");
  EXPECT_EQ((*list)[0].Sources.at(0).Path, "C:\\Docs");

  auto p = repo.LoadPoint("2024-03-05_143000");
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_EQ(p->Entries.size(), 3u);
  EXPECT_EQ(p->Entries[0].P, "Docs/Empty");
  EXPECT_TRUE(p->Entries[0].Dir);
  EXPECT_EQ(p->Entries[1].P, "Docs/hello.txt");
  EXPECT_EQ(p->Entries[1].C.at(0).Hex(), helloId);
  EXPECT_EQ(p->Entries[2].M, 1709600000123456789);
  EXPECT_EQ(p->Entries[2].C.at(0).Hex(), playId);
  EXPECT_EQ(p->TotalSize, static_cast<int64_t>(kHello.size() + play().size()));
}

// The program that made the fixture still makes one that reads the same
// (its identifiers are its own: they hang on its random keys).
class RepoFixtureMaker : public testing::TempDirTest {};

TEST_F(RepoFixtureMaker, WritesTheFixturesContent) {
  const std::string maker = std::string(VW_BINARY_DIR) + "/bin/support/make_repo_fixture";
  ASSERT_EQ(std::system((maker + " " + P("fx") + " >/dev/null").c_str()), 0);
  auto r = Repo::Open(P("fx"), kPassword);
  ASSERT_TRUE(r) << r.error().message();
  const Repo& repo = **r;
  EXPECT_EQ(repo.Cfg().Created.RFC3339(), fixture::kCreated);
  auto p = repo.LoadPoint("2024-03-05_143000");
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_EQ(p->Entries.size(), 3u);
  EXPECT_EQ(*repo.GetBlob(p->Entries[1].C.at(0)), kHello);
  EXPECT_EQ(*repo.GetBlob(p->Entries[2].C.at(0)), play());
  EXPECT_EQ(p->Entries[2].M, 1709600000123456789);
}

}  // namespace
}  // namespace vw::repo

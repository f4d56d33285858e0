// The checked-in encrypted repository tests/fixtures/repo-v1-encrypted must
// open and read on every run: it freezes the format's bytes, the key
// derivation (labels included), blob identifiers, the frame and the point
// files. If this test fails, repositories already on customers' drives
// would no longer open.
//
// The fixture was made by the disabled Regenerate test below:
//   VW_WRITE_REPO_FIXTURE=/tmp/fx test_repo --gtest_also_run_disabled_tests
//       --gtest_filter='RepoFixture.DISABLED_Regenerate'
// It is never regenerated as a matter of course.
#include <gtest/gtest.h>

#include <cstdlib>

#include "repo/repo.h"

namespace vw::repo {
namespace {

constexpr char kPassword[] = "correct horse battery staple";
const std::string kHello = "Hello from a frozen repository.\n";

std::string play() {
  std::string s;
  while (s.size() < 5000) s += "All work and no play. ";
  return s;
}

std::string fixtureDir() { return std::string(VW_SOURCE_DIR) + "/tests/fixtures/repo-v1-encrypted"; }

TEST(RepoFixture, DISABLED_Regenerate) {
  const char* dir = std::getenv("VW_WRITE_REPO_FIXTURE");
  if (!dir) GTEST_SKIP() << "set VW_WRITE_REPO_FIXTURE to a new folder to make the fixture";
  setenv("TZ", "UTC", 1);
  tzset();
  FakeClock clock(*Time::ParseRFC3339("2024-03-05T14:30:00Z"));
  auto r = Repo::Create(dir, kPassword, "FIXTURE-PC", "Fixture job", "fixture0001", clock);
  ASSERT_TRUE(r) << r.error().message();
  Repo& repo = **r;
  const BlobId hello = repo.BlobID(kHello), big = repo.BlobID(play());
  ASSERT_FALSE(repo.PutBlob(hello, kHello, true)->Compressed);
  ASSERT_TRUE(repo.PutBlob(big, play(), true)->Compressed);
  Point p;
  p.Name = newPointName(clock.Now(), {});
  p.Started = clock.Now();
  p.Finished = clock.Now().Add(std::chrono::seconds(2));
  p.Status = "ok";
  p.Computer = "FIXTURE-PC";
  p.Job = "Fixture job";
  p.Sources = {{"C:\\Docs", "Docs"}};
  p.Files = 2;
  p.Folders = 1;
  p.TotalSize = static_cast<int64_t>(kHello.size() + play().size());
  p.NewFiles = 2;
  p.ReadBytes = p.TotalSize;
  p.NewBlocks = 2;
  p.Entries = {{"Docs/hello.txt", false, static_cast<int64_t>(kHello.size()), 1709600000000000000, {hello}},
               {"Docs/Empty", true, 0, 0, {}},
               {"Docs/play.txt", false, static_cast<int64_t>(play().size()), 1709600000123456789, {big}}};
  ASSERT_TRUE(repo.SavePoint(p));
  std::printf("hello %s\nplay  %s\nid    %s\n", hello.Hex().c_str(), big.Hex().c_str(), repo.Cfg().ID.c_str());
}

TEST(RepoFixture, OpensAndReads) {
  auto wrong = Repo::Open(fixtureDir(), "not the password");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(Is(wrong.error(), ErrWrongPassword));

  auto r = Repo::Open(fixtureDir(), kPassword);
  ASSERT_TRUE(r) << r.error().message();
  const Repo& repo = **r;
  EXPECT_TRUE(repo.Encrypted());
  EXPECT_EQ(repo.Cfg().ID, "619d3dadf4edcc0a");
  EXPECT_EQ(repo.Cfg().Created.RFC3339(), "2024-03-05T14:30:00Z");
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

}  // namespace
}  // namespace vw::repo

// make_repo_fixture: writes the encrypted repository that
// tests/fixtures/repo-v1-encrypted freezes, into a new folder:
//
//   make_repo_fixture DIR
//
// The repository is made at a fixed time in UTC, so only its random parts
// (identifier, keys, nonces) differ from the checked-in copy. It is never
// regenerated as a matter of course: repositories already on customers'
// drives must go on opening, and the test that reads the fixture says what
// a new one must keep. Prints the blob identifiers and the repository's
// identifier that the test expects; exit status 1 on failure.
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "base/clock.h"
#include "repo/point.h"
#include "repo/repo.h"
#include "repo_fixture.h"

using namespace vw;
using namespace vw::repo;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_repo_fixture DIR\n");
    return 2;
  }
  setenv("TZ", "UTC", 1);
  tzset();
  FakeClock clock(*Time::ParseRFC3339(fixture::kCreated));
  auto r = Repo::Create(argv[1], fixture::kPassword, "FIXTURE-PC", "Fixture job", "fixture0001", clock);
  if (!r) {
    std::fprintf(stderr, "make_repo_fixture: %s\n", r.error().message().c_str());
    return 1;
  }
  Repo& repo = **r;
  const std::string play = fixture::play();
  const BlobId hello = repo.BlobID(fixture::kHello), big = repo.BlobID(play);
  // The small blob is stored as it is, the large one compressed: the
  // fixture holds both kinds of frame.
  auto a = repo.PutBlob(hello, fixture::kHello, true);
  auto b = repo.PutBlob(big, play, true);
  if (!a || !b || a->Compressed || !b->Compressed) {
    std::fprintf(stderr, "make_repo_fixture: the blobs were not stored as expected\n");
    return 1;
  }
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
  p.TotalSize = static_cast<int64_t>(fixture::kHello.size() + play.size());
  p.NewFiles = 2;
  p.ReadBytes = p.TotalSize;
  p.NewBlocks = 2;
  p.Entries = {{"Docs/hello.txt", false, static_cast<int64_t>(fixture::kHello.size()), 1709600000000000000, {hello}},
               {"Docs/Empty", true, 0, 0, {}},
               {"Docs/play.txt", false, static_cast<int64_t>(play.size()), 1709600000123456789, {big}}};
  if (auto st = repo.SavePoint(p); !st) {
    std::fprintf(stderr, "make_repo_fixture: %s\n", st.error().message().c_str());
    return 1;
  }
  std::printf("hello %s\nplay  %s\nid    %s\n", hello.Hex().c_str(), big.Hex().c_str(), repo.Cfg().ID.c_str());
  return 0;
}

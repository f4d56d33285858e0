// Power cuts at random points of backups, prunes and restores (the facade's
// power-cut model, platform/faultfs.h): whatever the moment, every restore
// point left on the disk opens and every blob it names decodes to its id; a
// restored file is either the old file or the whole new one; and what an
// operation reported as done before the power went stays done.
//
// One repository lives through every cut, so each operation also starts
// from what the previous cut left behind (leftover temporaries, blobs
// without a point, half-restored folders). Seeded: a failure names its seed
// and round.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <set>

#include "repo/backup.h"
#include "repo/repo.h"
#include "repo/restore.h"
#include "repo_testutil.h"

namespace vw::repo {
namespace {

using testing::TempDirTest;
namespace stdfs = std::filesystem;

constexpr uint64_t kSeed = 15;
constexpr int kRounds = 300;
constexpr int kFiles = 12;

class PowerCutTest : public TempDirTest {
 protected:
  enum Kind { kBackup, kForget, kRestore, kKinds };

  static std::string source(size_t i) {
    return "src/d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".txt";
  }
  void rewrite(size_t i) {
    std::string data(static_cast<size_t>(1 + rng_() % 3000), '\0');
    for (auto& ch : data) ch = static_cast<char>('a' + rng_() % 26);
    WriteHost(P(source(i)), data);
  }
  // Rewrites a few source files (or adds them back), sometimes deletes one.
  void churn() {
    const int n = 1 + static_cast<int>(rng_() % 6);
    for (int i = 0; i < n; ++i) rewrite(rng_() % kFiles);
    if (rng_() % 5 == 0) stdfs::remove(P(source(rng_() % kFiles)));
  }

  // The content of every file of a point, read back through the repository.
  std::map<std::string, std::string> contents(const Point& p) {
    std::map<std::string, std::string> out;
    for (const Entry& e : p.Entries) {
      if (e.Dir) continue;
      std::string data;
      for (const BlobId& id : e.C) {
        auto b = repo_->GetBlob(id);
        EXPECT_TRUE(b) << b.error().message();
        if (b) data += *b;
      }
      out["out/" + e.P] = data;
    }
    return out;
  }

  // Every point on the disk opens and every blob it names decodes to its
  // id; so does every file under a blob's name, named or not, since the
  // next backup trusts it without reading it.
  void checkRepo(const std::string& where) {
    auto r = Repo::Open(P("repo"), "");
    ASSERT_TRUE(r) << where << r.error().message();
    // Blobs and points never change under their names: each is read once
    // while it stays, and again if it comes back after being gone.
    std::set<std::string> blobs;
    for (const auto& f : stdfs::recursive_directory_iterator(P("repo/data"))) {
      const std::string name = f.path().filename().string();
      if (!f.is_regular_file() || name.size() != 64) continue;
      blobs.insert(name);
      if (goodBlobs_.count(name)) continue;
      auto b = (*r)->GetBlob(name);
      ASSERT_TRUE(b) << where << "blob " << name << ": " << b.error().message();
    }
    goodBlobs_ = std::move(blobs);
    auto listed = (*r)->ListPoints();
    ASSERT_TRUE(listed) << where << listed.error().message();
    std::set<std::string> points;
    for (const Summary& s : *listed) {
      points.insert(s.Name);
      if (goodPoints_.count(s.Name)) continue;
      auto p = (*r)->LoadPoint(s.Name);
      ASSERT_TRUE(p) << where << s.Name << ": " << p.error().message();
      for (const Entry& e : p->Entries) {
        for (const BlobId& id : e.C) {
          auto b = (*r)->GetBlob(id);
          ASSERT_TRUE(b) << where << s.Name << " " << e.P << ": " << b.error().message();
        }
      }
    }
    goodPoints_ = std::move(points);
  }

  std::vector<std::string> pointNames() {
    std::vector<std::string> names;
    if (auto l = repo_->ListPoints()) {
      for (const auto& s : *l) names.push_back(s.Name);
    }
    return names;
  }

  std::mt19937_64 rng_{kSeed};
  FakeClock clock_{testing::Mar5()};
  std::unique_ptr<Repo> repo_;
  std::set<std::string> goodBlobs_, goodPoints_;
};

TEST_F(PowerCutTest, EveryCutLeavesSoundPointsAndWholeFiles) {
  {
    auto r = Repo::Create(P("repo"), "", "PC1", "Docs", "j1", clock_);
    ASSERT_TRUE(r) << r.error().message();
    repo_ = std::move(*r);
  }
  for (size_t i = 0; i < kFiles; ++i) rewrite(i);
  BackupOptions opts;
  opts.Sources.push_back(Source{P("src"), "Src", ""});
  opts.Compress = true;
  opts.Workers = 2;
  auto& ffs = Faults();

  int64_t longest[kKinds] = {0, 0, 0};
  int cuts = 0, finished = 0;
  int restoredFiles = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string where = "seed " + std::to_string(kSeed) + " round " + std::to_string(round) + ": ";
    clock_.Advance(std::chrono::minutes(1));
    churn();
    std::vector<std::string> before = pointNames();
    Kind kind = before.empty() ? kBackup : static_cast<Kind>(rng_() % kKinds);
    if (kind == kForget && before.size() < 2) kind = kBackup;

    // What a restore may leave: the old file (or none) or the new one.
    std::map<std::string, std::optional<std::string>> old;
    std::map<std::string, std::string> fresh;
    std::optional<Point> point;
    if (kind == kRestore) {
      auto p = repo_->LoadPoint(before[rng_() % before.size()]);
      ASSERT_TRUE(p) << where << p.error().message();
      point = std::move(*p);
      fresh = contents(*point);
      for (const auto& [rel, data] : fresh) {
        if (stdfs::is_regular_file(P(rel))) old[rel] = ReadHost(P(rel));
        else old[rel] = std::nullopt;
      }
    }

    // Every fifth run of a kind goes uncut, to learn how many operations it
    // takes; the others are cut anywhere in it, or just after it.
    ffs.TrackPowerCut();
    const bool measure = longest[kind] == 0 || rng_() % 5 == 0;
    const int64_t cutAt =
        measure ? 0 : 1 + static_cast<int64_t>(rng_() % (longest[kind] + longest[kind] / 8 + 1));
    ffs.CutPowerAfter(cutAt);
    bool ok = false;
    std::string made;
    std::vector<std::string> forgotten;
    switch (kind) {
      case kBackup: {
        auto s = repo_->Backup(Context::Background(), opts);
        ok = s.has_value();
        if (ok) made = s->Name;
        break;
      }
      case kForget:
        forgotten.assign(before.begin(), before.begin() + 1 + static_cast<long>(rng_() % (before.size() - 1)));
        ok = repo_->Forget(forgotten).has_value();
        break;
      case kRestore: {
        auto out = Restore(*repo_, Context::Background(), *point, {.Target = P("out"), .Mode = ConflictMode::kOverwrite});
        ok = !out.Err && out.Result.Failed == 0;
                break;
      }
      default:
        break;
    }
    const bool cut = ffs.PowerIsOut();
    if (!cut) longest[kind] = std::max(longest[kind], ffs.Ops());
    if (!cut) {
      EXPECT_TRUE(ok) << where << "failed without a cut";
    }
    cuts += cut ? 1 : 0;
    finished += ok ? 1 : 0;
    // A cut that came after the end still drops whatever was not durable.
    ffs.ApplyPowerCut(kSeed * 1000 + static_cast<uint64_t>(round));

    // A restore only reads the repository.
    if (kind != kRestore) checkRepo(where);
    if (HasFatalFailure()) return;
    const std::vector<std::string> after = pointNames();
    if (ok && kind == kBackup) {
      EXPECT_NE(std::find(after.begin(), after.end(), made), after.end()) << where << "saved point lost";
    }
    if (ok && kind == kForget) {
      for (const auto& n : forgotten) {
        EXPECT_EQ(std::find(after.begin(), after.end(), n), after.end()) << where << "forgotten point back";
      }
    }
    restoredFiles += static_cast<int>(fresh.size());
    for (const auto& [rel, data] : fresh) {
      std::optional<std::string> now;
      if (stdfs::is_regular_file(P(rel))) now = ReadHost(P(rel));
      const bool isNew = now && *now == data;
      const bool isOld = now == old[rel];
      EXPECT_TRUE(isNew || (!ok && isOld)) << where << rel << (now ? " torn or stale: " + std::to_string(now->size()) + " bytes" : " missing");
    }
    if (HasFailure()) return;
  }
  // Enough of both kinds of rounds to mean something.
  EXPECT_GT(cuts, kRounds / 3);
  EXPECT_GT(finished, kRounds / 10);
  EXPECT_GT(restoredFiles, kRounds);
}

}  // namespace
}  // namespace vw::repo

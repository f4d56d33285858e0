// The facade's power-cut model: what survives a cut is what was flushed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>

#include "platform/faultfs.h"
#include "platform_fixture.h"

namespace vw::platform {
namespace {

using testing::MachineFixture;

// Prepares files through the facade and reads what is left straight from the host, so the checks
// don't depend on the file system under test.
class PowerCutModelTest : public MachineFixture {
 protected:
  // An absent file gives nullopt and an empty one gives "", which the cases below must tell apart.
  std::optional<std::string> hostFile(const std::string& rel) {
    if (!std::filesystem::is_regular_file(Host(rel))) return std::nullopt;
    std::ifstream in(Host(rel), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Closing is not flushing: with flush false the data is written and closed, yet a cut may still
  // lose it. A failed ASSERT leaves only this helper, not the calling test.
  static void write(const std::string& path, const std::string& data, bool flush) {
    auto f = fs().Create(path, CreateMode::kTruncate);
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_TRUE((*f)->Write(data));
    if (flush) {
      ASSERT_TRUE((*f)->Sync());
    }
    ASSERT_TRUE((*f)->Close());
  }
};

TEST_F(PowerCutModelTest, KeepsOnlyWhatWasFlushed) {
  struct Case {
    const char* what;
    std::function<void()> run;
    // What "f" may hold after the cut, over many seeds (nullopt: absent).
    std::set<std::optional<std::string>> allowed;
  };
  const std::string f = "C:\\dir\\f", tmp = "C:\\dir\\f.tmp";
  const std::vector<Case> cases = {
      {"unflushed overwrite", [&] { write(f, "new", false); }, {"old"}},
      {"flushed overwrite", [&] { write(f, "new", true); }, {"new"}},
      {"flush, rename, folder flush",
       [&] {
         write(tmp, "new", true);
         ASSERT_TRUE(fs().Rename(tmp, f));
         ASSERT_TRUE(fs().SyncDir("C:\\dir"));
       },
       {"new"}},
      {"flush, rename, no folder flush: either, never torn",
       [&] {
         write(tmp, "new", true);
         ASSERT_TRUE(fs().Rename(tmp, f));
       },
       {"old", "new"}},
      {"rename of an unflushed file: the name holds an empty file",
       [&] {
         // The folder flush makes the new name last, but the data behind it was never flushed, so
         // the file is there and empty: neither "old" nor absent.
         write(tmp, "new", false);
         ASSERT_TRUE(fs().Rename(tmp, f));
         ASSERT_TRUE(fs().SyncDir("C:\\dir"));
       },
       {""}},
      {"volume flush keeps contents and names",
       [&] {
         // The first volume flush saves the temporary's contents, the second the rename.
         write(tmp, "new", false);
         ASSERT_TRUE(fs().SyncFS("C:\\dir"));
         ASSERT_TRUE(fs().Rename(tmp, f));
         ASSERT_TRUE(fs().SyncFS("C:\\dir"));
       },
       {"new"}},
      {"removal without folder flush may come back",
       [&] { ASSERT_TRUE(fs().Remove(f)); },
       {"old", std::nullopt}},
      {"removal with folder flush",
       [&] {
         ASSERT_TRUE(fs().Remove(f));
         ASSERT_TRUE(fs().SyncDir("C:\\dir"));
       },
       {std::nullopt}},
  };
  for (const auto& c : cases) {
    std::set<std::optional<std::string>> seen;
    // The seed picks among the outcomes a cut may have. Twelve runs must show every allowed one at
    // least once, since seen is compared for equality.
    for (uint64_t seed = 0; seed < 12; ++seed) {
      // The start state is laid down on the host before tracking begins, so "old" counts as
      // already on disk.
      std::filesystem::remove_all(Host("c/dir"));
      std::filesystem::create_directories(Host("c/dir"));
      std::ofstream(Host("c/dir/f")) << "old";
      FaultFS ffs;
      SetFileSystemForTest(&ffs);
      ffs.TrackPowerCut();
      c.run();
      ffs.ApplyPowerCut(seed);
      // ffs dies at the end of this round, so the facade must let go of it first.
      SetFileSystemForTest(nullptr);
      seen.insert(hostFile("c/dir/f"));
      // A temporary whose rename took hold is never back beside it.
      if (hostFile("c/dir/f") == std::optional<std::string>("new")) {
        EXPECT_FALSE(hostFile("c/dir/f.tmp")) << c.what;
      }
    }
    EXPECT_EQ(seen, c.allowed) << c.what;
  }
}

TEST_F(PowerCutModelTest, OperationsFailOnceThePowerIsOut) {
  std::ofstream(Host("c/a")) << "a";
  FaultFS ffs;
  SetFileSystemForTest(&ffs);
  ffs.TrackPowerCut();
  // The count includes the failing operation: with 2, the first Stat passes and the second fails,
  // as does the one after it.
  ffs.CutPowerAfter(2);
  EXPECT_TRUE(fs().Stat("C:\\a"));
  EXPECT_FALSE(ffs.PowerIsOut());
  for (int i = 0; i < 2; ++i) {
    auto st = fs().Stat("C:\\a");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code(), 21);
  }
  EXPECT_TRUE(ffs.PowerIsOut());
  // Applying the cut also ends the outage.
  ffs.ApplyPowerCut(0);
  EXPECT_TRUE(fs().Stat("C:\\a"));  // the power is back
  SetFileSystemForTest(nullptr);
}

TEST_F(PowerCutModelTest, ShareRefusesAVolumeFlush) {
  // A share has no local volume to flush, so the call must fail rather than claim that the data is
  // on disk.
  auto st = RealFileSystem().SyncFS("\\\\nas\\backup\\x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), kErrNotSupported);
}

}  // namespace
}  // namespace vw::platform

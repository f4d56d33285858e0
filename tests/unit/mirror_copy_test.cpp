// Plain copies: blocks, times, and what each failure leaves behind.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mirror/copy.h"
#include "mirror_fixture.h"
#include "repo/errors.h"
#include "repo/friendly.h"

namespace vw::mirror {
namespace {

using ::testing::ElementsAre;
using testing::Mar14;

// The tests put files on simulated drives, run the copy, move and clean-up functions on them, and
// compare the resulting tree, contents and times. A copy is written to a .qmbtmp file beside the
// destination and renamed over it at the end, which is why an old file can survive a failure.
// Faults makes a chosen operation on a matching path fail with a given Windows error code.
class MirrorCopyTest : public testing::MirrorFixture {};

TEST_F(MirrorCopyTest, CopiesInBlocksWithTheGivenTime) {
  const std::string data(3 * kCopyBlock + 7, 'x');
  Put("C:\\src.bin", data, Mar14());
  std::vector<int64_t> steps;
  // The time differs from the source's own by 123 nanoseconds, so the check below shows that the
  // given time is set exactly.
  const int64_t t = Mar14().UnixNano() + 123;
  auto r = copyPlain(Context(), "C:\\src.bin", "D:\\New\\Deep\\dst.bin", t, [&](int64_t n) { steps.push_back(n); });
  ASSERT_TRUE(r) << r.error().Err.message();
  EXPECT_EQ(*r, static_cast<int64_t>(data.size()));
  // Progress is reported per block with the bytes of that block, the short last one included.
  // Three full blocks and 7 bytes add up to the returned size.
  EXPECT_THAT(steps, ElementsAre(kCopyBlock, kCopyBlock, kCopyBlock, 7));
  EXPECT_TRUE(Read("D:\\New\\Deep\\dst.bin") == data);
  EXPECT_EQ(MtimeNs("D:\\New\\Deep\\dst.bin"), t);
  EXPECT_THAT(Tree("D:\\New"), ElementsAre("Deep\\dst.bin"));
}

// Whatever fails, the old destination stays until the new copy is complete;
// a failed rename keeps the complete copy under its temporary name.
TEST_F(MirrorCopyTest, FailuresNeverLoseTheOldFile) {
  struct Case {
    const char* op;
    const char* path;
    int code;
    bool writeSide;
    const char* friendly;
    bool keepsTemp;
  };
  // Failures in opening or reading the source are not write-side errors; those in making the
  // folder or handling the temporary file are. Only the rename comes after the copy is complete,
  // so only there is the temporary file worth keeping.
  const Case cases[] = {
      {"open", "C:\\src", platform::kErrSharingViolation, false, "the file is open in another program", false},
      {"read", "C:\\src", 1117, false, "The request could not be performed because of an I/O device error.", false},
      {"mkdir", "D:\\Out", platform::kErrAccessDenied, true, "access denied", false},
      {"create", ".qmbtmp", platform::kErrAccessDenied, true, "access denied", false},
      {"write", ".qmbtmp", platform::kErrDiskFull, true, "the backup drive is full", false},
      {"sync", ".qmbtmp", platform::kErrDiskFull, true, "the backup drive is full", false},
      {"close", ".qmbtmp", platform::kErrNetNameDeleted, true, "the network connection was lost", false},
      {"rename", ".qmbtmp", platform::kErrAccessDenied, true, "access denied", true},
  };
  // Ten bytes over one block, so the copy needs a second, short block.
  const std::string data(kCopyBlock + 10, 'n');
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.path);
    Put("C:\\src.bin", data, Mar14());
    Put("D:\\Out\\dst.bin", "old", Mar14());
    // Drops the fault of the previous case, so that just one operation fails at a time.
    Faults().Clear();
    Faults().Fail(c.op, c.path, c.code);
    auto r = copyPlain(Context(), "C:\\src.bin", "D:\\Out\\dst.bin", 0, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().WriteSide, c.writeSide);
    EXPECT_EQ(repo::FriendlyErr(r.error().Err), c.friendly);
    EXPECT_EQ(Read("D:\\Out\\dst.bin"), "old");
    if (c.keepsTemp) {
      EXPECT_THAT(Tree("D:\\Out"), ElementsAre("dst.bin", "dst.bin.qmbtmp"));
      EXPECT_TRUE(Read("D:\\Out\\dst.bin.qmbtmp") == data);
    } else {
      EXPECT_THAT(Tree("D:\\Out"), ElementsAre("dst.bin"));
    }
    Remove("D:\\Out");
  }
}

TEST_F(MirrorCopyTest, StopRemovesTheTemporaryFile) {
  Put("C:\\src.bin", std::string(2 * kCopyBlock, 'n'), Mar14());
  Context ctx;
  // The cancel comes from the progress call after the first of two blocks, while the temporary
  // file is half written.
  auto r = copyPlain(ctx, "C:\\src.bin", "D:\\Out\\dst.bin", 0, [&](int64_t) { ctx.Cancel(); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error().Err, repo::ErrStopped));
  // A stop is not blamed on the destination, although a file was being written there.
  EXPECT_FALSE(r.error().WriteSide);
  EXPECT_TRUE(Tree("D:\\Out").empty());
}

TEST_F(MirrorCopyTest, MoveFallsBackToCopyWhenRenameFails) {
  const Time t = Mar14();
  Put("D:\\Current\\a.txt", "aaa", t);
  // 17: "The system cannot move the file to a different disk drive."
  Faults().Fail("rename", "D:\\Current\\a.txt", 17, true);
  // The fault names the path under D:\Current, so the rename that finishes the copy under
  // D:\Versions still works. The original is removed and its time carried over, as a plain rename
  // would have done.
  ASSERT_TRUE(moveToVersions("D:\\Current\\a.txt", "D:\\Versions\\S\\a.txt"));
  EXPECT_FALSE(Has("D:\\Current\\a.txt"));
  EXPECT_EQ(Read("D:\\Versions\\S\\a.txt"), "aaa");
  EXPECT_EQ(MtimeNs("D:\\Versions\\S\\a.txt"), t.UnixNano());
}

TEST_F(MirrorCopyTest, RemoveEmptyDirsEmptiesNestedFoldersInOnePass) {
  Put("D:\\M\\keep\\f.txt", "f", Mar14());
  std::filesystem::create_directories(H("D:\\M\\a\\b\\c\\d"));
  std::filesystem::create_directories(H("D:\\M\\keep\\empty"));
  // Removing d leaves c empty, then b, then a, so folders have to be handled from the deepest up
  // for one pass to be enough. The keep folder stays because of its file.
  removeEmptyDirs("D:\\M");
  EXPECT_THAT(Tree("D:\\M", true), ElementsAre("keep\\", "keep\\f.txt"));
  EXPECT_TRUE(Has("D:\\M"));
}

}  // namespace
}  // namespace vw::mirror

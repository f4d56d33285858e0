// FriendlyErr: the five groups, their order, and the path-error rule.
#include <gtest/gtest.h>

#include "platform/fs.h"
#include "repo/errors.h"
#include "repo/friendly.h"

namespace vw::repo {
namespace {

using platform::WinErr;

// Feeds FriendlyErr a table of errors and compares the exact sentence it returns. Rows build an
// error either from a platform code inside a path error or from bare message text in another
// system's wording, because both routes must reach the same group. Later rows cover errors that
// fit no group, and text that matches inside the path or fits two groups at once.
TEST(FriendlyErrTest, Table) {
  struct Case {
    const char* name;
    Error err;
    const char* want;
  };
  // Matching ignores letter case, but text that fits no group comes back with its capitals kept. A
  // path error without a group drops its operation and path, even under a wrapper: "cannot save"
  // around open C:\a with "Odd Failure" gives just "Odd Failure". The last row holds the wording
  // of two groups, so it fails if full disk is tried before access denied.
  const Case cases[] = {
      {"sharing violation",
       Error::Path("open", "C:\\Data\\a.docx", WinErr(platform::kErrSharingViolation)),
       "the file is open in another program"},
      {"lock violation", Error::Path("read", "C:\\db.mdf", WinErr(platform::kErrLockViolation)),
       "the file is open in another program"},
      {"other system's sharing wording", Error::New("Sharing violation on x"),
       "the file is open in another program"},
      {"access denied", Error::Path("open", "C:\\x", WinErr(platform::kErrAccessDenied)), "access denied"},
      {"permission denied", Error::New("open /x: permission denied"), "access denied"},
      {"full disk", Error::Path("write", "E:\\b", WinErr(platform::kErrDiskFull)), "the backup drive is full"},
      {"no space left", Error::New("write: No space left on device"), "the backup drive is full"},
      {"disk is full", Error::New("The disk is full."), "the backup drive is full"},
      {"network lost", Error::Path("read", "\\\\nas\\b\\x", WinErr(platform::kErrNetNameDeleted)),
       "the network connection was lost"},
      {"network path", Error::New("The network path was not found."), "the network connection was lost"},
      {"missing path", Error::Path("open", "C:\\gone\\x", WinErr(platform::kErrPathNotFound)), "not found"},
      {"missing file", Error::Path("open", "C:\\x", WinErr(platform::kErrFileNotFound)), "not found"},
      {"no such file", Error::New("stat /x: no such file or directory"), "not found"},
      {"path error without a group gives its inner text",
       Error::Path("rename", "C:\\a", Error::New("The directory is not empty.")), "The directory is not empty."},
      {"wrapped path error too",
       Error::Wrap("cannot save", Error::Path("open", "C:\\a", Error::New("Odd Failure"))), "Odd Failure"},
      {"plain error unchanged", ErrDamaged, "backup data is damaged"},
      {"capitals kept", Error::New("Something Else Went Wrong"), "Something Else Went Wrong"},
      {"the path counts too",
       Error::Path("open", "C:\\Access Is DENIED\\x", Error::New("odd")), "access denied"},
      {"group order decides", Error::New("access is denied and the disk is full"), "access denied"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure, since every row fails on the same line.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FriendlyErr(c.err), c.want);
  }
  // An empty optional means no error and gives empty text.
  EXPECT_EQ(FriendlyErr(std::optional<Error>()), "");
}

}  // namespace
}  // namespace vw::repo

/*
 * Checks the file layer against real folders on the host: how Windows paths map to host paths, how
 * host failures turn into Windows error codes and texts, and that writes refuse to pass through
 * links. Tests arrange and inspect files directly on the host and act through fs(), so the two
 * sides check each other. Some tests put a FaultFS in place of the process-wide file system to
 * inject failures, and must put the real one back before it goes out of scope.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/faultfs.h"
#include "platform/fs.h"
#include "platform/pathmap.h"
#include "platform_fixture.h"

namespace vw::platform {
namespace {

using testing::MachineFixture;

class FsTest : public MachineFixture {
 protected:
  // Writes straight to the host, past the code under test, so it can also create names that
  // Windows forbids. The stream is a temporary and closes at the end of its statement, so the data
  // is there when Put returns.
  void Put(const std::string& rel, const std::string& data) {
    std::filesystem::create_directories(std::filesystem::path(Host(rel)).parent_path());
    std::ofstream(Host(rel)) << data;
  }
};

TEST_F(FsTest, PathMapDrivesRootedAndUnknown) {
  struct Case {
    std::string win;
    std::string host;  // "" = error
    // Compared only when host is empty; the 0 in the other cases is not checked.
    int code;
  };
  // Nothing here has to exist, as mapping works on the path itself: slashes, the case of the drive
  // letter and ".." are all resolved. System32 leads to the machine's state folder and not to the
  // folder of C:. The network codes differ: 53 for a described share that isn't connected or an
  // unknown server, 67 for an unknown share on a known server.
  const std::vector<Case> cases = {
      {"C:\\Data\\a.txt", Host("c/Data/a.txt"), 0},
      {"c:/Data/../Data/a.txt", Host("c/Data/a.txt"), 0},
      {"d:\\", Host("d"), 0},
      {"\\Users\\ann", Host("c/Users/ann"), 0},   // rooted: system drive
      {"/home/ann", Host("c/home/ann"), 0},
      {"C:\\Windows\\System32\\cmd.exe", Host("machine.json.state/Windows/System32/cmd.exe"), 0},
      {"Q:\\x", "", 3},
      {"C:\\a\\b?c", "", 123},
      {"\\\\nas\\backup\\x", "", 53},  // not connected
      {"\\\\nas\\other", "", 67},
      {"\\\\elsewhere\\x", "", 53},
  };
  for (const auto& c : cases) {
    auto h = HostPath(c.win);
    if (c.host.empty()) {
      ASSERT_FALSE(h) << c.win;
      EXPECT_EQ(h.error().code(), c.code) << c.win;
    } else {
      ASSERT_TRUE(h) << c.win << ": " << h.error().message();
      EXPECT_EQ(*h, c.host) << c.win;
    }
  }
  EXPECT_EQ(WindowsPath(Host("c/Data/a.txt")), "C:\\Data\\a.txt");
  // A drive's own folder comes back with its trailing backslash.
  EXPECT_EQ(WindowsPath(Host("d")), "D:\\");
  // A host path outside the drives gives an empty string, not an error.
  EXPECT_EQ(WindowsPath("/nowhere/else"), "");
}

TEST_F(FsTest, HostErrorsBecomeWindowsErrors) {
  Put("c/dir/file.txt", "x");
  Put("c/full/inner.txt", "y");
  struct Case {
    const char* what;
    // Calls that return a value end in map with an empty function, which drops the value and
    // leaves a plain Status, so one table can hold them all.
    std::function<Status()> op;
    std::string message;
    int code;
  };
  // The returned function keeps its own copy of the path, because p is gone by the time the case
  // runs.
  auto openRead = [](const std::string& p) { return [p]() -> Status { VW_TRY(fs().OpenRead(p)); return Ok(); }; };
  // Code 2 means that only the last part is missing, code 3 that a folder before it or the drive
  // is: C:\dir\nope.txt gives 2, C:\nodir\nope.txt gives 3. An existing target also has two codes,
  // 80 for an exclusive create and 183 for mkdir. A rename reports both paths.
  const std::vector<Case> cases = {
      {"missing file", openRead("C:\\dir\\nope.txt"), "open C:\\dir\\nope.txt: The system cannot find the file specified.", 2},
      {"missing folder", openRead("C:\\nodir\\nope.txt"), "open C:\\nodir\\nope.txt: The system cannot find the path specified.", 3},
      {"folder opened as file", openRead("C:\\dir"), "open C:\\dir: Access is denied.", 5},
      {"exclusive create of existing", [] { return fs().Create("C:\\dir\\file.txt", CreateMode::kExclusive).map([](auto&&) {}); },
       "open C:\\dir\\file.txt: The file exists.", 80},
      {"mkdir existing", [] { return fs().Mkdir("C:\\dir"); }, "mkdir C:\\dir: Cannot create a file when that file already exists.", 183},
      {"mkdir under missing", [] { return fs().Mkdir("C:\\x\\y"); }, "mkdir C:\\x\\y: The system cannot find the path specified.", 3},
      {"remove non-empty", [] { return fs().Remove("C:\\full"); }, "remove C:\\full: The directory is not empty.", 145},
      {"readdir missing", [] { return fs().ReadDir("C:\\gone").map([](auto&&) {}); }, "readdir C:\\gone: The system cannot find the file specified.", 2},
      {"stat on unknown drive", [] { return fs().Stat("Q:\\a").map([](auto&&) {}); }, "stat Q:\\a: The system cannot find the path specified.", 3},
      {"rename onto a folder", [] { return fs().Rename("C:\\dir\\file.txt", "C:\\full"); },
       "rename C:\\dir\\file.txt C:\\full: Access is denied.", 5},
      {"rename missing source", [] { return fs().Rename("C:\\dir\\none", "C:\\dir\\b"); },
       "rename C:\\dir\\none C:\\dir\\b: The system cannot find the file specified.", 2},
  };
  for (const auto& c : cases) {
    auto st = c.op();
    // Has to stop the test on an unexpected success, since the lines below read the error.
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().message(), c.message) << c.what;
    EXPECT_EQ(st.error().code(), c.code) << c.what;
    // The error must carry its path as data, not only inside the text.
    ASSERT_TRUE(st.error().AsPath()) << c.what;
  }
  // C:\nodir is missing as well, so this is code 3: callers asking "does it not exist" get the
  // same answer for 2 and 3.
  EXPECT_TRUE(IsNotExist(fs().Stat("C:\\nodir\\x").error()));
  EXPECT_TRUE(IsExist(fs().Mkdir("C:\\dir").error()));
}

TEST_F(FsTest, ReadDirSortsAndPassesOverNamesWindowsCannotHold) {
  Put("c/list/b.txt", "1");
  Put("c/list/a.txt", "22");
  // This name and the next are legal on the host but not on Windows. The listing must leave them
  // out and still succeed.
  Put("c/list/bad:name", "3");
  Put("c/list/what?", "3");
  std::filesystem::create_directories(Host("c/list/sub"));
  std::filesystem::create_symlink(Host("c/list/sub"), Host("c/list/link"));
  auto list = fs().ReadDir("C:\\list");
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::string> names;
  for (const auto& fi : *list) names.push_back(fi.name);
  // The checks below rely on this order: 0 is a.txt with its two bytes, 2 is the link, 3 is the
  // real folder.
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.txt", "link", "sub"}));
  EXPECT_EQ((*list)[0].size, 2);
  EXPECT_TRUE((*list)[2].isLink);
  // A link to a folder doesn't count as a folder, so code that descends by isDir stays out of its
  // target.
  EXPECT_FALSE((*list)[2].isDir);
  EXPECT_TRUE((*list)[3].isDir);
}

TEST_F(FsTest, RemoveAllRemovesLinksNotTheirTargets) {
  Put("c/keep/precious.txt", "x");
  Put("c/tree/a/b.txt", "y");
  // The link lies two levels down, so the removal meets it while descending and not as its
  // starting point.
  ASSERT_TRUE(fs().Symlink("C:\\keep", "C:\\tree\\a\\link"));
  ASSERT_TRUE(fs().RemoveAll("C:\\tree"));
  EXPECT_FALSE(std::filesystem::exists(Host("c/tree")));
  EXPECT_TRUE(std::filesystem::exists(Host("c/keep/precious.txt")));
  EXPECT_TRUE(fs().RemoveAll("C:\\tree"));  // missing is no error
}

// Another user replaced a folder the service writes to with a link to a
// folder only the service may write: no write may land behind the link.
TEST_F(FsTest, WritesNeverFollowALinkOnTheWay) {
  Put("c/secret/keep.txt", "keep");
  std::filesystem::create_directories(Host("d/restore"));
  std::filesystem::create_symlink(Host("c/secret"), Host("d/restore/sub"));
  // Two kinds of link: "sub" stands for a folder on the way, "file.txt" for the last part of a
  // path. Both lead to the same secret folder.
  std::filesystem::create_symlink(Host("c/secret/keep.txt"), Host("d/restore/file.txt"));
  const std::string via = "D:\\restore\\sub";
  struct Case {
    const char* what;
    std::function<Status()> op;
    std::string link;  // the link the error names
  };
  // Each error names the link itself, even when the path goes on behind it: creating
  // D:\restore\sub\x\y reports D:\restore\sub. MkdirAll on the link fails too, although its target
  // is an existing folder.
  const std::vector<Case> cases = {
      {"create in linked folder", [] { return fs().Create("D:\\restore\\sub\\new.txt", CreateMode::kTruncate).map([](auto&&) {}); }, via},
      {"create over a file link", [] { return fs().Create("D:\\restore\\file.txt", CreateMode::kTruncate).map([](auto&&) {}); },
       "D:\\restore\\file.txt"},
      {"atomic write", [] { return WriteFileAtomic("D:\\restore\\sub\\keep.txt", "gone"); }, via},
      {"mkdir", [] { return fs().Mkdir("D:\\restore\\sub\\x"); }, via},
      {"mkdir all through", [] { return fs().MkdirAll("D:\\restore\\sub\\x\\y"); }, via},
      {"mkdir all of the link", [] { return fs().MkdirAll("D:\\restore\\sub"); }, via},
      {"rename into", [] { return fs().Rename("D:\\restore\\a", "D:\\restore\\sub\\keep.txt"); }, via},
      {"remove inside", [] { return fs().Remove("D:\\restore\\sub\\keep.txt"); }, via},
      {"remove all inside", [] { return fs().RemoveAll("D:\\restore\\sub\\keep.txt"); }, via},
      {"times", [] { return fs().SetTimes("D:\\restore\\sub\\keep.txt", 0, 0); }, via},
      {"chmod", [] { return fs().Chmod("D:\\restore\\sub\\keep.txt", 0600); }, via},
      {"chmod of a file link", [] { return fs().Chmod("D:\\restore\\file.txt", 0600); }, "D:\\restore\\file.txt"},
      {"open a linked folder", [] { return fs().OpenFolder("D:\\restore\\sub").map([](auto&&) {}); }, via},
      {"open a folder through a link", [] { return fs().OpenFolder("D:\\restore\\sub\\x").map([](auto&&) {}); },
       via},
      {"create over a file link in an open folder",
       [] {
         // The folder opened here is a real one; only the entry inside it is a link. This covers
         // the check made when creating by name in an open folder.
         auto dir = fs().OpenFolder("D:\\restore");
         // Passing the error on makes a failed open show up as a wrong code below, instead of
         // using a folder that isn't there.
         if (!dir) return Status(Fail(dir.error()));
         return (*dir)->Create("file.txt", CreateMode::kTruncate).map([](auto&&) {});
       },
       "D:\\restore\\file.txt"},
  };
  // The source of the "rename into" case. Without it the rename could fail because the source is
  // missing and prove nothing about the link.
  Put("d/restore/a", "a");
  for (const auto& c : cases) {
    Status st = c.op();
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().code(), 4395) << c.what << ": " << st.error().message();
    // Searches for a part of the message, because the text around it depends on the operation.
    EXPECT_NE(st.error().message().find(c.link + " is a link; nothing was written through it"), std::string::npos)
        << c.what << ": " << st.error().message();
  }
  // An error alone isn't enough, as an operation could act first and fail later. So the target is
  // inspected: content unchanged, nothing new in the folder, permissions as before.
  EXPECT_EQ(*ReadWholeFile("C:\\secret\\keep.txt"), "keep");
  EXPECT_FALSE(std::filesystem::exists(Host("c/secret/new.txt")));
  EXPECT_FALSE(std::filesystem::exists(Host("c/secret/x")));
  // A chmod to 0600 through either link would have cleared this bit.
  EXPECT_EQ(std::filesystem::status(Host("c/secret/keep.txt")).permissions() & std::filesystem::perms::group_read,
            std::filesystem::perms::group_read);
  // Removing the link itself removes the link, not what it points to.
  ASSERT_TRUE(fs().RemoveAll("D:\\restore\\sub"));
  EXPECT_TRUE(std::filesystem::exists(Host("c/secret/keep.txt")));
  // Reading still follows links (sources may hold them).
  EXPECT_EQ(*ReadWholeFile("D:\\restore\\file.txt"), "keep");
}

// An open folder does what the path operations on its entries do, with the
// same errors, whether it holds a handle (the real facade) or goes through a
// wrapper's path operations (FaultFS).
TEST_F(FsTest, OpenFolderActsAsThePathOperations) {
  // No fault is set, so it only passes calls on, and both rounds must behave alike.
  FaultFS wrapper;
  // The cast gives both list elements the same pointer type, which the loop needs.
  for (FileSystem* f : {&RealFileSystem(), static_cast<FileSystem*>(&wrapper)}) {
    SCOPED_TRACE(f == &wrapper ? "through a wrapper" : "real");
    // The second round must not find the file "a" that the first one leaves behind.
    std::filesystem::remove_all(Host("c/work"));
    Put("c/work/old.txt", "old");
    std::filesystem::create_directories(Host("c/work/sub"));
    auto dir = f->OpenFolder("C:\\work");
    ASSERT_TRUE(dir) << dir.error().message();
    // Borrowed from dir, which owns the folder and must stay alive for the whole round.
    Folder& d = **dir;

    auto made = d.Create("new.tmp", CreateMode::kExclusive, 0600);
    ASSERT_TRUE(made) << made.error().message();
    ASSERT_TRUE((*made)->Write("new"));
    // Closed before the times are set, so that no late write can change them again.
    ASSERT_TRUE((*made)->Close());
    // Times are in nanoseconds since 1970: 1.5e18 is 1,500,000,000 seconds.
    ASSERT_TRUE(d.SetTimes("new.tmp", 1'500'000'000'000'000'000, 1'500'000'000'000'000'000));
    auto info = d.Lstat("new.tmp");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->size, 3);
    EXPECT_EQ(info->mtimeNs, 1'500'000'000'000'000'000);
    // old.txt exists, so this checks that a rename replaces a file.
    ASSERT_TRUE(d.Rename("new.tmp", "old.txt"));
    EXPECT_EQ(*ReadWholeFile("C:\\work\\old.txt"), "new");
    ASSERT_TRUE(d.Remove("old.txt"));
    EXPECT_FALSE(std::filesystem::exists(Host("c/work/old.txt")));

    struct Case {
      const char* what;
      std::function<Status()> viaFolder;
      std::function<Status()> viaPath;  // nullptr: no path form; code checked
      int code;
    };
    // The order matters: "rename over a folder" creates C:\work\a, the refused rename leaves it
    // there, and its path form, the last case and the checks after the loop all use it. The last
    // three cases have no path form because they test the name: it must be a single entry of the
    // folder, so a backslash, ".." or a slash gives 123.
    const std::vector<Case> cases = {
        {"lstat of a missing entry", [&] { return d.Lstat("none").map([](auto&&) {}); },
         [&] { return f->Lstat("C:\\work\\none").map([](auto&&) {}); }, 2},
        {"exclusive create over a folder", [&] { return d.Create("sub", CreateMode::kExclusive).map([](auto&&) {}); },
         [&] { return f->Create("C:\\work\\sub", CreateMode::kExclusive).map([](auto&&) {}); }, 80},
        {"rename of a missing file", [&] { return d.Rename("none", "x"); },
         [&] { return f->Rename("C:\\work\\none", "C:\\work\\x"); }, 2},
        {"rename over a folder", [&] { Put("c/work/a", "a"); return d.Rename("a", "sub"); },
         [&] { return f->Rename("C:\\work\\a", "C:\\work\\sub"); }, 5},
        {"remove of a missing file", [&] { return d.Remove("none"); },
         [&] { return f->Remove("C:\\work\\none"); }, 2},
        {"times of a missing file", [&] { return d.SetTimes("none", 0, 0); },
         [&] { return f->SetTimes("C:\\work\\none", 0, 0); }, 2},
        {"a name reaching into a subfolder", [&] { return d.Create("sub\\x", CreateMode::kTruncate).map([](auto&&) {}); },
         nullptr, 123},
        {"a name reaching up", [&] { return d.Remove(".."); }, nullptr, 123},
        {"a host separator", [&] { return d.Rename("a", "sub/a"); }, nullptr, 123},
    };
    for (const auto& c : cases) {
      Status got = c.viaFolder();
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().code(), c.code) << c.what << ": " << got.error().message();
      if (c.viaPath) {
        Status want = c.viaPath();
        ASSERT_FALSE(want) << c.what;
        // The folder call was given only "none", yet its message must name C:\work\none just as
        // the path call does.
        EXPECT_EQ(got.error().message(), want.error().message()) << c.what;
      }
    }
    // The refused names must have had no effect: nothing was created in the subfolder and the
    // source of the renames is still there.
    EXPECT_FALSE(std::filesystem::exists(Host("c/work/sub/x")));
    EXPECT_TRUE(std::filesystem::exists(Host("c/work/a")));

    // A folder that is missing or a file can't be opened.
    for (const char* path : {"C:\\work\\none", "C:\\work\\a"}) {
      auto bad = f->OpenFolder(path);
      ASSERT_FALSE(bad) << path;
      EXPECT_EQ(bad.error().code(), 3) << path << ": " << bad.error().message();
    }
  }
}

// A failure at any step (write, flush, close or rename) must leave the old content in place and no
// temporary file beside it.
TEST_F(FsTest, WriteFileAtomicReplacesAndCleansUpOnFailure) {
  ASSERT_TRUE(fs().MkdirAll("C:\\cfg\\deep"));
  ASSERT_TRUE(WriteFileAtomic("C:\\cfg\\deep\\config.json", "old"));
  EXPECT_EQ(*ReadWholeFile("C:\\cfg\\deep\\config.json"), "old");

  struct Case {
    const char* what;
    std::function<void(FaultFS&)> arm;
    int code;
  };
  // A fault is chosen by operation and by a piece of the path: ".tmp" hits the temporary file,
  // "config.json" the rename to the final name. The sharing violation constant is code 32.
  const std::vector<Case> cases = {
      {"rename refused", [](FaultFS& f) { f.Fail("rename", "config.json", kErrSharingViolation); }, 32},
      {"disk full mid-write", [](FaultFS& f) { f.FailWritesAfter("deep", 2); }, 112},
      {"flush fails", [](FaultFS& f) { f.Fail("sync", ".tmp", 1117); }, 1117},
      {"close fails", [](FaultFS& f) { f.Fail("close", "", 64); }, 64},
  };
  for (const auto& c : cases) {
    FaultFS ffs;
    c.arm(ffs);
    SetFileSystemForTest(&ffs);
    auto st = WriteFileAtomic("C:\\cfg\\deep\\config.json", "new content");
    // Restored before the first ASSERT, which may leave the test at once while ffs is a local
    // object. The checks below also have to read through the real file system.
    SetFileSystemForTest(nullptr);
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().code(), c.code) << c.what;
    // The next case starts from "old" too, so a failure that changed the file would spoil the
    // cases after it.
    EXPECT_EQ(*ReadWholeFile("C:\\cfg\\deep\\config.json"), "old") << c.what;
    auto left = fs().ReadDir("C:\\cfg\\deep");
    ASSERT_TRUE(left);
    // The one entry is config.json itself.
    EXPECT_EQ(left->size(), 1u) << c.what << ": temporary file left behind";
  }
}

// A fault set with once is used up by its first hit; one set without it fails each matching call
// until Clear.
TEST_F(FsTest, FaultOnceThenEveryTime) {
  Put("c/f.txt", "data");
  FaultFS ffs;
  SetFileSystemForTest(&ffs);
  ffs.Fail("open", "f.txt", kErrSharingViolation, /*once=*/true);
  auto first = ReadWholeFile("C:\\f.txt");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(),
            "open C:\\f.txt: The process cannot access the file because it is being used by another process.");
  // Same file and same call as before: it works now because the single fault is spent.
  EXPECT_TRUE(ReadWholeFile("C:\\f.txt"));
  ffs.Fail("read", "f.txt", kErrNetNameDeleted);
  // Two rounds show that this fault isn't used up by the first.
  for (int i = 0; i < 2; ++i) {
    auto r = ReadWholeFile("C:\\f.txt");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "read C:\\f.txt: The specified network name is no longer available.");
  }
  // One failed open and two failed reads; the successful read in between doesn't count.
  EXPECT_EQ(ffs.Injected(), 3);
  ffs.Clear();
  EXPECT_TRUE(ReadWholeFile("C:\\f.txt"));
  // ffs is destroyed when the test ends, so the global pointer must not keep pointing to it.
  SetFileSystemForTest(nullptr);
}

}  // namespace
}  // namespace vw::platform

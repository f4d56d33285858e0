// The folder picker and the destination check over real HTTP, on the
// simulated computer of the fixture (C:, the removable E: and the share
// \\nas\backup).
#include <gtest/gtest.h>

#include <filesystem>

#include "base/text.h"
#include "base/winpath.h"
#include "console_fixture.h"
#include "engine/format.h"
#include "platform/drives.h"
#include "platform/faultfs.h"
#include "platform/fs.h"
#include "platform/winsys.h"
#include "repo/repo.h"

namespace vw::console {
namespace {

using testing::Reply;

// Drives the folder listing and destination check endpoints through real requests and compares
// their JSON and error texts. The list helper posts a path and expects success, while failure
// tests post directly to see the status and message. Share tests depend on the credentials kept in
// the settings store, which saveShare replaces. TearDown undoes the process-wide state, namely the
// substituted file system and the share connection, before the base fixture goes away.
class ConsoleBrowse : public testing::ConsoleFixture {
 protected:
  void SetUp() override {
    ConsoleFixture::SetUp();
    openConsole();
  }
  // A test that ends early could leave its fault-injecting file system installed, and an open
  // share connection could let a later test in without credentials. Both are reset while the
  // fixture still stands.
  void TearDown() override {
    platform::SetFileSystemForTest(nullptr);
    platform::disconnectShare("\\\\nas\\backup");
    ConsoleFixture::TearDown();
  }
  void saveShare(const std::string& user, const std::string& password) {
    auto enc = platform::protect(password);
    ASSERT_TRUE(enc);
    ASSERT_TRUE(store_->Update([&](engine::Settings& s) {
      // Assigns the whole list, so a second call replaces the first credential instead of adding
      // another for the same share. The password is stored only in its protected form.
      s.Network = {{"\\\\nas\\backup", user, *enc}};
      return Ok();
    }));
  }
  // Returns an empty object when the request fails, so the body of an error reply is not read as a
  // listing.
  Json list(const std::string& p, bool files = false) {
    Reply r = post("/api/fs/list", {{"path", p}, {"files", files}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? r.json() : Json::object();
  }
  static std::vector<std::string> names(const Json& listing) {
    std::vector<std::string> out;
    for (const auto& i : listing["items"]) out.push_back(i["name"]);
    return out;
  }
};

TEST_F(ConsoleBrowse, EmptyPathListsTheDrives) {
  // A path of blanks counts as empty.
  Json got = list("  ");
  EXPECT_EQ(got["path"], "");
  // The drive list has a null parent because nothing lies above it. A drive root has "" instead,
  // the path that leads back to this list.
  EXPECT_TRUE(got["parent"].is_null());
  Json usb;
  for (const auto& i : got["items"]) {
    if (i["path"] == "E:\\") usb = i;
  }
  EXPECT_EQ(usb, (Json{{"name", "E:\\"},
                       {"path", "E:\\"},
                       {"info", "32.0 GB free of 64.0 GB"},
                       {"type", "removable"}}));
  EXPECT_EQ(got["items"][0]["path"], "C:\\");
}

TEST_F(ConsoleBrowse, FolderListing) {
  std::string dir = path("pick");
  // The last two are Windows system folders, which the listing leaves out. One is spelled in
  // capitals to show that the match ignores case.
  for (const char* d : {"Users", "b", "A", "$Recycle.Bin", "SYSTEM VOLUME INFORMATION"}) {
    std::filesystem::create_directories(dir + "/" + d);
  }
  writeFile(dir + "/autoexec.bat", "@echo off\r\n");
  writeFile(dir + "/Zeta.txt", std::string(2048, 'z'));
  // A link to a folder appears neither among the folders nor in the file count.
  std::filesystem::create_directory_symlink(dir + "/A", dir + "/link");

  Json dirsOnly = list(dir);
  // Sorted without regard to case: plain byte order would give A, Users, b.
  EXPECT_EQ(names(dirsOnly), (std::vector<std::string>{"A", "b", "Users"}));
  // The two files are counted although only folders were asked for.
  EXPECT_EQ(dirsOnly["files"], 2);
  EXPECT_EQ(dirsOnly["path"], dir);
  EXPECT_EQ(dirsOnly["parent"], winpath::Parent(dir));
  EXPECT_EQ(dirsOnly["backup"], false);
  EXPECT_EQ(dirsOnly["items"][0],
            (Json{{"name", "A"}, {"path", winpath::Join(dir, "A")}, {"type", "dir"}}));

  Json withFiles = list(dir, true);
  // Folders come first, then files, each group sorted by itself, which puts Zeta.txt at index 4.
  EXPECT_EQ(names(withFiles), (std::vector<std::string>{"A", "b", "Users", "autoexec.bat", "Zeta.txt"}));
  EXPECT_EQ(withFiles["items"][4], (Json{{"name", "Zeta.txt"},
                                         {"path", winpath::Join(dir, "Zeta.txt")},
                                         {"info", engine::humanBytes(2048)},
                                         {"type", "file"}}));

  // The flag describes the listed folder itself: with a repository created in Users, listing Users
  // reports true.
  ASSERT_TRUE(repo::Repo::Create(winpath::Join(dir, "Users"), "", "PC1", "x", "y"));
  EXPECT_EQ(list(winpath::Join(dir, "Users"))["backup"], true);
}

TEST_F(ConsoleBrowse, ParentStopsAtDriveAndShareRoots) {
  EXPECT_EQ(list("C:\\")["parent"], "");
  EXPECT_EQ(list("E:\\")["parent"], "");
  std::filesystem::create_directories(path("e-drive/Data"));
  EXPECT_EQ(list("E:\\Data")["parent"], "E:\\");

  saveShare("ann", "secret");
  std::filesystem::create_directories(path("nas-backup/sub"));
  EXPECT_EQ(list("\\\\nas\\backup")["parent"], "");
  // Different case and a trailing backslash still name the share root, so the parent is again the
  // drive list.
  EXPECT_EQ(list("\\\\NAS\\backup\\")["parent"], "");
  // One level below a root, the parent is the root with its trailing backslash, for shares as for
  // drives.
  EXPECT_EQ(list("\\\\nas\\backup\\sub")["parent"], "\\\\nas\\backup\\");
}

TEST_F(ConsoleBrowse, ListingFailures) {
  Reply local = post("/api/fs/list", {{"path", path("missing")}});
  EXPECT_EQ(local.status, 400);
  EXPECT_EQ(local.error(), "Cannot open " + path("missing") + ": not found");

  // The share wants a user: without saved credentials it cannot be opened.
  Reply share = post("/api/fs/list", {{"path", "\\\\nas\\backup"}});
  EXPECT_EQ(share.status, 400);
  EXPECT_TRUE(HasSuffix(share.error(),
                        ". For a network folder add its username and password in Settings > "
                        "Network."))
      << share.error();
  EXPECT_TRUE(HasPrefix(share.error(), "Cannot open \\\\nas\\backup: ")) << share.error();
}

TEST_F(ConsoleBrowse, DestinationCheck) {
  Reply empty = post("/api/dest/check", {{"path", " "}});
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.error(), "Please choose a backup location.");
  // A relative path would be the service's working folder.
  for (const std::string rel : {"backups", "E:backups"}) {
    // "E:backups" has a drive letter but no backslash, so Windows would resolve it against the
    // current folder of that drive. It is refused like a plain relative name.
    Reply r = post("/api/dest/check", {{"path", rel}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.error(), "Please choose a full path for the backup location, like E:\\Backups or \\\\NAS\\Backup.");
  }
  EXPECT_FALSE(std::filesystem::exists("backups"));

  // A folder that does not exist yet is made; the probe file is gone.
  std::string fresh = path("new/backups");
  Json ok = post("/api/dest/check", {{"path", fresh}}).json();
  EXPECT_EQ(ok["ok"], true);
  EXPECT_EQ(ok["kind"], "folder");
  EXPECT_TRUE(std::filesystem::is_directory(fresh));
  EXPECT_FALSE(std::filesystem::exists(fresh + "/.qmb-write-test"));
  EXPECT_GT(ok["free"].get<int64_t>(), 0);
  EXPECT_EQ(ok["free_text"], engine::humanBytes(ok["free"].get<int64_t>()));

  Json usb = post("/api/dest/check", {{"path", "E:\\Backups"}}).json();
  EXPECT_EQ(usb["kind"], "removable");
  // The shift is done in 64 bits, as 32 << 30 does not fit a 32-bit int.
  EXPECT_EQ(usb["free"], int64_t{32} << 30);
  EXPECT_EQ(usb["total"], int64_t{64} << 30);
  EXPECT_EQ(usb["free_text"], "32.0 GB");
  EXPECT_TRUE(std::filesystem::is_directory(path("e-drive/Backups")));

  platform::FaultFS faults;
  // Only the open of the probe file fails. The folder exists from the check above, so the error
  // must come from the write test.
  faults.Fail("open", ".qmb-write-test", platform::kErrDiskFull);
  platform::SetFileSystemForTest(&faults);
  Reply full = post("/api/dest/check", {{"path", fresh}});
  // Uninstalled before the checks, and before the local object it points to goes out of scope.
  platform::SetFileSystemForTest(nullptr);
  EXPECT_EQ(full.status, 400);
  EXPECT_EQ(full.error(), "Cannot write to " + fresh + ": the backup drive is full");
}

TEST_F(ConsoleBrowse, DestinationCheckOnAShare) {
  Reply bare = post("/api/dest/check", {{"path", "\\\\nas\\backup\\PC1"}});
  EXPECT_EQ(bare.status, 400);
  // With no credential saved, the message ends with a hint to the settings. Once one is saved, the
  // reason for the failed logon takes its place.
  EXPECT_TRUE(HasPrefix(bare.error(), "Cannot open or create \\\\nas\\backup\\PC1: ")) << bare.error();
  EXPECT_TRUE(HasSuffix(bare.error(), ". Add the network username and password in Settings > Network."))
      << bare.error();

  // A saved credential that fails: its message is shown instead.
  saveShare("ann", "wrong");
  Reply wrong = post("/api/dest/check", {{"path", "\\\\nas\\backup\\PC1"}});
  EXPECT_EQ(wrong.status, 400);
  EXPECT_NE(wrong.error().find(" (") , std::string::npos) << wrong.error();
  EXPECT_NE(wrong.error().find("username or password is wrong"), std::string::npos) << wrong.error();

  saveShare("ann", "secret");
  Json ok = post("/api/dest/check", {{"path", "\\\\nas\\backup\\PC1"}}).json();
  EXPECT_EQ(ok["ok"], true);
  EXPECT_EQ(ok["kind"], "network");
  EXPECT_TRUE(std::filesystem::is_directory(path("nas-backup/PC1")));
}

}  // namespace
}  // namespace vw::console

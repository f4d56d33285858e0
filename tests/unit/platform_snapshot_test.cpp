// Open-file snapshots as folders: real shadow copies made by the Linux
// stand-in and read through their links, a caller that gives up during a
// slow creation, the texts that reach the caller, and the start-up clean-up
// of links left behind, which never touches what they point at.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>

#include "platform/fs.h"
#include "platform/pathmap.h"
#include "platform/snapshot.h"
#include "platform/vss.h"
#include "platform/vss_linux.h"
#include "platform/vss_script.h"
#include "platform_fixture.h"

namespace vw::platform {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// The data folder as the machine sees it. SnapHost() spells the snap folder below it as a host
// path, so the two must change together.
constexpr const char* kData = "C:\\ProgramData\\Vaultwick";

// Runs snapshots either against real folder copies, the default, or against a scripted service
// that a test installs with Scripted(). Host-side helpers lay out the drive and list what is left.
class SnapshotTest : public testing::MachineFixture {
 protected:
  // The base comes first, as it prepares the machine; TearDown undoes things in the opposite
  // order.
  void SetUp() override {
    MachineFixture::SetUp();
    setenv("QMB_DATA", kData, 1);
  }
  void TearDown() override {
    // Drops a scripted service a test may have installed, so the next test starts with the default
    // one.
    vss::SetVssSystem(nullptr);
    unsetenv("QMB_DATA");
    MachineFixture::TearDown();
  }

  // Writes on the host and around the facade, making missing parent folders and replacing old
  // content.
  void Write(const std::string& rel, const std::string& data) {
    stdfs::create_directories(stdfs::path(Host(rel)).parent_path());
    std::ofstream(Host(rel), std::ios::binary | std::ios::trunc) << data;
  }
  std::string SnapHost() const { return Host("c/ProgramData/Vaultwick/snap"); }
  // A folder that doesn't exist gives an empty list, because the error code variant of the
  // iterator doesn't throw. Sorting makes the result comparable, as directory order is
  // unspecified.
  std::vector<std::string> Names(const std::string& hostDir) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : stdfs::directory_iterator(hostDir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Lock files and names with a leading dot live in the same store and are not counted.
  std::vector<std::string> Copies() const {
    std::vector<std::string> out;
    for (auto& n : Names(vss::ShadowCopyStore()))
      if (n.find(".lock") == std::string::npos && n[0] != '.') out.push_back(n);
    return out;
  }
  // The test keeps one reference and the installed system another, so calls can be counted while
  // createSnapshot is still using it.
  std::shared_ptr<vss::ScriptedVss> Scripted() {
    auto s = std::make_shared<vss::ScriptedVss>();
    vss::SetVssSystem(s);
    return s;
  }
  // Polls until cond holds (or 20 s pass).
  static bool Eventually(const std::function<bool()>& cond) {
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      if (cond()) return true;
      std::this_thread::sleep_for(5ms);
    }
    // One last look, for a condition that came true during the final sleep.
    return cond();
  }
};

TEST_F(SnapshotTest, OnlyFixedOrRemovableNTFSAndReFSDrivesCanHaveOne) {
  Json desc = BaseDescription();
  auto& drives = desc["drives"];
  // The second drive is D:, which becomes the ReFS case that must be accepted.
  drives[1]["fs"] = "refs";
  // Each drive breaks one rule: E: and F: have an accepted type but the wrong file system, while
  // G:, H: and I: have NTFS but the wrong type. Z: below is in no description at all.
  for (Json d : {Json{{"letter", "E"}, {"host", "d"}, {"type", "removable"}, {"fs", "FAT32"}},
                 Json{{"letter", "F"}, {"host", "d"}, {"type", "fixed"}, {"fs", "exFAT"}},
                 Json{{"letter", "G"}, {"host", "d"}, {"type", "network"}, {"fs", "NTFS"}},
                 Json{{"letter", "H"}, {"type", "cdrom"}, {"fs", "NTFS"}},
                 Json{{"letter", "I"}, {"host", "d"}, {"type", "ramdisk"}, {"fs", "NTFS"}}})
    drives.push_back(d);
  Install(desc);
  const std::vector<std::pair<const char*, bool>> cases = {
      {"C:", true},  {"D:", true},  {"E:", false}, {"F:", false},
      {"G:", false}, {"H:", false}, {"I:", false}, {"Z:", false},
  };
  for (const auto& [drive, ok] : cases) EXPECT_EQ(snapVolumeOK(drive), ok) << drive;
}

TEST_F(SnapshotTest, TheLinkReadsTheDriveAsItWasWhenTheSnapshotWasTaken) {
  // The machine's state folder lies on C: itself: the copy leaves its own
  // store out.
  Json desc = BaseDescription();
  desc["state_dir"] = "c/state";
  Install(desc);
  Write("c/Users/ann/a.txt", "before");
  Write("c/locked/inside.txt", "read-only folder");
  // Leads out of the drive. The copy must take it over as a link and not follow it into the host's
  // /etc.
  stdfs::create_directory_symlink("/etc", Host("c/Users/ann/outside"));
  // Access and modification time. The odd nanoseconds show that the copy keeps the full precision:
  // 1600000000 s and 123456789 ns become 1600000000123456789 below.
  struct timespec old[2] = {{1600000000, 0}, {1600000000, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, Host("c/Users/ann/a.txt").c_str(), old, 0), 0);
  // Without write permission on the folder an ordinary user can't create files in it, so the copy
  // has to be filled before it takes on this mode.
  ASSERT_EQ(chmod(Host("c/locked").c_str(), 0555), 0);

  auto s = createSnapshot(Context(), "C:");
  ASSERT_TRUE(s) << s.error().message();
  // The ID is the drive letter, a dash and 19 digits, and it doubles as the name of the link in
  // the snap folder.
  EXPECT_TRUE(std::regex_match(s->ID, std::regex("C-[0-9]{19}"))) << s->ID;
  EXPECT_EQ(s->Link, std::string(kData) + "\\snap\\" + s->ID);
  EXPECT_TRUE(std::regex_match(s->Device, std::regex(R"(\\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy[0-9]+)")))
      << s->Device;
  EXPECT_EQ(s->Volume, "C:");
  struct stat st;
  ASSERT_EQ(stat(SnapHost().c_str(), &st), 0);
  // Only the owner may enter, since the links below lead to the contents of a whole drive.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The link points at the device, which the path map resolves to the copy.
  auto device = HostPath(s->Device + "\\");
  ASSERT_TRUE(device) << device.error().message();
  EXPECT_EQ(stdfs::read_symlink(SnapHost() + "/" + s->ID).string(), *device);
  EXPECT_EQ(Copies().size(), 1u);

  // Programs go on changing the drive.
  Write("c/Users/ann/a.txt", "after");
  Write("c/Users/ann/new.txt", "new");

  EXPECT_EQ(*ReadWholeFile(s->Link + "\\Users\\ann\\a.txt"), "before");
  EXPECT_FALSE(Exists(s->Link + "\\Users\\ann\\new.txt"));
  EXPECT_EQ(*ReadWholeFile(s->Link + "\\locked\\inside.txt"), "read-only folder");
  auto info = fs().Stat(s->Link + "\\Users\\ann\\a.txt");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->mtimeNs, int64_t{1600000000123456789});
  auto locked = fs().Stat(s->Link + "\\locked");
  ASSERT_TRUE(locked);
  EXPECT_EQ(locked->mode, 0555u);
  auto link = fs().Lstat(s->Link + "\\Users\\ann\\outside");
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->isLink);
  // The state folder itself is copied, but not the store inside it. Otherwise the copy would
  // contain itself.
  EXPECT_TRUE(Exists(s->Link + "\\state"));
  EXPECT_FALSE(Exists(s->Link + "\\state\\shadow-copies"));

  // Releasing takes away the link, the copy and the device name, while the snap folder stays for
  // the next snapshot.
  deleteSnapshot(&*s);
  // symlink_status asks about the link itself. Following it would report "not there" for a
  // dangling link that was left behind.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(SnapHost() + "/" + s->ID)));
  EXPECT_TRUE(stdfs::is_directory(SnapHost()));
  EXPECT_TRUE(Copies().empty());
  EXPECT_FALSE(HostPath(s->Device + "\\Users"));
  // The drive itself is as the programs left it.
  EXPECT_EQ(*ReadWholeFile("C:\\Users\\ann\\a.txt"), "after");
  EXPECT_TRUE(stdfs::is_symlink(Host("c/Users/ann/outside")));

  deleteSnapshot(&*s);  // a second time: nothing left
  deleteSnapshot(nullptr);
  // Gives back the write permission, without which an ordinary user can't delete the file inside.
  chmod(Host("c/locked").c_str(), 0755);
}

TEST_F(SnapshotTest, DrivesTheMachineDoesNotOfferAreNotSupported) {
  Json desc = BaseDescription();
  // Only D: is offered, so C: is refused although its type and file system would do.
  desc["shadow_copies"] = Json::array({"D:"});
  Install(desc);
  auto s = createSnapshot(Context(), "C:");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "snapshot failed: VSS error: Snapshots are not supported for volume C:\\");
  // The refusal comes without a link or a copy left over.
  EXPECT_TRUE(Names(SnapHost()).empty());
  EXPECT_TRUE(Copies().empty());

  // By default every drive may be copied but the host's root, so the
  // built-in machine never copies a whole disk.
  Json rooted = BaseDescription();
  // Puts D: on the host's root, the one place that is left out by default.
  rooted["drives"][1]["host"] = "/";
  auto m = ParseMachine(DumpJSON(rooted), Host("machine.json"));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_TRUE(m->MayShadowCopy('C'));
  EXPECT_FALSE(m->MayShadowCopy('D'));
  EXPECT_FALSE(DefaultMachine().MayShadowCopy('C'));
  // A list in the description replaces the default: D: is allowed although it is the root, and C:,
  // which isn't listed, no longer is. A lower-case letter without a colon is accepted.
  rooted["shadow_copies"] = Json::array({"d"});
  m = ParseMachine(DumpJSON(rooted), Host("machine.json"));
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->MayShadowCopy('C'));
  EXPECT_TRUE(m->MayShadowCopy('D'));
  // Naming a drive that doesn't exist fails the whole description, and the message gives the
  // position in the list.
  rooted["shadow_copies"] = Json::array({"Q"});
  m = ParseMachine(DumpJSON(rooted), "m.json");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "machine description m.json: shadow_copies[0]: drive Q: is not among the drives");
}

// Control passes between three parties: the caller's thread blocks in createSnapshot, the service
// is held inside DoSnapshotSet, and the test ends the context and later lets the service go on.
// The caller must return in between, and the abandoned copy must be released afterwards without
// it.
TEST_F(SnapshotTest, ACallerThatGivesUpReturnsAtOnceAndTheLateCopyIsReleasedOnce) {
  struct Case {
    const char* name;
    bool deadline;
  };
  for (const Case& c : {Case{"cancelled", false}, Case{"deadline", true}}) {
    SCOPED_TRACE(c.name);
    auto sys = Scripted();
    // The call stays inside DoSnapshotSet until Open below.
    sys->Hold("DoSnapshotSet");
    Context ctx = c.deadline ? Context().WithTimeout(100ms) : Context().WithCancel();
    std::optional<Result<Snapshot>> got;
    // createSnapshot blocks until the context ends, so it needs a thread of its own while the test
    // acts.
    std::thread caller([&] { got = createSnapshot(ctx, "C:"); });
    // Cancelling before the service has begun would test an early exit instead of a copy under
    // way.
    ASSERT_TRUE(Eventually([&] { return sys->Count("DoSnapshotSet") == 1; }));
    if (!c.deadline) ctx.Cancel();
    // The caller is back while the service still works on the copy.
    caller.join();
    // First that the call returned at all, then that it returned an error.
    ASSERT_TRUE(got && !*got);
    EXPECT_TRUE(Is(got->error(), c.deadline ? ErrDeadlineExceeded : ErrCanceled)) << got->error().message();
    // Still held, so nothing can have been completed yet.
    EXPECT_EQ(sys->Count("BackupComplete"), 0u);

    sys->Open("DoSnapshotSet");
    // The work left behind finishes in the background: it completes the backup once and gives up
    // its objects.
    ASSERT_TRUE(Eventually([&] { return sys->Count("BackupComplete") == 1 && sys->Live() == 0; }));
    EXPECT_EQ(sys->RecordsLive(), 0);
    // No one is left to use a link, so none may be made for the late copy.
    EXPECT_TRUE(Names(SnapHost()).empty());
    // Leaves time for a wrong second release to show before the count is read again.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(sys->Count("BackupComplete"), 1u);
  }
}

TEST_F(SnapshotTest, FailuresReachTheCallerWithTheirTextsAndLeaveNothingBehind) {
  using vss::ScriptedVss;
  struct Case {
    const char* name;
    // Sets the fault on a fresh service, so nothing queued for one case reaches the next.
    std::function<void(ScriptedVss&)> script;
    std::string want;  // a pattern
  };
  const std::vector<Case> cases = {
      {"not supported", [](ScriptedVss& s) { s.SetSupported([](const std::string&) { return false; }); },
       R"(snapshot failed: VSS error: Snapshots are not supported for volume C:\\)"},
      {"out of room", [](ScriptedVss& s) { s.Queue("DoSnapshotSet.status", {vss::VSS_E_INSUFFICIENT_STORAGE}); },
       R"(snapshot failed: VSS error: async operation failed: VSS_E_INSUFFICIENT_STORAGE \(0x8004231f\))"},
      {"unexpected failure",
       [](ScriptedVss& s) { s.SetSupported([](const std::string&) -> bool { throw std::runtime_error("boom"); }); },
       "snapshot failed: VSS internal error: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sys = Scripted();
    c.script(*sys);
    auto s = createSnapshot(Context(), "C:");
    ASSERT_FALSE(s);
    // regex_match covers the whole message, so text added before or after it fails the test too.
    EXPECT_TRUE(std::regex_match(s.error().message(), std::regex(c.want))) << s.error().message();
    // No copy came into being, so there is no backup to complete, but the objects and records
    // taken on the way must still be given back.
    EXPECT_EQ(sys->Count("BackupComplete"), 0u);
    EXPECT_EQ(sys->Live(), 0);
    EXPECT_EQ(sys->RecordsLive(), 0);
  }
  // The code survives the wrapping.
  auto sys = Scripted();
  sys->Queue("DoSnapshotSet.status", {vss::VSS_E_INSUFFICIENT_STORAGE});
  auto s = createSnapshot(Context(), "C:");
  ASSERT_FALSE(s);
  // Callers can decide by the code instead of searching the message text.
  EXPECT_TRUE(vss::HasHRESULT(s.error(), vss::VSS_E_INSUFFICIENT_STORAGE));

  // A link that can't be made: the copy made for it is released at once.
  vss::SetVssSystem(nullptr);
  // A plain file where the snap folder belongs: the copy succeeds, and the step after it, making
  // the link, fails.
  Write("c/ProgramData/Vaultwick/snap", "a file in the way");
  s = createSnapshot(Context(), "C:");
  ASSERT_FALSE(s);
  EXPECT_TRUE(std::regex_match(
      s.error().message(),
      std::regex(
          R"(snapshot link failed: symlink C:\\ProgramData\\Vaultwick\\snap\\C-[0-9]{19}: The system cannot find the path specified\.)")))
      << s.error().message();
  // This ran on real copies, so an empty store shows that the one just made was removed.
  EXPECT_TRUE(Copies().empty());
}

TEST_F(SnapshotTest, StartUpRemovesLeftLinksOnlyAndKeepsWhatTheyPointAt) {
  Write("c/Users/ann/letter.txt", "dear");
  Write("c/keep.txt", "keep");
  Write("c/ProgramData/Vaultwick/snapshots.txt", "C-1\n");
  // One of each kind the clean-up may meet: a folder with content, a stray file, an empty folder,
  // and links to a folder, to a file and to nothing.
  Write("c/ProgramData/Vaultwick/snap/full/inside.txt", "not a link");
  Write("c/ProgramData/Vaultwick/snap/stray.txt", "stray");
  stdfs::create_directories(SnapHost() + "/empty");
  stdfs::create_directory_symlink(Host("c/Users"), SnapHost() + "/C-1718000000000000001");
  stdfs::create_symlink(Host("c/keep.txt"), SnapHost() + "/C-1718000000000000002");
  stdfs::create_directory_symlink(Host("gone"), SnapHost() + "/D-1718000000000000003");

  cleanupSnapshots();
  EXPECT_FALSE(stdfs::exists(Host("c/ProgramData/Vaultwick/snapshots.txt")));
  EXPECT_TRUE(stdfs::is_directory(stdfs::symlink_status(SnapHost())));
  // Links and empty leftovers are gone; a folder with content is never
  // emptied.
  EXPECT_EQ(Names(SnapHost()), std::vector<std::string>{"full"});
  // Removing a link must not reach through it, so the files in the linked places are still whole.
  EXPECT_EQ(*ReadWholeFile("C:\\Users\\ann\\letter.txt"), "dear");
  EXPECT_EQ(*ReadWholeFile("C:\\keep.txt"), "keep");
  EXPECT_EQ(*ReadWholeFile(std::string(kData) + "\\snap\\full\\inside.txt"), "not a link");

  // A link in place of the folder itself goes; its target is not listed.
  stdfs::remove_all(SnapHost());
  // Listing through this link would show the entries of Users, and the clean-up could then delete
  // them as leftovers.
  stdfs::create_directory_symlink(Host("c/Users"), SnapHost());
  cleanupSnapshots();
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(SnapHost())));
  EXPECT_EQ(*ReadWholeFile("C:\\Users\\ann\\letter.txt"), "dear");

  cleanupSnapshots();  // nothing to clean
}

TEST_F(SnapshotTest, ACopyLivesAsLongAsItsOwner) {
  // One left by a process that died (its lock is free), one whose owner
  // still runs (its lock is held).
  const std::string store = vss::ShadowCopyStore();
  Write("c/Users/ann/a.txt", "now");
  // Number 1 plays the dead process: its lock file exists, but no one holds the lock.
  stdfs::create_directories(store + "/HarddiskVolumeShadowCopy1/sub");
  std::ofstream(store + "/HarddiskVolumeShadowCopy1/sub/stale.txt") << "from a dead run";
  // A read-only folder in the stale copy: removing it takes more than a plain recursive delete for
  // an ordinary user.
  chmod((store + "/HarddiskVolumeShadowCopy1/sub").c_str(), 0555);
  std::ofstream(store + "/HarddiskVolumeShadowCopy1.lock");
  stdfs::create_directories(store + "/HarddiskVolumeShadowCopy2");
  int held = open((store + "/HarddiskVolumeShadowCopy2.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(held, 0);
  // flock belongs to the open file and not to the process, so a second open of this file meets the
  // lock even from here. That lets one process play both owners.
  ASSERT_EQ(flock(held, LOCK_EX), 0);

  auto s = createSnapshot(Context(), "C:");
  ASSERT_TRUE(s) << s.error().message();
  // The dead copy is cleared away and its number used again, while number 2 is left alone.
  EXPECT_EQ(s->Device, "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1");
  EXPECT_FALSE(Exists(s->Link + "\\sub\\stale.txt"));
  EXPECT_EQ(*ReadWholeFile(s->Link + "\\Users\\ann\\a.txt"), "now");
  EXPECT_EQ(Copies(), (std::vector<std::string>{"HarddiskVolumeShadowCopy1", "HarddiskVolumeShadowCopy2"}));
  deleteSnapshot(&*s);
  // Only the snapshot's own copy goes; the one whose lock is held stays.
  EXPECT_EQ(Copies(), std::vector<std::string>{"HarddiskVolumeShadowCopy2"});
  close(held);

  // One set at a time on the computer, also between two processes.
  auto sys = vss::NewLinuxVss();
  // Leaves the caller with two references to one object, the plain one and the one from
  // QueryInterface. Both must be released before the object goes away.
  auto start = [&](vss::IUnknown** plain, vss::IVssBackupComponents** c) {
    ASSERT_EQ(sys->CreateVssBackupComponents(plain), vss::S_OK);
    vss::IUnknown* got = nullptr;
    ASSERT_EQ((*plain)->QueryInterface(vss::IID_IVssBackupComponents, &got), vss::S_OK);
    *c = dynamic_cast<vss::IVssBackupComponents*>(got);
    ASSERT_EQ((*c)->InitializeForBackup(nullptr), vss::S_OK);
  };
  vss::IUnknown *p1 = nullptr, *p2 = nullptr;
  vss::IVssBackupComponents *c1 = nullptr, *c2 = nullptr;
  start(&p1, &c1);
  start(&p2, &c2);
  vss::Guid set;
  EXPECT_EQ(c1->StartSnapshotSet(&set), vss::S_OK);
  // c1 has a set open, so a second object is turned away with a code that says to try later.
  EXPECT_EQ(c2->StartSnapshotSet(&set), vss::VSS_E_SNAPSHOT_SET_IN_PROGRESS);
  // Giving up both references without finishing the set must free the slot, or one abandoned
  // backup would block the following ones.
  c1->Release();
  p1->Release();
  EXPECT_EQ(c2->StartSnapshotSet(&set), vss::S_OK);
  c2->Release();
  p2->Release();
}

}  // namespace
}  // namespace vw::platform

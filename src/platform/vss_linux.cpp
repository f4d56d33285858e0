/*
 * Makes shadow copies as real folder copies on a Linux host and serves them through the
 * backup-components interface. A caller walks one object through InitializeForBackup,
 * StartSnapshotSet, AddToSnapshotSet, PrepareForBackup and DoSnapshotSet, and flags under one
 * mutex refuse a step taken too early. DoSnapshotSet starts a thread that sweeps dead copies,
 * claims a numbered folder per volume and lets Copier fill it, while the caller follows through an
 * Async sharing the same AsyncState. File locks tell other processes which set is being made and
 * which copies are alive; the last Release deletes the copies.
 */
#include "platform/vss_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "base/text.h"
#include "base/winpath.h"
#include "platform/machine.h"
#include "platform/pathmap.h"

namespace vw::platform::vss {

namespace {

constexpr const char* kDevicePrefix = "\\\\?\\GLOBALROOT\\Device\\";
// Names the copy folders, their lock files and the device path alike. sweep deletes what starts
// with it and ShadowCopyHostPath parses the number after it, so all of them depend on this one
// spelling.
constexpr const char* kCopyPrefix = "HarddiskVolumeShadowCopy";
// Must not start with kCopyPrefix, or sweep would take it for a copy.
constexpr const char* kSetLock = ".set.lock";
constexpr HRESULT REGDB_E_CLASSNOTREG = 0x80040154;
constexpr HRESULT VSS_E_OBJECT_ALREADY_EXISTS = 0x8004230D;

std::string storeOf(const Machine& m) { return m.stateDir + "/shadow-copies"; }

// ---- Host helpers -------------------------------------------------------------

struct Fd {
  // Owns one descriptor; a negative value means there is none to close.
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // The source is left at -1, so the descriptor is closed once, by its new owner.
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      // Closes what was held so far, which would otherwise leak.
      reset();
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  explicit operator bool() const { return fd >= 0; }
};

// Creates the folders of the path one after another and returns 0 or an errno. Each part gets a
// slash before it, so the path is taken as absolute. A folder that already exists counts as made,
// which lets every StartSnapshotSet call this.
int mkdirs(const std::string& path) {
  std::string cur;
  for (const auto& part : Split(path, "/")) {
    cur += "/";
    cur += part;
    if (part.empty()) continue;
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  return 0;
}

// Removes the entry `name` of the folder dirFd and, for a folder, all it
// holds. Links are removed, never followed; nothing outside is touched.
void removeAt(int dirFd, const char* name) {
  struct stat st;
  // A name that is already gone is no error, so a removal can be repeated.
  if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlinkat(dirFd, name, 0);
    return;
  }
  Fd sub(::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (sub) {
    // A copied read-only folder must still be emptied.
    ::fchmod(sub.fd, 0700);
    // closedir closes the descriptor given to fdopendir, so the stream gets a duplicate; sub.fd
    // must stay open for the calls below that delete relative to it.
    int dupFd = ::dup(sub.fd);
    if (DIR* d = dupFd >= 0 ? ::fdopendir(dupFd) : nullptr) {
      // The names are gathered before anything is deleted, because readdir does not promise a full
      // listing of a folder that changes while it is read.
      std::vector<std::string> names;
      while (struct dirent* de = ::readdir(d)) {
        std::string n = de->d_name;
        if (n != "." && n != "..") names.push_back(std::move(n));
      }
      ::closedir(d);
      for (const auto& n : names) removeAt(sub.fd, n.c_str());
    } else if (dupFd >= 0) {
      ::close(dupFd);
    }
  }
  ::unlinkat(dirFd, name, AT_REMOVEDIR);
}

// Splits off the last part, so that removeAt works relative to an open parent:
// "/s/shadow-copies/X" opens "/s/shadow-copies" and removes "X". A path without a slash is
// ignored.
void removeTree(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return;
  std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  Fd p(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (p) removeAt(p.fd, path.c_str() + slash + 1);
}

// ---- The copy -------------------------------------------------------------------

struct Copier {
  const std::atomic<bool>& cancel;
  // Device of the volume's root folder. copyDir does not descend into a folder whose device
  // differs.
  dev_t volumeDev = 0;
  // Device and inode together identify the store folder, whatever path leads to it; they count
  // only when haveStore is set.
  bool haveStore = false;
  dev_t storeDev = 0;
  ino_t storeIno = 0;

  // Must run after the content is in place, since writing would change the modification time
  // again. The owner goes before the mode because a change of owner can clear the set-user-ID and
  // set-group-ID bits.
  static void setAttrs(int fd, const struct stat& st) {
    (void)::fchown(fd, st.st_uid, st.st_gid);  // only a privileged service can
    ::fchmod(fd, st.st_mode & 07777);
    // The order is fixed by futimens: access time first, then modification time.
    struct timespec ts[2] = {st.st_atim, st.st_mtim};
    ::futimens(fd, ts);
  }

  // 0 or an errno.
  int copyContent(int src, int dst) {
    // A reflink shares the blocks of the source and finishes in one call. If it fails for whatever
    // reason, the next way is tried.
    if (::ioctl(dst, FICLONE, src) == 0) return 0;
    for (;;) {
      // With null offsets the kernel uses and advances the files' own positions, so each round
      // goes on where the last one ended. A 3 GiB file needs at least three rounds, and then one
      // that returns 0.
      ssize_t n = ::copy_file_range(src, nullptr, dst, nullptr, size_t{1} << 30, 0);
      if (n > 0) continue;
      if (n == 0) return 0;
      if (errno == EINTR) continue;
      // These codes say that the call cannot serve this pair of files, not that the data is bad.
      // The loop below starts over: both files are rewound and dst is emptied, so nothing already
      // copied is doubled.
      if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) break;
      return errno;
    }
    // The plain way, from wherever the faster ones stopped.
    ::lseek(src, 0, SEEK_SET);
    ::lseek(dst, 0, SEEK_SET);
    ::ftruncate(dst, 0);
    std::vector<char> buf(1 << 20);
    for (;;) {
      ssize_t n = ::read(src, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      if (n == 0) return 0;
      // A write may take less than asked. If 1048576 bytes were read and 400000 written, off
      // becomes 400000 and the next round writes the remaining 648576.
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::write(dst, buf.data() + off, static_cast<size_t>(n - off));
        if (w < 0) {
          if (errno == EINTR) continue;
          return errno;
        }
        off += w;
      }
    }
  }

  int copyFile(int srcDir, int dstDir, const char* name) {
    // The entry may have been replaced since copyDir looked at it. O_NOFOLLOW refuses a link, and
    // O_NONBLOCK keeps the open from hanging on a pipe without a writer.
    Fd src(::openat(srcDir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!src) return errno == ENOENT ? 0 : errno;  // gone meanwhile
    struct stat st;
    if (::fstat(src.fd, &st) != 0) return errno;
    // Checked again on the open descriptor, which can no longer change under us; what is not a
    // regular file any more is left out.
    if (!S_ISREG(st.st_mode)) return 0;
    // O_EXCL makes an existing name an error instead of overwriting it. Mode 0600 holds until the
    // content is complete and setAttrs gives the source's mode.
    Fd dst(::openat(dstDir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!dst) return errno;
    if (int e = copyContent(src.fd, dst.fd)) return e;
    setAttrs(dst.fd, st);
    return 0;
  }

  int copyLink(int srcDir, int dstDir, const char* name, const struct stat& st) {
    // readlinkat writes no terminating zero and returns the length, hence the resize below. For
    // the target "a/b" st_size is 3, the buffer 4 and the result is cut back to 3.
    std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
    ssize_t n = ::readlinkat(srcDir, name, target.data(), target.size());
    if (n < 0) return errno == ENOENT ? 0 : errno;
    target.resize(static_cast<size_t>(n));
    if (::symlinkat(target.c_str(), dstDir, name) != 0) return errno;
    (void)::fchownat(dstDir, name, st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW);
    struct timespec ts[2] = {st.st_atim, st.st_mtim};
    ::utimensat(dstDir, name, ts, AT_SYMLINK_NOFOLLOW);
    return 0;
  }

  // Copies what the folder src holds into dst.
  int copyDir(int src, int dst) {
    // The stream closes its own duplicate; src belongs to the caller and is needed below to open
    // entries relative to it.
    int dupFd = ::dup(src);
    if (dupFd < 0) return errno;
    DIR* d = ::fdopendir(dupFd);
    if (!d) {
      int e = errno;
      ::close(dupFd);
      return e;
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on a failure; only an errno cleared beforehand
    // tells the two apart.
    errno = 0;
    while (struct dirent* de = ::readdir(d)) {
      std::string n = de->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    int readErr = errno;
    ::closedir(d);
    if (readErr) return readErr;

    for (const auto& n : names) {
      // Cancelling is noticed between entries, so a file being copied is finished first. commit
      // turns ECANCELED into VSS_S_ASYNC_CANCELLED.
      if (cancel.load()) return ECANCELED;
      struct stat st;
      // An entry deleted since the listing is skipped; any other failure ends the copy, and commit
      // then drops the whole set.
      if (::fstatat(src, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return errno;
      }
      int e = 0;
      if (S_ISREG(st.st_mode)) {
        e = copyFile(src, dst, n.c_str());
      } else if (S_ISLNK(st.st_mode)) {
        e = copyLink(src, dst, n.c_str(), st);
      } else if (S_ISDIR(st.st_mode)) {
        // Our own store is never copied into itself.
        if (haveStore && st.st_dev == storeDev && st.st_ino == storeIno) continue;
        // Made with 0700 so that it can be filled even where the source folder is read-only, say
        // 0555.
        if (::mkdirat(dst, n.c_str(), 0700) != 0) return errno;
        Fd dsub(::openat(dst, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dsub) return errno;
        // A folder on another file system is a mount point: a volume of its
        // own, not part of this one's shadow copy.
        if (st.st_dev == volumeDev) {
          Fd ssub(::openat(src, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
          if (ssub) {
            e = copyDir(ssub.fd, dsub.fd);
          } else if (errno != ENOENT) {
            e = errno;
          }
        }
        // Comes after the children, since creating them changes the folder's modification time. A
        // mount point gets here as well, as an empty folder with the attributes seen on the
        // source.
        if (!e) setAttrs(dsub.fd, st);
      }
      // Sockets, pipes and devices have no place on a Windows volume.
      if (e) return e;
    }
    return 0;
  }
};

// ---- Objects --------------------------------------------------------------------

// The state of one asynchronous operation, shared with the routine doing it.
struct AsyncState {
  std::mutex mu;  // guards done and status
  std::condition_variable cv;
  bool done = false;
  HRESULT status = VSS_S_ASYNC_PENDING;
  // Set by Async::Cancel and polled by the copying thread, neither of which takes mu for it.
  std::atomic<bool> cancel{false};

  // done and status change together under mu, so a waiter that sees done also reads the final
  // status.
  void finish(HRESULT st) {
    {
      std::lock_guard<std::mutex> lk(mu);
      done = true;
      status = st;
    }
    cv.notify_all();
  }
};

class Async final : public RefCounted<IVssAsync> {
 public:
  explicit Async(std::shared_ptr<AsyncState> st) : st_(std::move(st)) {}
  // For steps that have nothing to wait for: the state is finished before the caller gets the
  // object, so Wait returns at once and QueryStatus answers VSS_S_ASYNC_FINISHED.
  static Async* Finished() {
    auto st = std::make_shared<AsyncState>();
    st->finish(VSS_S_ASYNC_FINISHED);
    return new Async(st);
  }

  HRESULT QueryInterface(const Guid& iid, IUnknown** out) override { return QueryAs(iid, IID_IVssAsync, out); }
  HRESULT Cancel() override {
    // Only a request: the status stays pending until the copying thread notices the flag and calls
    // finish. On a finished operation it changes nothing.
    st_->cancel = true;
    return S_OK;
  }
  HRESULT Wait(uint32_t ms) override {
    std::unique_lock<std::mutex> lk(st_->mu);
    // The predicate covers spurious wakeups and an operation that ended before the call. S_OK
    // comes back after a timeout too, so the caller has to ask QueryStatus for the outcome.
    st_->cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return st_->done; });
    return S_OK;
  }
  HRESULT QueryStatus(HRESULT* status) override {
    if (!status) return E_INVALIDARG;
    std::lock_guard<std::mutex> lk(st_->mu);
    *status = st_->done ? st_->status : VSS_S_ASYNC_PENDING;
    return S_OK;
  }

 private:
  std::shared_ptr<AsyncState> st_;
};

bool typeAndFsOK(const DriveDesc& d) {
  // The type is compared exactly, the file system without regard to case: "fixed" with "ntfs"
  // passes, "Fixed" does not.
  bool type = d.type == "fixed" || d.type == "removable";
  bool fs = EqualFoldAscii(d.fs, "NTFS") || EqualFoldAscii(d.fs, "ReFS");
  return type && fs;
}

// The drive of a volume root or of a folder mount point on it.
const DriveDesc* driveOf(const Machine& m, const std::string& volume) {
  // Null means that the name has no drive root, or that the drive is unknown, not present or
  // without a host folder. The first character of the root is the drive letter.
  std::string root = winpath::DriveRoot(volume);
  if (root.empty()) return nullptr;
  const DriveDesc* d = m.Drive(root[0]);
  if (!d || !d->present || d->host.empty()) return nullptr;
  return d;
}

// One shadow copy of the set.
struct Member {
  Guid id;
  std::string volume;   // as added
  std::string source;   // host folder to copy
  // Also tells whether there is anything to delete: dropCopy leaves a member at -1 alone, and
  // GetSnapshotProperties does not find it.
  int n = -1;           // device number once made
  Fd lock;              // held while the copy lives
  int64_t created = 0;  // FILETIME
};

class Components final : public RefCounted<IVssBackupComponents> {
 public:
  Components() : machine_(CurrentMachine()), store_(storeOf(*machine_)) {}

  HRESULT QueryInterface(const Guid& iid, IUnknown** out) override {
    return QueryAs(iid, IID_IVssBackupComponents, out);
  }

  HRESULT InitializeForBackup(const char*) override {
    std::lock_guard<std::mutex> lk(mu_);
    // Has to come before SetContext, SetBackupState and StartSnapshotSet, and is accepted once per
    // object.
    if (initialized_) return VSS_E_BAD_STATE;
    initialized_ = true;
    return S_OK;
  }
  HRESULT SetContext(int32_t context) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (!initialized_) return VSS_E_BAD_STATE;
    // Only the non-persistent backup context is offered.
    return context == VSS_CTX_BACKUP ? S_OK : 0x8004231B;  // VSS_E_UNSUPPORTED_CONTEXT
  }
  HRESULT SetBackupState(bool, bool, int32_t, bool) override {
    std::lock_guard<std::mutex> lk(mu_);
    return initialized_ ? S_OK : VSS_E_BAD_STATE;
  }
  HRESULT GatherWriterMetadata(IUnknown** async) override { return finished(async); }

  HRESULT IsVolumeSupported(const Guid& provider, const std::string& volume, bool* supported) override {
    if (!supported) return E_INVALIDARG;
    *supported = false;
    // A null id leaves the choice to the service; any other id must be that of the one software
    // provider.
    if (!provider.IsNull() && !(provider == kMicrosoftSoftwareProvider)) return VSS_E_PROVIDER_NOT_REGISTERED;
    const DriveDesc* d = driveOf(*machine_, volume);
    if (!d) return VSS_E_OBJECT_NOT_FOUND;
    *supported = typeAndFsOK(*d) && machine_->MayShadowCopy(d->letter);
    return S_OK;
  }

  HRESULT StartSnapshotSet(Guid* setID) override {
    if (!setID) return E_INVALIDARG;
    std::lock_guard<std::mutex> lk(mu_);
    if (!initialized_ || started_) return VSS_E_BAD_STATE;
    // The store must exist before the lock file in it can be opened.
    if (int e = mkdirs(store_)) return e == ENOSPC ? VSS_E_INSUFFICIENT_STORAGE : VSS_E_UNEXPECTED_PROVIDER_ERROR;
    // One set at a time on the computer.
    Fd lock(::open((store_ + "/" + kSetLock).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock) return VSS_E_UNEXPECTED_PROVIDER_ERROR;
    // A flock belongs to the open file and not to the process, so this also keeps out a second set
    // within the same process. On failure the local Fd closes itself and started_ stays false, so
    // the caller may try again.
    if (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) return VSS_E_SNAPSHOT_SET_IN_PROGRESS;
    setLock_ = std::move(lock);
    started_ = true;
    setID_ = Guid::Unique();
    *setID = setID_;
    return S_OK;
  }

  HRESULT AddToSnapshotSet(const std::string& volume, const Guid& provider, Guid* snapshotID) override {
    if (!snapshotID) return E_INVALIDARG;
    bool supported = false;
    // Needs no mu_, as it reads only the machine description, which this object never changes.
    HRESULT hr = IsVolumeSupported(provider, volume, &supported);
    if (hr != S_OK) return hr;
    if (!supported) return VSS_E_VOLUME_NOT_SUPPORTED;
    auto host = HostPath(volume);
    if (!host) return VSS_E_OBJECT_NOT_FOUND;
    std::lock_guard<std::mutex> lk(mu_);
    // Refusing while committing_ is set matters to commit, which walks members_ without mu_: a
    // push_back meanwhile could move the elements under it.
    if (!started_ || committing_ || committed_) return VSS_E_BAD_STATE;
    for (const auto& m : members_) {
      if (winpath::EqualFold(m.volume, volume)) return VSS_E_OBJECT_ALREADY_EXISTS;
    }
    // The id is valid from here on, but its device number exists only once commit has claimed one.
    Member m;
    m.id = Guid::Unique();
    m.volume = volume;
    m.source = *host;
    members_.push_back(std::move(m));
    *snapshotID = members_.back().id;
    return S_OK;
  }

  HRESULT PrepareForBackup(IUnknown** async) override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      // An empty set cannot be prepared, and DoSnapshotSet requires prepared_, so commit has at
      // least one member to copy.
      if (!started_ || members_.empty()) return VSS_E_BAD_STATE;
      prepared_ = true;
    }
    return finished(async);
  }

  // Commits the set: the copies are made on a routine of their own, which
  // holds a reference so that the set outlives a caller who gave up.
  HRESULT DoSnapshotSet(IUnknown** async) override {
    if (!async) return E_INVALIDARG;
    {
      std::lock_guard<std::mutex> lk(mu_);
      // committing_ is set under the same lock as this check, so of two calls at once just one
      // starts a thread.
      if (!prepared_ || committing_ || committed_) return VSS_E_BAD_STATE;
      committing_ = true;
    }
    // Shared rather than owned by this object: the thread's Release may destroy the set, yet
    // finish must still have a state to write to.
    auto st = std::make_shared<AsyncState>();
    // Taken before the thread starts, so that a caller releasing at once cannot destroy the object
    // first.
    AddRef();
    std::thread([this, st] {
      HRESULT result;
      try {
        result = commit(st->cancel);
      } catch (...) {
        // A routine of its own must not end the service.
        result = VSS_E_UNEXPECTED_PROVIDER_ERROR;
      }
      // Our reference goes before the caller learns the outcome, so that
      // the caller's release is the last one and ends the copies at once.
      Release();
      st->finish(result);
    }).detach();
    *async = new Async(st);
    return S_OK;
  }

  HRESULT GetSnapshotProperties(const Guid& id, VssSnapshotProp* prop) override {
    if (!prop) return E_INVALIDARG;
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& m : members_) {
      if (!(m.id == id)) continue;
      // The volume was added, but its copy is not made yet or was dropped after a failed commit.
      if (m.n < 0) return VSS_E_OBJECT_NOT_FOUND;
      const DriveDesc* d = driveOf(*machine_, m.volume);
      // Eight hexadecimal digits and the closing zero fit: serial 0x1a2b becomes "00001a2b". A
      // drive without a serial gives "00000000". The strings below are allocated for the caller,
      // who gives them back through VssFreeSnapshotProperties.
      char serial[16];
      std::snprintf(serial, sizeof serial, "%08x", d && d->serial ? *d->serial : 0u);
      *prop = VssSnapshotProp{};
      prop->snapshotID = m.id;
      prop->snapshotSetID = setID_;
      prop->snapshotsCount = static_cast<int32_t>(members_.size());
      prop->snapshotDeviceObject = AllocString(kDevicePrefix + std::string(kCopyPrefix) + std::to_string(m.n));
      prop->originalVolumeName =
          AllocString("\\\\?\\Volume{" + std::string(serial) + "-0000-0000-0000-000000000000}\\");
      prop->originatingMachine = AllocString(machine_->computerName);
      prop->serviceMachine = AllocString(machine_->computerName);
      prop->providerID = kMicrosoftSoftwareProvider;
      prop->creationTimestamp = m.created;
      prop->status = VSS_SS_CREATED;
      return S_OK;
    }
    return VSS_E_OBJECT_NOT_FOUND;
  }

  HRESULT BackupComplete(IUnknown** async) override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      // Asks for a successful commit. The copies stay readable afterwards, until the last
      // reference goes.
      if (!committed_) return VSS_E_BAD_STATE;
    }
    return finished(async);
  }

  // Changes no state; what the set holds is given back by the last Release.
  HRESULT AbortBackup() override { return S_OK; }

 protected:
  // The last reference ends the set: its copies go with it.
  ~Components() override {
    for (auto& m : members_) dropCopy(m);
  }

 private:
  static HRESULT finished(IUnknown** async) {
    if (!async) return E_INVALIDARG;
    *async = Async::Finished();
    return S_OK;
  }

  std::string copyPath(int n) const { return store_ + "/" + kCopyPrefix + std::to_string(n); }

  // Deletes in an order that keeps the number reserved: the folder goes first, then the lock file,
  // and the lock itself last. While the lock file exists claim cannot reuse the number, and while
  // it is locked sweep leaves the folder alone. Setting n to -1 makes a second call harmless.
  void dropCopy(Member& m) {
    if (m.n < 0) return;
    removeTree(copyPath(m.n));
    ::unlink((copyPath(m.n) + ".lock").c_str());
    m.lock.reset();
    m.n = -1;
  }

  // Removes copies whose owner is gone (its lock is free). Runs under the
  // set lock, like every claim, so no two of them overlap.
  void sweep() {
    DIR* d = ::opendir(store_.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (struct dirent* de = ::readdir(d)) names.emplace_back(de->d_name);
    ::closedir(d);
    for (const auto& name : names) {
      if (!HasPrefix(name, kCopyPrefix)) continue;
      // The folder and the lock file lead to the same base name, so a leftover half of a pair is
      // found too: "HarddiskVolumeShadowCopy4.lock" loses its last five characters.
      std::string base = HasSuffix(name, ".lock") ? name.substr(0, name.size() - 5) : name;
      std::string lockPath = store_ + "/" + base + ".lock";
      Fd lock(::open(lockPath.c_str(), O_RDWR | O_CLOEXEC));
      if (lock && ::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) continue;  // alive
      // Reached when the lock was free, so its owner has ended, or when the lock file could not be
      // opened, as for a folder left without one.
      removeTree(store_ + "/" + base);
      if (lock) ::unlink(lockPath.c_str());
    }
  }

  // Claims the next free device number: its lock file is created and locked
  // before its folder exists.
  int claim(Member& m) {
    // O_EXCL makes the creation of the lock file the claim itself. With 1 and 2 taken, two rounds
    // end in EEXIST and the third claims 3; any other error ends the search and leaves m.n at -1.
    for (int n = 1;; ++n) {
      std::string lockPath = copyPath(n) + ".lock";
      Fd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      if (!lock) {
        if (errno == EEXIST) continue;
        return errno;
      }
      if (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0 || ::mkdir(copyPath(n).c_str(), 0700) != 0) {
        // Saved first, because unlink may overwrite errno.
        int e = errno;
        ::unlink(lockPath.c_str());
        return e;
      }
      m.n = n;
      m.lock = std::move(lock);
      return 0;
    }
  }

  HRESULT commit(const std::atomic<bool>& cancel) {
    HRESULT result = S_OK;
    // Runs before the first claim, so numbers and disk space of dead copies are free again.
    sweep();
    struct stat storeSt;
    // Lets copyDir recognise the store when it lies inside a volume being copied, where the copy
    // would otherwise contain itself.
    bool haveStore = ::stat(store_.c_str(), &storeSt) == 0;
    for (auto& m : members_) {
      if (cancel.load()) {
        result = VSS_S_ASYNC_CANCELLED;
        break;
      }
      Fd src(::open(m.source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      struct stat srcSt;
      if (!src || ::fstat(src.fd, &srcSt) != 0) {
        result = VSS_E_OBJECT_NOT_FOUND;
        break;
      }
      // Once claimed, m.n marks the folder as ours, so a failure in a later step is cleaned up by
      // dropCopy below.
      int e = claim(m);
      Fd dst;
      if (!e) {
        dst = Fd(::open(copyPath(m.n).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dst) e = errno;
      }
      if (!e) {
        Copier c{cancel};
        c.volumeDev = srcSt.st_dev;
        c.haveStore = haveStore;
        c.storeDev = storeSt.st_dev;
        c.storeIno = storeSt.st_ino;
        e = c.copyDir(src.fd, dst.fd);
        // The root folder has no entry in copyDir's listing, so its own attributes are set here,
        // after it is filled.
        if (!e) Copier::setAttrs(dst.fd, srcSt);
      }
      if (e) {
        // A used-up quota is reported like a full disk; errors without a code of their own become
        // the general provider error.
        result = e == ECANCELED               ? VSS_S_ASYNC_CANCELLED
                 : e == ENOSPC || e == EDQUOT ? VSS_E_INSUFFICIENT_STORAGE
                                              : VSS_E_UNEXPECTED_PROVIDER_ERROR;
        break;
      }
      // The constant is the number of seconds from 1601 to 1970. Unix second 0 thus becomes
      // 116444736000000000, and 500 nanoseconds add 5.
      struct timespec now;
      ::clock_gettime(CLOCK_REALTIME, &now);
      // 100-nanosecond intervals since 1601.
      m.created = (static_cast<int64_t>(now.tv_sec) + 11644473600LL) * 10000000 + now.tv_nsec / 100;
    }
    std::lock_guard<std::mutex> lk(mu_);
    // All or nothing: one failed volume also drops the copies already completed for the others.
    if (result != S_OK) {
      for (auto& m : members_) dropCopy(m);
    } else {
      committed_ = true;
    }
    committing_ = false;
    // Only the making of a set is exclusive. The finished copies are protected by their own lock
    // files, so another set may start now.
    setLock_.reset();
    return result == S_OK ? VSS_S_ASYNC_FINISHED : result;
  }

  // Declared before store_, whose initializer reads it; members are initialized in the order of
  // declaration.
  const std::shared_ptr<const Machine> machine_;
  const std::string store_;
  std::mutex mu_;  // guards everything below
  bool initialized_ = false;
  // Never cleared, so an object carries at most one set in its life.
  bool started_ = false;
  bool prepared_ = false;
  bool committing_ = false;
  bool committed_ = false;
  Guid setID_;
  Fd setLock_;
  std::vector<Member> members_;
};

// The provider list of the coordinator: the one software provider.
class ProviderEnum final : public RefCounted<IVssEnumObject> {
 public:
  HRESULT QueryInterface(const Guid&, IUnknown** out) override {
    if (out) *out = nullptr;
    return E_NOINTERFACE;
  }
  // Hands out its single record once. Next(1) gives S_OK and one record, then S_FALSE and none;
  // Next(5) gives the record with S_FALSE, because fewer came than were asked for. Asking for 0
  // does not use the record up.
  HRESULT Next(uint32_t celt, VssObjectProp* out, uint32_t* fetched) override {
    if (!out || !fetched) return E_INVALIDARG;
    *fetched = 0;
    if (celt == 0) return S_OK;
    if (given_) return S_FALSE;
    given_ = true;
    out->type = 3;
    out->provider.providerID = kMicrosoftSoftwareProvider;
    out->provider.providerName = AllocString("Microsoft Software Shadow Copy provider 1.0");
    out->provider.providerType = 1;
    out->provider.providerVersion = AllocString("1.0.0.7");
    *fetched = 1;
    return celt == 1 ? S_OK : S_FALSE;
  }

 private:
  bool given_ = false;
};

class Admin final : public RefCounted<IVssAdmin> {
 public:
  HRESULT QueryInterface(const Guid& iid, IUnknown** out) override { return QueryAs(iid, IID_IVssAdmin, out); }
  HRESULT QueryProviders(IVssEnumObject** out) override {
    if (!out) return E_INVALIDARG;
    *out = new ProviderEnum;
    return S_OK;
  }
};

class MountSearch final : public MountPointSearch {
 public:
  // The list is taken when the search starts, so mounts that come or go later do not disturb it.
  std::vector<std::string> names;
  size_t next = 0;
};

// Mount points strictly below a host folder, from the kernel's table, as
// names relative to it with backslashes and a trailing one.
std::vector<std::string> mountsBelow(const std::string& host) {
  std::vector<std::string> out;
  // The kernel's table lists resolved paths, so links in the host folder must be resolved before
  // comparing.
  char* real = ::realpath(host.c_str(), nullptr);
  if (!real) return out;
  std::string base = real;
  std::free(real);
  // With the slash "/srv/cd" does not pass as lying below "/srv/c"; the root already ends in one.
  if (base.back() != '/') base += '/';
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    auto fields = Split(line, " ");
    if (fields.size() < 5) continue;
    // Blanks and other bytes in the mount point come escaped as \ooo.
    std::string mp;
    // The fifth field of a mountinfo line is the mount point.
    const std::string& raw = fields[4];
    for (size_t i = 0; i < raw.size(); ++i) {
      // "\040" is octal for 32, a blank. Below "/srv/c" the entry "/srv/c/my\040disk" therefore
      // yields the name "my disk" with a backslash after it.
      if (raw[i] == '\\' && i + 3 < raw.size()) {
        mp += static_cast<char>(std::strtol(raw.substr(i + 1, 3).c_str(), nullptr, 8));
        i += 3;
      } else {
        mp += raw[i];
      }
    }
    if (mp.size() <= base.size() || !HasPrefix(mp, base)) continue;
    out.push_back(ReplaceAll(mp.substr(base.size()), "/", "\\") + "\\");
  }
  // Several mounts stacked on the same folder have a line each; sorting puts equal names side by
  // side so that unique can drop the repeats.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

class LinuxVss final : public VssSystem {
 public:
  Status FindVssProc(const std::string& name) override {
    if (name == "?CreateVssBackupComponents@@YAJPEAPEAVIVssBackupComponents@@@Z" || name == "VssFreeSnapshotProperties")
      return Ok();
    return Fail(Error::System(127, "The specified procedure could not be found."));
  }
  HRESULT CreateVssBackupComponents(IUnknown** out) override {
    if (!out) return E_INVALIDARG;
    *out = new Components;
    return S_OK;
  }
  void VssFreeSnapshotProperties(VssSnapshotProp* p) override {
    if (!p) return;
    // Each pointer is cleared once freed, so the caller's record keeps none to freed memory.
    for (char** s : {&p->snapshotDeviceObject, &p->originalVolumeName, &p->originatingMachine, &p->serviceMachine,
                     &p->exposedName, &p->exposedPath}) {
      FreeString(*s);
      *s = nullptr;
    }
  }
  HRESULT CoInitializeEx(uint32_t) override {
    // Kept per thread: the first call on a thread answers S_OK, later ones on it S_FALSE.
    thread_local bool initialized = false;
    if (initialized) return S_FALSE;
    initialized = true;
    return S_OK;
  }
  HRESULT CoInitializeSecurity(uint32_t, uint32_t, uint32_t) override { return S_OK; }
  HRESULT CoCreateInstance(const Guid& clsid, const Guid& iid, IUnknown** out) override {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    if (!(clsid == CLSID_VSSCoordinator)) return REGDB_E_CLASSNOTREG;
    auto* a = new Admin;
    // On success the caller holds a reference of its own, so the Release below drops just the
    // creator's; on failure it disposes of the object.
    HRESULT hr = a->QueryInterface(iid, out);
    a->Release();
    return hr;
  }
  void CoTaskMemFree(void* p) override { FreeString(static_cast<char*>(p)); }

  uint32_t FindFirstVolumeMountPoint(const std::string& root, MountPointSearch** search, std::string* name) override {
    if (!search || !name) return 87;
    *search = nullptr;
    auto m = CurrentMachine();
    const DriveDesc* d = driveOf(*m, root);
    if (!d) return 3;
    // Handed to the caller only when there is a first name to return, so a failed call leaves
    // nothing to close. After success the search lives until FindVolumeMountPointClose.
    auto s = std::make_unique<MountSearch>();
    s->names = mountsBelow(d->host);
    if (s->names.empty()) return kErrorNoMoreFiles;
    *name = s->names[s->next++];
    *search = s.release();
    return 0;
  }
  uint32_t FindNextVolumeMountPoint(MountPointSearch* search, std::string* name) override {
    // Gives null for a null search and for one of another class, both refused below.
    auto* s = dynamic_cast<MountSearch*>(search);
    if (!s || !name) return 6;
    if (s->next >= s->names.size()) return kErrorNoMoreFiles;
    *name = s->names[s->next++];
    return 0;
  }
  void FindVolumeMountPointClose(MountPointSearch* search) override { delete search; }

  Clock::time_point Now() override { return Clock::now(); }
  void Sleep(Clock::duration d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

std::shared_ptr<VssSystem> NewLinuxVss() { return std::make_shared<LinuxVss>(); }

std::string ShadowCopyStore() { return storeOf(*CurrentMachine()); }

std::string ShadowCopyHostPath(std::string_view deviceName) {
  const size_t pre = std::strlen(kCopyPrefix);
  // A name that ends right after the prefix is refused, so at least one digit follows.
  if (deviceName.size() <= pre || !EqualFoldAscii(deviceName.substr(0, pre), kCopyPrefix)) return "";
  std::string_view digits = deviceName.substr(pre);
  // Nine digits at most keep atoi within an int, and digits alone keep separators out of the path
  // built below.
  if (digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return "";
  // The number is written anew, so leading zeros vanish: "HarddiskVolumeShadowCopy007" leads to
  // the folder of copy 7.
  std::string path = ShadowCopyStore() + "/" + kCopyPrefix + std::to_string(std::atoi(std::string(digits).c_str()));
  struct stat st;
  // lstat does not follow links, so only a real folder counts as a copy.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "";
  return path;
}

}  // namespace vw::platform::vss

/*
 * Carries out file operations on the host file system for callers that use Windows paths and
 * expect Windows errors. fs() picks the host implementation or an installed replacement, and the
 * whole-file helpers at the end go through it. Reads map the whole path at once and let the host
 * follow links; writes walk from the backing root one folder handle at a time, then act on the
 * last element relative to the final handle. A failing call's errno is turned into a Windows code
 * and wrapped with the operation and the caller's own path, so host paths stay out of most
 * results.
 */
#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>

#include "base/random.h"
#include "base/text.h"
#include "base/winpath.h"
#include "platform/pathmap.h"

namespace vw::platform {

// The text is keyed by the numeric code alone. A code without an entry makes WinErr fall back to
// the number, so 1234 reads "Windows error 1234"; a new code used below works without an entry but
// reads poorly.
std::string WinErrorText(int code) {
  switch (code) {
    case 2: return "The system cannot find the file specified.";
    case 3: return "The system cannot find the path specified.";
    case 5: return "Access is denied.";
    case 17: return "The system cannot move the file to a different disk drive.";
    case 19: return "The media is write protected.";
    case 21: return "The device is not ready.";
    case 32: return "The process cannot access the file because it is being used by another process.";
    case 33: return "The process cannot access the file because another process has locked a portion of the file.";
    case 50: return "The request is not supported.";
    case 53: return "The network path was not found.";
    case 64: return "The specified network name is no longer available.";
    case 67: return "The network name cannot be found.";
    case 80: return "The file exists.";
    case 86: return "The specified network password is not correct.";
    case 87: return "The parameter is incorrect.";
    case 112: return "There is not enough space on the disk.";
    case 123: return "The filename, directory name, or volume label syntax is incorrect.";
    case 145: return "The directory is not empty.";
    case 183: return "Cannot create a file when that file already exists.";
    case 193: return "%1 is not a valid Win32 application.";
    case 206: return "The filename or extension is too long.";
    case 267: return "The directory name is invalid.";
    case 1117: return "The request could not be performed because of an I/O device error.";
    case 1219: return "Multiple connections to a server or shared resource by the same user, using more than one user name, are not allowed. Disconnect all previous connections to the server or shared resource and try again.";
    case 1222: return "The network is not present or not started.";
    case 1326: return "The user name or password is incorrect.";
    case 1336: return "The access control list (ACL) structure is invalid.";
    case 1337: return "The security ID structure is invalid.";
    default: return "";
  }
}

Error WinErr(int code) {
  std::string text = WinErrorText(code);
  if (text.empty()) text = "Windows error " + std::to_string(code);
  return Error::System(code, std::move(text));
}

// Both codes count, because fromErrno picks between them by whether the parent folder exists.
// Testing for only one would miss half of the missing-path cases.
bool IsNotExist(const Error& err) {
  int c = err.code();
  return c == kErrFileNotFound || c == kErrPathNotFound;
}

// Two codes again: fromErrno gives one for a failed mkdir and the other for every other operation
// that meets an existing name.
bool IsExist(const Error& err) {
  int c = err.code();
  return c == kErrFileExists || c == kErrAlreadyExists;
}



namespace {

// Writes never follow a link below the folder that backs a drive or share
// (Create, Mkdir, MkdirAll, Rename, Remove, RemoveAll, SetTimes, Chmod,
// Symlink): a link met on the way fails with Windows error 4395 (a reparse
// point met) and names the link; nothing is written. Reading follows links.
constexpr int kErrReparsePoint = 4395;

Error linkMetError(const std::string& linkPath) {
  return Error::System(kErrReparsePoint, linkPath + " is a link; nothing was written through it");
}

// Host errors without a Windows counterpart keep their own text under a code
// outside the Windows range.
constexpr int kHostErrBase = 0x20000000;

// Uses lstat, so a link whose target is gone still exists here. A path that can't be examined, for
// example for lack of rights, counts as missing.
bool hostExists(const std::string& hostPath) {
  struct stat st;
  return ::lstat(hostPath.c_str(), &st) == 0;
}

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", and a bare "a" gives ".", the
// working folder.
std::string hostParent(const std::string& hostPath) {
  auto pos = hostPath.find_last_of('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return hostPath.substr(0, pos);
}

// Maps a host errno to the Windows error of the operation.
Error fromErrno(int e, const std::string& op, const std::string& hostPath) {
  // The operation name steers the result, so the strings passed by callers matter: "mkdir",
  // "readdir" and "rename" each have a case of their own below. Renaming one of them at a call
  // site changes the codes that callers see.
  switch (e) {
    case ENOENT:
      // Windows tells a missing file from a missing folder on its way.
      if (!hostPath.empty() && op != "rename" && !hostExists(hostParent(hostPath)))
        return WinErr(kErrPathNotFound);
      // An empty hostPath skips the check of the parent above, so such a caller gets "file not
      // found" here. For mkdir, ENOENT can only mean a missing folder on the way, as the new
      // folder itself is expected to be absent.
      return WinErr(op == "mkdir" ? kErrPathNotFound : kErrFileNotFound);
    // Listing something that is not a folder is a fault of the named path itself, hence 267. For
    // other operations ENOTDIR means that a file stands where a folder on the way was needed.
    case ENOTDIR:
      return WinErr(op == "readdir" ? 267 : kErrPathNotFound);
    // Opening a folder for writing gives EISDIR on Linux; Windows answers the same attempt with
    // "access denied", so it joins the two permission errors.
    case EACCES:
    case EPERM:
    case EISDIR:
      return WinErr(kErrAccessDenied);
    case ENOSPC:
    case EDQUOT:
      return WinErr(kErrDiskFull);
    case EEXIST:
      return WinErr(op == "mkdir" ? kErrAlreadyExists : kErrFileExists);
    case ENOTEMPTY:
      return WinErr(kErrDirNotEmpty);
    case EBUSY:
    case ETXTBSY:
      return WinErr(kErrSharingViolation);
    case EROFS:
      return WinErr(19);
    case ENAMETOOLONG:
      return WinErr(206);
    case EXDEV:
      return WinErr(17);
    case EIO:
      return WinErr(1117);
    case EINVAL:
      return WinErr(87);
    // The offset keeps host numbers from being read as Windows codes: ELOOP, 40 on Linux, becomes
    // 0x20000028 and carries the strerror text.
    default:
      return Error::System(kHostErrBase + e, std::strerror(e));
  }
}

// e is passed by value because the lstat made by fromErrno may overwrite errno. Callers that close
// a handle before reporting must save errno first for the same reason.
Error pathErr(const std::string& op, const std::string& winPath, int e, const std::string& hostPath) {
  return Error::Path(op, winPath, fromErrno(e, op, hostPath));
}

// For operations that may follow links. Those that must not follow one split the path with
// HostPathParts and walk it with openParentOf instead.
Result<std::string> mapPath(const std::string& op, const std::string& winPath) {
  auto h = HostPath(winPath);
  if (!h) return Fail(Error::Path(op, winPath, h.error()));
  return h;
}

// A folder handle that closes itself.
class Fd {
 public:
  // A negative number means that nothing is held, so a default or moved-from Fd closes nothing.
  // The Fd owns the number it is given; nobody else may close it.
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  // The old handle is closed before the new one is taken over. The folder walks rely on this: the
  // child is opened relative to the parent first, and assigning it then closes the parent, so a
  // walk holds at most two handles however deep the path is.
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

Error linkErr(const std::string& op, const std::string& winPath, const std::string& linkWin) {
  return Error::Path(op, winPath, linkMetError(linkWin));
}

// The same failure named under another operation and path.
Error withPath(const Error& err, const std::string& op, const std::string& path) {
  // An error that already carries a path is unwrapped first, so the text names one operation and
  // one path instead of nesting the old pair inside the new. Rename uses this to show both of its
  // paths when the walk to either side fails.
  if (auto p = err.AsPath(); p && p->inner) return Error::Path(op, path, *p->inner);
  return Error::Path(op, path, err);
}

// The caller's path without its last `drop` elements, so that a link is named
// as the caller wrote its path.
std::string leadingPath(const std::string& winPath, size_t drop) {
  std::string out = winpath::Clean(winPath);
  for (size_t i = 0; i < drop; i++) out = winpath::Parent(out);
  return out;
}

// Also false when the entry can't be examined. It mostly serves after a failed open, to tell a
// refused link from a plain file.
bool isLinkAt(int dirfd, const std::string& name) {
  struct stat st;
  return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// The folder that holds a path's last element, entered from the folder that
// backs its drive or share without following a link on the way. The service
// writes with full rights: a link planted by another user in a folder it
// writes to would otherwise carry the write anywhere.
struct Parent {
  Fd dir;
  std::string name;     // the last element ("" for a root itself)
  std::string host;     // the whole host path, for error texts
};

// Opens the next folder `name` below dirfd; a link there is refused and
// named as winPath without its last `drop` elements.
Result<Fd> enterDir(int dirfd, const std::string& name, const std::string& op, const std::string& winPath,
                    size_t drop) {
  // O_NOFOLLOW guards just the one element in name, which is why paths are entered element by
  // element; links in the middle of a longer path would still be followed.
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return Fd(fd);
  int e = errno;
  // A link may be reported as ELOOP or, since O_DIRECTORY is also set, as ENOTDIR. ENOTDIR is
  // equally the answer for an ordinary file, so the entry is looked at again to choose between the
  // link error and "path not found".
  if ((e == ELOOP || e == ENOTDIR) && isLinkAt(dirfd, name))
    return Fail(linkErr(op, winPath, leadingPath(winPath, drop)));
  if (e == ENOENT || e == ENOTDIR) return Fail(Error::Path(op, winPath, WinErr(kErrPathNotFound)));
  return Fail(pathErr(op, winPath, e, ""));
}

// Takes parts already mapped, so that Rename and OpenFolder can inspect them without mapping the
// path twice. A failed mapping is passed in as it is and reported here under the caller's
// operation.
Result<Parent> openParentOf(const std::string& op, const std::string& winPath, const Result<HostParts>& parts) {
  if (!parts) return Fail(Error::Path(op, winPath, parts.error()));
  Parent p;
  p.host = parts->hostRoot;
  // The separator is left out after a root that ends in "/": root "/" with elements "a" and "b"
  // gives "/a/b", not "//a/b".
  for (const auto& e : parts->rest) p.host += (p.host.empty() || p.host.back() == '/' ? "" : "/") + e;
  // With "." as the root the joined text is "./a/b"; cutting two characters leaves "a/b".
  if (parts->hostRoot == "." && !parts->rest.empty()) p.host = p.host.substr(2);
  // No O_NOFOLLOW here: the folder that backs a drive or share may itself be a link. The ban on
  // links starts below it.
  int fd = ::open(parts->hostRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(pathErr(op, winPath, errno, parts->hostRoot));
  p.dir = Fd(fd);
  if (parts->rest.empty()) {
    // The root itself, named by its absolute host path (openat ignores the
    // folder handle then).
    p.name = parts->hostRoot;
    return p;
  }
  // Enters everything but the last element. For elements a, b, c the loop opens a with drop 2 and
  // b with drop 1, so a link at a is reported as the caller's path without its last two elements.
  for (size_t i = 0; i + 1 < parts->rest.size(); i++) {
    VW_ASSIGN(Fd next, enterDir(p.dir.get(), parts->rest[i], op, winPath, parts->rest.size() - i - 1));
    p.dir = std::move(next);
  }
  // The last element is not opened or checked here. Each operation has to deal with a link in that
  // place itself, by flags such as O_NOFOLLOW or AT_SYMLINK_NOFOLLOW.
  p.name = parts->rest.back();
  return p;
}

Result<Parent> openParent(const std::string& op, const std::string& winPath) {
  return openParentOf(op, winPath, HostPathParts(winPath));
}

// Whether two mapped paths lie in one folder (and neither is a root).
bool sameFolder(const Result<HostParts>& a, const Result<HostParts>& b) {
  // Compares the mapped elements, leaving out the last of each: {x, f.tmp} and {x, f} match, {x,
  // f} and {y, f} don't. Equal lengths are checked first, because std::equal is given no end for
  // the second range. A false result is harmless to Rename, which then walks to both folders.
  return a && b && a->hostRoot == b->hostRoot && !a->rest.empty() && a->rest.size() == b->rest.size() &&
         std::equal(a->rest.begin(), a->rest.end() - 1, b->rest.begin());
}

int64_t ns(const struct timespec& ts) { return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec; }

FileInfo infoFrom(const std::string& name, const struct stat& st) {
  FileInfo fi;
  fi.name = name;
  fi.isLink = S_ISLNK(st.st_mode);
  fi.isDir = S_ISDIR(st.st_mode);
  fi.isRegular = S_ISREG(st.st_mode);
  // Only a regular file reports a size; folders and links give 0, as their host sizes say nothing
  // about content.
  fi.size = fi.isRegular ? static_cast<int64_t>(st.st_size) : 0;
  fi.mtimeNs = ns(st.st_mtim);
  // Keeps the nine permission bits and the setuid, setgid and sticky bits; the file type is
  // dropped, since the three flags above carry it.
  fi.mode = st.st_mode & 07777;
  return fi;
}

std::string baseName(const std::string& winPath) { return winpath::Base(winPath); }

class HostReadFile : public ReadFile {
 public:
  // Takes ownership of fd and closes it when destroyed. The path is kept for error texts only.
  HostReadFile(int fd, std::string winPath) : fd_(fd), path_(std::move(winPath)) {}
  ~HostReadFile() override { ::close(fd_); }

  // May return fewer bytes than asked before the end of the file; only 0 means the end, provided n
  // is not 0. Callers loop, as ReadWholeFile does.
  Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      ssize_t r = ::read(fd_, buf, n);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno == EINTR) continue;
      return Fail(pathErr("read", path_, errno, ""));
    }
  }

  // Unlike Read, this keeps going until n bytes are in or the file ends, so a short count means
  // the end was reached. It leaves the position used by Read alone. After 100 of 300 bytes at
  // offset 1000, the next pread asks for 200 at 1100.
  Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override {
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::pread(fd_, buf + done, n - done, off + static_cast<int64_t>(done));
      if (r < 0) {
        if (errno == EINTR) continue;
        return Fail(pathErr("read", path_, errno, ""));
      }
      if (r == 0) break;
      done += static_cast<size_t>(r);
    }
    return done;
  }

 private:
  int fd_;
  std::string path_;
};

class HostWriteFile : public WriteFile {
 public:
  HostWriteFile(int fd, std::string winPath) : fd_(fd), path_(std::move(winPath)) {}
  ~HostWriteFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Status Write(std::string_view data) override {
    if (fd_ < 0) return closedErr("write");
    // The host may take only part of the data, so the rest is offered again. When a later round
    // fails, the bytes already taken stay in the file. Empty data succeeds without a host call.
    while (!data.empty()) {
      ssize_t r = ::write(fd_, data.data(), data.size());
      if (r < 0) {
        if (errno == EINTR) continue;
        return Fail(pathErr("write", path_, errno, ""));
      }
      data.remove_prefix(static_cast<size_t>(r));
    }
    return Ok();
  }

  Status WriteAt(std::string_view data, int64_t off) override {
    if (fd_ < 0) return closedErr("write");
    while (!data.empty()) {
      ssize_t r = ::pwrite(fd_, data.data(), data.size(), off);
      if (r < 0) {
        if (errno == EINTR) continue;
        return Fail(pathErr("write", path_, errno, ""));
      }
      data.remove_prefix(static_cast<size_t>(r));
      // The offset moves together with the data: 10 bytes at 50 with 4 taken go on as 6 bytes at
      // 54.
      off += r;
    }
    return Ok();
  }

  Status Truncate(int64_t size) override {
    if (fd_ < 0) return closedErr("truncate");
    if (::ftruncate(fd_, size) != 0) return Fail(pathErr("truncate", path_, errno, ""));
    return Ok();
  }

  // Waits until the file's data and the metadata needed to read it back are written out. The
  // file's name in its folder needs SyncDir as well.
  Status Sync() override {
    if (fd_ < 0) return closedErr("sync");
    if (::fsync(fd_) != 0) return Fail(pathErr("sync", path_, errno, ""));
    return Ok();
  }

  Status StartFlush() override {
    if (fd_ < 0) return closedErr("sync");
    // A length of 0 means up to the end of the file. This starts writing the dirty pages without
    // waiting for them and without writing metadata, so it shortens a later Sync but can't stand
    // in for one.
    if (::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE) != 0) return Fail(pathErr("sync", path_, errno, ""));
    return Ok();
  }

  Status Close() override {
    if (fd_ < 0) return closedErr("close");
    int fd = fd_;
    // Forgotten before the close, so that whatever close returns, neither a second Close nor the
    // destructor closes a number that another thread may have been given meanwhile.
    fd_ = -1;
    // Linux has released the descriptor even when close reports EINTR, so that is taken as success
    // and never retried. Other errors can be late write failures, which is why writers should
    // check Close instead of leaving it to the destructor.
    if (::close(fd) != 0 && errno != EINTR) return Fail(pathErr("close", path_, errno, ""));
    return Ok();
  }

 private:
  Status closedErr(const char* op) {
    return Fail(Error::Path(op, path_, Error::System(6, "The handle is invalid.")));
  }
  int fd_;
  std::string path_;
};

// A Folder's entries are single names: anything that would reach another
// folder is refused.
Status checkFolderEntry(const char* op, const std::string& folder, const std::string& name) {
  // Both slashes are refused, since names come in Windows form but reach the host as they are.
  // Without this, a name such as "..\x" or "a/b" would leave the folder whose handle is held.
  if (name.empty() || name == "." || name == ".." || name.find_first_of("\\/") != std::string::npos)
    return Fail(Error::Path(op, winpath::Join(folder, name), WinErr(123)));
  return Ok();
}

// The operations on one entry of an open folder, shared by the path-based
// facade (after its walk to the folder) and by Folder handles. winPath is
// the entry's Windows path, host its host path (for error texts).

Result<std::unique_ptr<WriteFile>> createAt(int dirfd, const std::string& name, const std::string& winPath,
                                            const std::string& host, CreateMode mode, uint32_t perm) {
  // O_NOFOLLOW covers the last element, which the walk left unchecked. perm matters only when the
  // file is created, and the umask narrows it. An existing file loses its content at once with
  // kTruncate, and keeps it with kAppend and kReadWrite.
  int flags = O_CLOEXEC | O_NOFOLLOW;
  switch (mode) {
    case CreateMode::kTruncate: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
    case CreateMode::kExclusive: flags |= O_WRONLY | O_CREAT | O_EXCL; break;
    case CreateMode::kAppend: flags |= O_WRONLY | O_CREAT | O_APPEND; break;
    case CreateMode::kReadWrite: flags |= O_RDWR | O_CREAT; break;
  }
  int fd = ::openat(dirfd, name.c_str(), flags, static_cast<mode_t>(perm));
  if (fd < 0) {
    int e = errno;
    // ELOOP is what O_NOFOLLOW yields for a link in the last place. With kExclusive an existing
    // link fails as EEXIST instead and is reported as an existing file.
    if (e == ELOOP && isLinkAt(dirfd, name)) return Fail(linkErr("open", winPath, winPath));
    return Fail(pathErr("open", winPath, e, host));
  }
  return std::unique_ptr<WriteFile>(new HostWriteFile(fd, winPath));
}

// both: the two Windows paths, for error texts.
Status renameAt(int fromDir, const std::string& fromName, int toDir, const std::string& toName,
                const std::string& both) {
  struct stat src, dst;
  // Remembered for two uses: src may only be read when it was filled in, and a later ENOENT needs
  // it to tell a missing source from a missing target folder.
  bool srcThere = ::fstatat(fromDir, fromName.c_str(), &src, AT_SYMLINK_NOFOLLOW) == 0;
  // An existing folder as the target is refused even when it is empty, where the host would
  // replace it for a folder source. Equal inode and device mean that both names lead to the same
  // folder, which is let through. A target that is a file falls through and is replaced.
  if (::fstatat(toDir, toName.c_str(), &dst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(dst.st_mode) &&
      !(srcThere && src.st_ino == dst.st_ino && src.st_dev == dst.st_dev)) {
    // Windows never replaces a folder.
    return Fail(Error::Path("rename", both, WinErr(kErrAccessDenied)));
  }
  if (::renameat(fromDir, fromName.c_str(), toDir, toName.c_str()) != 0) {
    int e = errno;
    // A missing source is "file not found"; a missing target folder is
    // "path not found", as Windows reports them.
    if (e == ENOENT && srcThere) return Fail(Error::Path("rename", both, WinErr(kErrPathNotFound)));
    // Windows refuses to replace a folder.
    if (e == EEXIST || e == ENOTEMPTY) return Fail(Error::Path("rename", both, WinErr(kErrAccessDenied)));
    return Fail(Error::Path("rename", both, fromErrno(e, "rename", "")));
  }
  return Ok();
}

Status removeAt(int dirfd, const std::string& name, const std::string& winPath, const std::string& host) {
  struct stat st;
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return Fail(pathErr("remove", winPath, errno, host));
  // The entry's own type picks the call, because unlinkat needs AT_REMOVEDIR for folders and fails
  // with it for anything else. A link to a folder is not a folder here, so the link goes and its
  // target stays.
  if (::unlinkat(dirfd, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0) {
    // A folder with content may be reported under either errno; folding them gives "directory not
    // empty" instead of "file exists".
    int e = errno == EEXIST ? ENOTEMPTY : errno;
    return Fail(pathErr("remove", winPath, e, host));
  }
  return Ok();
}

Status setTimesAt(int dirfd, const std::string& name, const std::string& winPath, const std::string& host,
                  int64_t atimeNs, int64_t mtimeNs) {
  struct timespec ts[2];
  ts[0].tv_sec = atimeNs / 1000000000;
  ts[0].tv_nsec = atimeNs % 1000000000;
  ts[1].tv_sec = mtimeNs / 1000000000;
  ts[1].tv_nsec = mtimeNs % 1000000000;
  // Division in C++ rounds toward zero, so times before 1970 leave a negative remainder, which
  // utimensat rejects. -1 ns splits into 0 s and -1 ns and becomes -1 s and 999999999 ns.
  for (auto& t : ts) {
    if (t.tv_nsec < 0) {
      t.tv_nsec += 1000000000;
      t.tv_sec -= 1;
    }
  }
  if (::utimensat(dirfd, name.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0)
    return Fail(pathErr("chtimes", winPath, errno, host));
  return Ok();
}

// Every operation works relative to the open handle, so it stays with the same folder even if its
// path is later renamed or replaced by a link. The two stored paths serve error texts only.
class HostFolder : public Folder {
 public:
  HostFolder(Fd dir, std::string winPath, std::string host)
      : dir_(std::move(dir)), path_(std::move(winPath)), host_(std::move(host)) {}

  Result<FileInfo> Lstat(const std::string& name) override {
    VW_TRY(checkFolderEntry("lstat", path_, name));
    struct stat st;
    if (::fstatat(dir_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return Fail(pathErr("lstat", entry(name), errno, hostOf(name)));
    return infoFrom(name, st);
  }

  Result<std::unique_ptr<WriteFile>> Create(const std::string& name, CreateMode mode, uint32_t perm) override {
    VW_TRY(checkFolderEntry("open", path_, name));
    return createAt(dir_.get(), name, entry(name), hostOf(name), mode, perm);
  }

  Status Rename(const std::string& from, const std::string& to) override {
    VW_TRY(checkFolderEntry("rename", path_, from));
    VW_TRY(checkFolderEntry("rename", path_, to));
    // Both sides use the one handle, so a rename can't leave the folder and needs no walk.
    return renameAt(dir_.get(), from, dir_.get(), to, entry(from) + " " + entry(to));
  }

  Status Remove(const std::string& name) override {
    VW_TRY(checkFolderEntry("remove", path_, name));
    return removeAt(dir_.get(), name, entry(name), hostOf(name));
  }

  Status SetTimes(const std::string& name, int64_t atimeNs, int64_t mtimeNs) override {
    VW_TRY(checkFolderEntry("chtimes", path_, name));
    return setTimesAt(dir_.get(), name, entry(name), hostOf(name), atimeNs, mtimeNs);
  }

 private:
  std::string entry(const std::string& name) const { return winpath::Join(path_, name); }
  std::string hostOf(const std::string& name) const {
    return host_ + (host_.empty() || host_.back() == '/' ? "" : "/") + name;
  }

  Fd dir_;
  std::string path_;
  std::string host_;
};

class HostFS : public FileSystem {
 public:
  Result<FileInfo> Stat(const std::string& path) override { return statImpl("stat", path, true); }
  Result<FileInfo> Lstat(const std::string& path) override { return statImpl("lstat", path, false); }

  Result<std::vector<FileInfo>> ReadDir(const std::string& path, ListNames names = ListNames::kUsable) override {
    VW_ASSIGN(std::string h, mapPath("readdir", path));
    // After fdopendir succeeds the stream owns fd, and closedir closes both; only the failure
    // branch below closes fd itself.
    int fd = ::open(h.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Fail(pathErr("readdir", path, errno, h));
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      int e = errno;
      ::close(fd);
      return Fail(pathErr("readdir", path, e, h));
    }
    std::vector<FileInfo> out;
    for (;;) {
      // readdir returns null both at the end and on failure. Clearing errno before each call is
      // what tells them apart, and the calls made for the previous entry may have left a value in
      // it.
      errno = 0;
      struct dirent* de = ::readdir(dir);
      if (!de) {
        if (errno != 0) {
          int e = errno;
          ::closedir(dir);
          return Fail(pathErr("readdir", path, e, h));
        }
        break;
      }
      std::string name = de->d_name;
      if (name == "." || name == "..") continue;
      // Such names are left out with a warning only for kUsable; other modes return them, so
      // callers that must see everything in a folder can.
      if (names == ListNames::kUsable && (winpath::HasInvalidChar(name) || !IsValidUtf8(name))) {
        std::fprintf(stderr, "warning: skipping %s/%s: the name is not valid on Windows\n", h.c_str(),
                     name.c_str());
        continue;
      }
      struct stat st;
      // Looked up through the open stream and without following links, so a link is listed as a
      // link, even a dangling one.
      if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // removed meanwhile
        int e = errno;
        ::closedir(dir);
        return Fail(pathErr("readdir", path, e, h));
      }
      out.push_back(infoFrom(name, st));
    }
    ::closedir(dir);
    // The host returns entries in no fixed order; sorting by byte value makes listings repeatable,
    // with "B" before "a".
    std::sort(out.begin(), out.end(), [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
    return out;
  }

  Result<std::unique_ptr<ReadFile>> OpenRead(const std::string& path) override {
    VW_ASSIGN(std::string h, mapPath("open", path));
    int fd = ::open(h.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(pathErr("open", path, errno, h));
    struct stat st;
    // Linux lets a folder be opened for reading and fails only at the first read. Checking here
    // gives the error at the open, as Windows does.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      ::close(fd);
      return Fail(Error::Path("open", path, WinErr(kErrAccessDenied)));
    }
    return std::unique_ptr<ReadFile>(new HostReadFile(fd, path));
  }

  Result<std::unique_ptr<WriteFile>> Create(const std::string& path, CreateMode mode, uint32_t perm) override {
    VW_ASSIGN(Parent p, openParent("open", path));
    return createAt(p.dir.get(), p.name, path, p.host, mode, perm);
  }

  Status Mkdir(const std::string& path, uint32_t perm) override {
    VW_ASSIGN(Parent p, openParent("mkdir", path));
    if (::mkdirat(p.dir.get(), p.name.c_str(), static_cast<mode_t>(perm)) != 0)
      return Fail(pathErr("mkdir", path, errno, p.host));
    return Ok();
  }

  Status MkdirAll(const std::string& path, uint32_t perm) override {
    auto parts = HostPathParts(path);
    if (!parts) return Fail(Error::Path("mkdir", path, parts.error()));
    // The folder a path's root maps to (a drive's folder, or a system
    // folder the machine keeps apart) is made when it is missing, as the
    // root of a real drive always exists; below it nothing is followed.
    int fd = ::open(parts->hostRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      std::error_code ec;
      std::filesystem::create_directories(parts->hostRoot, ec);
      // The result of create_directories is not looked at; this second open decides, and its errno
      // is the one reported.
      fd = ::open(parts->hostRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (fd < 0) {
      int e = errno;
      if (e == ENOTDIR) return Fail(Error::Path("mkdir", path, WinErr(kErrPathNotFound)));
      return Fail(pathErr("mkdir", path, e, parts->hostRoot));
    }
    Fd dir(fd);
    for (size_t i = 0; i < parts->rest.size(); i++) {
      const std::string& name = parts->rest[i];
      const bool last = i + 1 == parts->rest.size();
      // An existing name is accepted for now, as it may be a folder, a file or a link; the open
      // that follows finds out. This also makes it harmless when another process creates the same
      // folder at the same time.
      if (::mkdirat(dir.get(), name.c_str(), static_cast<mode_t>(perm)) != 0 && errno != EEXIST)
        return Fail(pathErr("mkdir", path, errno, ""));
      int next = ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) {
        int e = errno;
        if ((e == ELOOP || e == ENOTDIR) && isLinkAt(dir.get(), name)) return Fail(linkErr("mkdir", path, leadingPath(path, parts->rest.size() - i - 1)));
        // A file in the last place means the wanted name is taken; a file earlier on means the way
        // is blocked. With a file at C:\a, making C:\a reports "already exists" and C:\a\b reports
        // "path not found".
        if (e == ENOTDIR) return Fail(Error::Path("mkdir", path, WinErr(last ? kErrAlreadyExists : kErrPathNotFound)));
        return Fail(pathErr("mkdir", path, e, ""));
      }
      dir = Fd(next);
    }
    return Ok();
  }

  Status Rename(const std::string& from, const std::string& to) override {
    std::string both = from + " " + to;
    const auto fromParts = HostPathParts(from);
    const auto toParts = HostPathParts(to);
    auto pf = openParentOf("rename", from, fromParts);
    if (!pf) return Fail(withPath(pf.error(), "rename", both));
    // A rename within one folder (a finished file over its destination)
    // walks to the folder once.
    std::optional<Parent> other;
    if (!sameFolder(fromParts, toParts)) {
      auto pt = openParentOf("rename", to, toParts);
      if (!pt) return Fail(withPath(pt.error(), "rename", both));
      other = std::move(*pt);
    }
    const int toDir = other ? other->dir.get() : pf->dir.get();
    // sameFolder is true only when both mappings succeeded and have at least one element, so
    // toParts can be read here. toDir and toName borrow from other or pf, which must outlive the
    // rename.
    const std::string& toName = other ? other->name : toParts->rest.back();
    return renameAt(pf->dir.get(), pf->name, toDir, toName, both);
  }

  Status Remove(const std::string& path) override {
    VW_ASSIGN(Parent p, openParent("remove", path));
    return removeAt(p.dir.get(), p.name, path, p.host);
  }

  Status RemoveAll(const std::string& path) override {
    auto p = openParent("remove", path);
    if (!p) {
      // A missing path is no error.
      if (IsNotExist(p.error())) return Ok();
      return Fail(p.error());
    }
    return removeTreeAt(p->dir.get(), p->name, path);
  }

  Status SetTimes(const std::string& path, int64_t atimeNs, int64_t mtimeNs) override {
    VW_ASSIGN(Parent p, openParent("chtimes", path));
    return setTimesAt(p.dir.get(), p.name, path, p.host, atimeNs, mtimeNs);
  }

  Status Chmod(const std::string& path, uint32_t perm) override {
    VW_ASSIGN(Parent p, openParent("chmod", path));
    if (isLinkAt(p.dir.get(), p.name)) return Fail(linkErr("chmod", path, path));
    if (::fchmodat(p.dir.get(), p.name.c_str(), static_cast<mode_t>(perm), 0) != 0)
      return Fail(pathErr("chmod", path, errno, p.host));
    return Ok();
  }

  Status SyncDir(const std::string& path) override {
    VW_ASSIGN(std::string h, mapPath("sync", path));
    int fd = ::open(h.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Fail(pathErr("sync", path, errno, h));
    int rc = ::fsync(fd);
    int e = errno;
    ::close(fd);
    // Some file systems can't flush a folder; that is no failure.
    if (rc != 0 && e != EINVAL && e != EROFS) return Fail(pathErr("sync", path, e, h));
    return Ok();
  }

  Status SyncFS(const std::string& path) override {
    // A share's server flushes its own disks; only a file's flush reaches it.
    if (path.size() >= 2 && (path[0] == '\\' || path[0] == '/') && path[1] == path[0])
      return Fail(Error::Path("sync", path, WinErr(kErrNotSupported)));
    VW_ASSIGN(std::string h, mapPath("sync", path));
    int fd = ::open(h.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(pathErr("sync", path, errno, h));
    // Flushes the whole file system that holds the path, not just the file or folder named, so it
    // can take long on a busy machine.
    int rc = ::syncfs(fd);
    int e = errno;
    ::close(fd);
    if (rc != 0) return Fail(pathErr("sync", path, e, h));
    return Ok();
  }

  // The path is ignored: the figure covers the whole machine, so writes by other programs raise it
  // too. -1 means unknown and must not be taken for a small amount.
  int64_t UnflushedBytes(const std::string&) override {
    // The machine's dirty and in-flight file data, in KiB.
    FILE* f = std::fopen("/proc/meminfo", "re");
    if (!f) return -1;
    char line[128];
    int64_t kib = 0;
    int found = 0;
    while (found < 2 && std::fgets(line, sizeof line, f)) {
      long long v = 0;
      // The colon in the format keeps the "WritebackTmp:" line from matching. With 300 KiB dirty
      // and 20 KiB in writeback the result is 320 * 1024 = 327680 bytes; the loop ends once both
      // lines were found.
      if (std::sscanf(line, "Dirty: %lld", &v) == 1 || std::sscanf(line, "Writeback: %lld", &v) == 1) {
        kib += v;
        ++found;
      }
    }
    std::fclose(f);
    return found == 2 ? kib * 1024 : -1;
  }

  Status Symlink(const std::string& target, const std::string& link) override {
    // The link stores the target's mapped host path, since the host resolves it later without this
    // mapping. The target need not exist.
    VW_ASSIGN(std::string ht, mapPath("symlink", target));
    VW_ASSIGN(Parent p, openParent("symlink", link));
    if (::symlinkat(ht.c_str(), p.dir.get(), p.name.c_str()) != 0)
      return Fail(pathErr("symlink", link, errno, p.host));
    return Ok();
  }

  Result<std::unique_ptr<Folder>> OpenFolder(const std::string& path) override {
    auto parts = HostPathParts(path);
    VW_ASSIGN(Parent p, openParentOf("open", path, parts));
    Fd dir;
    // For a root there is no element to enter, and p.name holds the root's own host path. Any
    // other folder is entered with the link check, and drop 0 names the full path if it is a link.
    if (parts->rest.empty()) {
      int fd = ::open(p.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return Fail(pathErr("open", path, errno, p.host));
      dir = Fd(fd);
    } else {
      VW_ASSIGN(dir, enterDir(p.dir.get(), p.name, "open", path, 0));
    }
    return std::unique_ptr<Folder>(new HostFolder(std::move(dir), path, std::move(p.host)));
  }

 private:
  Result<FileInfo> statImpl(const char* op, const std::string& path, bool follow) {
    VW_ASSIGN(std::string h, mapPath(op, path));
    struct stat st;
    int rc = follow ? ::stat(h.c_str(), &st) : ::lstat(h.c_str(), &st);
    if (rc != 0) return Fail(pathErr(op, path, errno, h));
    // The name comes from the path the caller gave, not from the host's folder entry.
    return infoFrom(baseName(path), st);
  }

  // Removes name inside dirfd and, for a folder, everything in it. Links are
  // removed, never followed.
  Status removeTreeAt(int dirfd, const std::string& name, const std::string& winPath) {
    struct stat st;
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Gone already is the wanted outcome, here and at the later steps, so a tree that someone
      // else is deleting at the same time doesn't fail.
      if (errno == ENOENT || errno == ENOTDIR) return Ok();
      return Fail(pathErr("remove", winPath, errno, ""));
    }
    if (!S_ISDIR(st.st_mode)) {
      if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT)
        return Fail(pathErr("remove", winPath, errno, ""));
      return Ok();
    }
    // If the folder was swapped for a link since the check above, O_NOFOLLOW makes this fail
    // instead of emptying the link's target.
    int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return Ok();
      return Fail(pathErr("remove", winPath, errno, ""));
    }
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      int e = errno;
      ::close(fd);
      return Fail(pathErr("remove", winPath, e, ""));
    }
    // Names are collected before anything is removed, because changing a folder while reading it
    // leaves open which entries readdir still returns.
    std::vector<std::string> names;
    while (struct dirent* de = ::readdir(dir)) {
      std::string n = de->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    Status st2 = Ok();
    for (const auto& n : names) {
      // Each level keeps its folder open while it descends, so a tree uses as many handles as it
      // is deep. The first failure stops the work and names the nested path; what was removed
      // before it stays removed.
      st2 = removeTreeAt(::dirfd(dir), n, winPath + "\\" + n);
      if (!st2) break;
    }
    ::closedir(dir);
    if (!st2) return st2;
    if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      return Fail(pathErr("remove", winPath, errno, ""));
    return Ok();
  }
};

HostFS g_hostFS;
// Null means that the host is used. The pointer is not owned: a replacement has to outlive its
// installation and any folders opened from it.
std::atomic<FileSystem*> g_replacement{nullptr};

}  // namespace

namespace {

// A Folder over a facade's path operations.
class PathFolder : public Folder {
 public:
  // Keeps a reference to the file system, which must outlive this object. Each call passes a full
  // path again, so unlike HostFolder it does not hold on to one folder if the path changes
  // meaning.
  PathFolder(FileSystem& fs, std::string path) : fs_(fs), path_(std::move(path)) {}

  Result<FileInfo> Lstat(const std::string& name) override {
    VW_TRY(checkFolderEntry("lstat", path_, name));
    return fs_.Lstat(entry(name));
  }
  Result<std::unique_ptr<WriteFile>> Create(const std::string& name, CreateMode mode, uint32_t perm) override {
    VW_TRY(checkFolderEntry("open", path_, name));
    return fs_.Create(entry(name), mode, perm);
  }
  Status Rename(const std::string& from, const std::string& to) override {
    VW_TRY(checkFolderEntry("rename", path_, from));
    VW_TRY(checkFolderEntry("rename", path_, to));
    return fs_.Rename(entry(from), entry(to));
  }
  Status Remove(const std::string& name) override {
    VW_TRY(checkFolderEntry("remove", path_, name));
    return fs_.Remove(entry(name));
  }
  Status SetTimes(const std::string& name, int64_t atimeNs, int64_t mtimeNs) override {
    VW_TRY(checkFolderEntry("chtimes", path_, name));
    return fs_.SetTimes(entry(name), atimeNs, mtimeNs);
  }

 private:
  std::string entry(const std::string& name) const { return winpath::Join(path_, name); }

  FileSystem& fs_;
  std::string path_;
};

}  // namespace

// The default for file systems that don't override it. Lstat keeps a link visible so that it can
// be refused, and both a missing path and a non-folder give "path not found", the codes HostFS
// gives too.
Result<std::unique_ptr<Folder>> FileSystem::OpenFolder(const std::string& path) {
  auto info = Lstat(path);
  if (!info) {
    if (IsNotExist(info.error())) return Fail(Error::Path("open", path, WinErr(kErrPathNotFound)));
    return Fail(withPath(info.error(), "open", path));
  }
  if (info->isLink) return Fail(linkErr("open", path, path));
  if (!info->isDir) return Fail(Error::Path("open", path, WinErr(kErrPathNotFound)));
  return std::unique_ptr<Folder>(new PathFolder(*this, path));
}

// Always the host, even while a replacement is installed.
FileSystem& RealFileSystem() { return g_hostFS; }

FileSystem& fs() {
  // Acquire pairs with the release in SetFileSystemForTest, so a thread that sees the pointer also
  // sees the finished object behind it.
  FileSystem* r = g_replacement.load(std::memory_order_acquire);
  return r ? *r : g_hostFS;
}

void SetFileSystemForTest(FileSystem* replacement) { g_replacement.store(replacement, std::memory_order_release); }

Result<std::string> ReadWholeFile(const std::string& path) {
  VW_ASSIGN(auto f, fs().OpenRead(path));
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    VW_ASSIGN(size_t n, f->Read(buf, sizeof buf));
    // Only an empty read ends the loop, so short reads are fine. The whole content is held in
    // memory.
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

// The old content is gone as soon as Create succeeds, so a failed write leaves a partial file, and
// nothing is flushed to disk. Use WriteFileAtomic where the old content must survive a failure.
Status WriteWholeFile(const std::string& path, std::string_view data, uint32_t perm) {
  VW_ASSIGN(auto f, fs().Create(path, CreateMode::kTruncate, perm));
  VW_TRY(f->Write(data));
  return f->Close();
}

Status WriteFileAtomic(const std::string& path, std::string_view data, uint32_t perm) {
  VW_ASSIGN(std::string suffix, RandHex(8));
  std::string dir = winpath::Parent(path);
  // The temporary file sits beside its target, because a rename can't cross file systems:
  // C:\d\a.txt is written as C:\d\.a.txt.<suffix>.tmp. The random suffix keeps concurrent writers
  // apart, and kExclusive turns a collision into an error.
  std::string tmp = winpath::Join(dir, "." + winpath::Base(path) + "." + suffix + ".tmp");
  auto created = fs().Create(tmp, CreateMode::kExclusive, perm);
  if (!created) return Fail(created.error());
  auto f = std::move(*created);
  // Wrapped in a lambda so that every failing step ends up at the one cleanup below. Sync comes
  // before Rename; otherwise a power cut could leave the new name on a file whose data was never
  // written.
  auto st = [&]() -> Status {
    VW_TRY(f->Write(data));
    VW_TRY(f->Sync());
    VW_TRY(f->Close());
    return fs().Rename(tmp, path);
  }();
  if (!st) {
    // The handle is closed before the file is removed, as Windows-like file systems may refuse to
    // delete an open file. The first error is returned; a failed removal leaves the temporary file
    // behind.
    f.reset();
    (void)fs().Remove(tmp);
    return st;
  }
  // The new content is in place; a folder that can't be flushed is still
  // reported, as the rename may not survive a power cut.
  return fs().SyncDir(dir);
}

// A dangling link counts as existing. Every failure gives false, so a path that can't be reached
// for lack of rights looks the same as a missing one.
bool Exists(const std::string& path) { return fs().Lstat(path).has_value(); }

bool IsDir(const std::string& path) {
  // Stat follows links, so a link to a folder is true here although OpenFolder would refuse it.
  auto st = fs().Stat(path);
  return st && st->isDir;
}

}  // namespace vw::platform

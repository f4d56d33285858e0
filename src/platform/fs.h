// The file-system facade. Every file operation of the product goes through
// the FileSystem returned by fs(); paths are Windows path text, mapped to the
// host by the path map (platform/pathmap.h).
//
// Errors are path errors (Error::Path) in the system's own form,
// "<op> <path>: <Windows message>", carrying the Windows error number:
//    2 "The system cannot find the file specified."
//    3 "The system cannot find the path specified."
//    5 "Access is denied."
//   32 "The process cannot access the file because it is being used by another process."
//   33 "The process cannot access the file because another process has locked a portion of the file."
//   50 "The request is not supported."
//   64 "The specified network name is no longer available."
//   80 "The file exists."
//  112 "There is not enough space on the disk."
//  145 "The directory is not empty."
// Tests swap in a FaultFS (platform/faultfs.h) to inject these failures.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vw::platform {

// Windows error numbers used across the system.
enum WinError : int {
  kErrFileNotFound = 2,
  kErrPathNotFound = 3,
  kErrAccessDenied = 5,
  kErrSharingViolation = 32,
  kErrLockViolation = 33,
  kErrNotSupported = 50,
  kErrNetNameDeleted = 64,
  kErrFileExists = 80,
  kErrDiskFull = 112,
  kErrDirNotEmpty = 145,
  kErrAlreadyExists = 183,
};

// The Windows message of a Windows error number ("" when unknown).
std::string WinErrorText(int code);
// A system error with its Windows message.
Error WinErr(int code);
// True when err is or wraps "file not found" or "path not found".
bool IsNotExist(const Error& err);
bool IsExist(const Error& err);

struct FileInfo {
  std::string name;       // last element
  bool isDir = false;
  bool isLink = false;    // a link or other reparse point (never followed by ReadDir/Lstat)
  bool isRegular = false;
  int64_t size = 0;
  int64_t mtimeNs = 0;    // modification time, ns since 1970 UTC
  uint32_t mode = 0;      // host permission bits, for the record
};

class ReadFile {
 public:
  virtual ~ReadFile() = default;
  // Reads up to n bytes; 0 at the end of the file.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Reads at an offset without moving the position; fewer bytes at the end.
  virtual Result<size_t> ReadAt(char* buf, size_t n, int64_t off) = 0;
};

class WriteFile {
 public:
  virtual ~WriteFile() = default;
  virtual Status Write(std::string_view data) = 0;
  virtual Status WriteAt(std::string_view data, int64_t off) = 0;
  virtual Status Truncate(int64_t size) = 0;
  // Flushes data to the disk.
  virtual Status Sync() = 0;
  // Starts writing what was written so far to the disk without waiting for
  // it, so that a later flush (of the file or of its volume) waits for
  // less. Windows' cache writes behind within a second on its own; Linux
  // holds written data for half a minute unless asked. A hint: nothing to
  // do where the facade can't.
  virtual Status StartFlush() { return Ok(); }
  // Closes the file; a failure here (for example a full disk on a network
  // drive) is a write failure. Destruction closes without reporting.
  virtual Status Close() = 0;
};

enum class CreateMode {
  kTruncate,   // create or empty an existing file
  kExclusive,  // fail with 80 "The file exists." when present
  kAppend,     // create or append
  kReadWrite,  // open existing or create, without truncating
};

// A folder opened once for many operations on its entries: a restore
// creates, renames and removes thousands of files in a few folders, and
// walking each file's whole path for each of them costs more than the work.
// Entries are named by their name alone (one element; a separator, "." or
// ".." is refused with 123). Errors name the entry's whole path, as the
// path-based operations do. The real facade holds a handle to the folder,
// reached without following a link as every write is, and never follows a
// link in it either.
class Folder {
 public:
  virtual ~Folder() = default;
  virtual Result<FileInfo> Lstat(const std::string& name) = 0;
  virtual Result<std::unique_ptr<WriteFile>> Create(const std::string& name, CreateMode mode,
                                                    uint32_t perm = 0644) = 0;
  // Both names in this folder; replaces an existing file at `to`.
  virtual Status Rename(const std::string& from, const std::string& to) = 0;
  // A file or an empty folder.
  virtual Status Remove(const std::string& name) = 0;
  virtual Status SetTimes(const std::string& name, int64_t atimeNs, int64_t mtimeNs) = 0;
};

// Which entries ReadDir lists.
enum class ListNames { kUsable, kAll };

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual Result<FileInfo> Stat(const std::string& path) = 0;   // follows links
  virtual Result<FileInfo> Lstat(const std::string& path) = 0;  // does not
  // Entries of a folder in byte order of their names. Host names that no
  // Windows path can carry (reserved or control characters, text that is not
  // UTF-8) are passed over with a warning on stderr, unless names is kAll:
  // then they are listed too, for a caller that reports them itself
  // (winpath::NameFault); no path below the folder can name them.
  virtual Result<std::vector<FileInfo>> ReadDir(const std::string& path, ListNames names = ListNames::kUsable) = 0;

  virtual Result<std::unique_ptr<ReadFile>> OpenRead(const std::string& path) = 0;
  virtual Result<std::unique_ptr<WriteFile>> Create(const std::string& path, CreateMode mode,
                                                    uint32_t perm = 0644) = 0;

  virtual Status Mkdir(const std::string& path, uint32_t perm = 0755) = 0;
  virtual Status MkdirAll(const std::string& path, uint32_t perm = 0755) = 0;
  // Replaces an existing file at `to`.
  virtual Status Rename(const std::string& from, const std::string& to) = 0;
  // A file or an empty folder.
  virtual Status Remove(const std::string& path) = 0;
  // A tree; a missing path is no error.
  virtual Status RemoveAll(const std::string& path) = 0;
  virtual Status SetTimes(const std::string& path, int64_t atimeNs, int64_t mtimeNs) = 0;
  virtual Status Chmod(const std::string& path, uint32_t perm) = 0;
  // Flushes a folder's entries (after a rename into it).
  virtual Status SyncDir(const std::string& path) = 0;
  // Flushes everything written to the volume that holds path (file
  // contents and folder entries alike): one flush for a whole batch of
  // files. A network share can't be flushed as a whole: 50 "The request is
  // not supported.", and the caller flushes file by file.
  virtual Status SyncFS(const std::string& path) = 0;
  // Bytes written to the volume that holds path, by any program, that are
  // not on its disk yet: what a SyncFS would wait for. -1 when the host
  // can't tell. (Linux tells only for the whole machine, which can only
  // overstate it.)
  virtual int64_t UnflushedBytes(const std::string& path) {
    (void)path;
    return -1;
  }
  // A directory symbolic link at `link` pointing to `target`.
  virtual Status Symlink(const std::string& target, const std::string& link) = 0;
  // Opens an existing folder for work on its entries. This default goes
  // through the facade's own path operations, so a wrapper (FaultFS) sees
  // each of them as it would without the folder.
  virtual Result<std::unique_ptr<Folder>> OpenFolder(const std::string& path);
};

// The process-wide facade (the real one unless a test swapped it).
FileSystem& fs();
// Installs a replacement (nullptr restores the real one). Not thread safe:
// tests swap it before starting work.
void SetFileSystemForTest(FileSystem* replacement);
// The real host-backed facade, for wrappers to delegate to.
FileSystem& RealFileSystem();

// Helpers over fs().
Result<std::string> ReadWholeFile(const std::string& path);
Status WriteWholeFile(const std::string& path, std::string_view data, uint32_t perm = 0644);
// Writes through a temporary sibling (same folder, unique name ending
// ".tmp"), flushes, then renames over path. On failure the temporary file is
// removed and the old file is untouched.
Status WriteFileAtomic(const std::string& path, std::string_view data, uint32_t perm = 0644);
bool Exists(const std::string& path);
bool IsDir(const std::string& path);

}  // namespace vw::platform

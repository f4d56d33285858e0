// FaultFS: a FileSystem that delegates to another and injects Windows
// failures, for tests (never permissions: CI runs as root).
//
//   FaultFS ffs;                                   // over RealFileSystem()
//   SetFileSystemForTest(&ffs);
//   ffs.Fail("open", "\\data.bin", kErrSharingViolation);        // every time
//   ffs.Fail("rename", "config.json", kErrAccessDenied, true);     // once
//   ffs.FailWritesAfter("dest", 1 << 20);          // disk full after 1 MiB
//   ...
//   SetFileSystemForTest(nullptr);
//
// A fault matches by operation and by a substring of the Windows path as the
// caller gave it (a rename matches on either path; "" matches every path).
// Operations are the error op names: "open" (OpenRead and Create),
// "create" (Create only), "stat", "lstat", "readdir", "mkdir" (Mkdir and
// MkdirAll), "rename", "remove" (Remove and RemoveAll), "chtimes", "chmod",
// "symlink", "sync" (a file's Sync and SyncDir), "syncfs" (SyncFS), and on
// open files "read",
// "write" (Write, WriteAt, Truncate) and "close"; "*" matches every
// operation. The error is Error::Path(op, path, WinErr(code)), exactly as the
// real facade reports it. Faults are checked in the order they were added;
// a "once" fault is used up by its first match.
//
// Power cuts, after LevelDB's fault-injection environment:
//
//   ffs.TrackPowerCut();            // from now on, remember what is durable
//   ffs.CutPowerAfter(n);           // the n-th operation from now finds the
//                                   // power gone (21 "The device is not ready.")
//   ... run a backup, a prune or a restore; it fails once the power is out
//   ffs.ApplyPowerCut(seed);        // the disk as it is after the cut
//
// While tracking, a file's content is durable up to its last Sync (or a
// SyncFS of any path); the rest is dropped by the cut. Creations, renames
// and removals of files are durable once their folder is flushed (SyncDir,
// the destination's folder for a rename) or after a SyncFS; of those not
// yet durable, the cut keeps a random leading run (a journal commits in
// order) and undoes the rest, putting back files a rename replaced or a
// removal took. Folder creation and RemoveAll are durable at once. While
// tracking, no flush reaches the real disk: the model alone decides, which
// keeps hundreds of cuts fast. Operations are serialised while tracking.
//
// Thread safe: faults can be added while other threads use the facade.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs.h"

namespace vw::platform {

class FaultFS : public FileSystem {
 public:
  explicit FaultFS(FileSystem& base = RealFileSystem()) : base_(base) {}

  // Fails op on paths containing pathPart with the Windows error code.
  void Fail(std::string op, std::string pathPart, int code, bool once = false);
  // A full disk: files whose path contains pathPart accept `bytes` more
  // bytes in total (shared by all of them); the write that crosses the limit
  // writes what fits and fails with code, and so does every later write.
  void FailWritesAfter(std::string pathPart, int64_t bytes, int code = kErrDiskFull);
  // A hook called before every operation with its op name and path; an
  // error it returns fails the operation as is. For faults that need logic
  // (e.g. cancel a context at the 100th read).
  using Hook = std::function<std::optional<Error>(const std::string& op, const std::string& path)>;
  void SetHook(Hook hook);
  // Other programs' unflushed writes on the volume, as UnflushedBytes
  // reports them (Clear leaves it as it is).
  void SetUnflushedBytes(int64_t n) { unflushed_.store(n); }
  // Removes all faults, the budget and the hook.
  void Clear();
  // How many times a fault has been raised so far.
  int Injected() const;

  // Power cuts (see above). TrackPowerCut starts a fresh record with the
  // power on; CutPowerAfter(n) arms the cut for the n-th operation from
  // now (n >= 1; 0 disarms it); PowerIsOut tells whether it came;
  // ApplyPowerCut turns the disk into what survives, ends the outage and
  // stops tracking. Ops counts the operations seen while tracking.
  void TrackPowerCut();
  void CutPowerAfter(int64_t n);
  bool PowerIsOut() const;
  int64_t Ops() const;
  void ApplyPowerCut(uint64_t seed);

  Result<FileInfo> Stat(const std::string& path) override;
  Result<FileInfo> Lstat(const std::string& path) override;
  Result<std::vector<FileInfo>> ReadDir(const std::string& path, ListNames names = ListNames::kUsable) override;
  Result<std::unique_ptr<ReadFile>> OpenRead(const std::string& path) override;
  Result<std::unique_ptr<WriteFile>> Create(const std::string& path, CreateMode mode, uint32_t perm = 0644) override;
  Status Mkdir(const std::string& path, uint32_t perm = 0755) override;
  Status MkdirAll(const std::string& path, uint32_t perm = 0755) override;
  Status Rename(const std::string& from, const std::string& to) override;
  Status Remove(const std::string& path) override;
  Status RemoveAll(const std::string& path) override;
  Status SetTimes(const std::string& path, int64_t atimeNs, int64_t mtimeNs) override;
  Status Chmod(const std::string& path, uint32_t perm) override;
  Status SyncDir(const std::string& path) override;
  Status SyncFS(const std::string& path) override;
  // What SetUnflushedBytes set: 0 unless a test says otherwise, so that
  // other programs' writes on the real machine never change a test's
  // flushes.
  int64_t UnflushedBytes(const std::string& path) override;
  Status Symlink(const std::string& target, const std::string& link) override;

  // Used by the wrapped files: the injected failure of op on path, if any.
  // `alias` is an extra op name that also matches (e.g. "create").
  std::optional<Error> check(const std::string& op, const std::string& path, const std::string& alias = "",
                             const std::string& path2 = "");
  // Takes n bytes from the write budget of path; returns how many may be
  // written and the error to raise after them (if the budget ran out).
  std::pair<size_t, std::optional<Error>> takeBudget(const std::string& path, size_t n);

  // The power-cut record of one file: its content as of its last flush.
  struct PowerFile {
    std::string path;     // host path it has now ("" once removed)
    std::string durable;  // content that survives a cut
    bool dirty = false;   // written since
  };
  // For the wrapped files while tracking: holds the serialising lock and
  // fails when the power is out. Returns the lock (empty when not tracking).
  std::unique_lock<std::mutex> powerGate(const std::string& op, const std::string& path,
                                         std::optional<Error>& out);
  // Bookkeeping of the wrapped files, under powerGate's lock.
  void powerWritten(PowerFile& f);
  void powerSynced(PowerFile& f);

 private:
  struct Fault {
    std::string op;
    std::string pathPart;
    int code = 0;
    bool once = false;
    bool used = false;
  };
  struct Budget {
    std::string pathPart;
    int64_t left = 0;
    int code = kErrDiskFull;
  };

  struct PowerOp {
    enum Kind { kCreate, kRename, kRemove } kind;
    std::string from;  // host paths; from is the created or removed path
    std::string to;
    std::shared_ptr<PowerFile> gone;  // the file a rename replaced or a removal took
  };
  std::shared_ptr<PowerFile> powerTrack(const std::string& host);
  void powerDurable(const std::string& hostDir);

  FileSystem& base_;
  // Serialises operations while tracking power; guards the fields below.
  mutable std::mutex powerMu_;
  bool tracking_ = false;
  bool out_ = false;
  int64_t ops_ = 0;
  int64_t cutAt_ = 0;  // 0: not armed
  std::map<std::string, std::shared_ptr<PowerFile>> powerFiles_;  // by host path
  std::vector<PowerOp> pending_;  // name changes not yet durable, in order

  mutable std::mutex mu_;  // guards faults_, budgets_, hook_, injected_
  std::vector<Fault> faults_;
  std::vector<Budget> budgets_;
  Hook hook_;
  int injected_ = 0;
  std::atomic<int64_t> unflushed_{0};
};

}  // namespace vw::platform

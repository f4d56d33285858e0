// Making many written files durable at once.
//
// Writing a file, flushing it and renaming it into place one file at a time
// costs one wait on the disk per file. A VolumeFlush makes a whole batch of
// closed files durable with one flush of the volume that holds them, and
// after the batch is renamed into place, their folders with one more. Where
// the volume can't be flushed as a whole (a network share), each file and
// folder is flushed on its own, several at once; the first refusal switches
// the VolumeFlush over for good.
//
// Callers flushing at the same moment share one flush of the volume: a
// flush that starts after a caller asked serves it (group commit), so the
// number of volume flushes does not grow with the number of threads.
//
// A flush of the volume also waits for whatever other programs wrote to it
// and have not flushed, which on a busy shared volume can be far more than
// the caller's batch. With a bound set (BoundOthers), a flush that would
// carry more than that of other writes goes file by file instead, that
// time only: each file's own flush waits for its own data.
//
// Thread safe.
#pragma once

#include <atomic>
#include <functional>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"

namespace vw::platform {

class VolumeFlush {
 public:
  // root: any path on the volume (the repository or restore target).
  explicit VolumeFlush(std::string root);

  // Makes the content of the closed files at paths durable. ownBytes: how
  // much of the volume's unflushed data they are (for the bound).
  Status Files(const std::vector<std::string>& paths, int64_t ownBytes = 0);
  // Makes the names in these folders durable (after renames into them).
  Status Folders(const std::vector<std::string>& dirs);
  // Both at once: where the volume is flushed as a whole, one flush
  // serves the files and the folders.
  Status FilesAndFolders(const std::vector<std::string>& paths, const std::vector<std::string>& dirs);
  // From now on, flushes the files or folders one by one when the volume
  // holds more than `bytes` of other unflushed writes (as the file system
  // reports them). Before any flush starts.
  void BoundOthers(int64_t bytes) { othersBound_ = bytes; }
  // Whether files and folders are flushed one by one.
  bool PerFile() const { return perFile_.load(); }
  // Tests and benchmarks: flush file by file even where the volume could
  // be flushed as a whole.
  void ForcePerFile() { perFile_.store(true); }

 private:
  // One shared flush of the volume that started after the call; false in
  // `refused` when the volume can't be flushed as a whole.
  Status volume(bool& refused);
  // Flushes the volume unless it flushes file by file (false); st is the
  // outcome of the volume's flush.
  bool byVolume(Status& st);
  // Whether the volume holds more than the bound of others' unflushed
  // writes besides ownBytes.
  bool othersPending(int64_t ownBytes) const;

  const std::string root_;
  std::atomic<bool> perFile_{false};
  int64_t othersBound_ = -1;  // -1: no bound

  std::mutex mu_;  // guards the group-commit state below
  std::condition_variable cv_;
  uint64_t asked_ = 0;    // requests so far
  uint64_t covered_ = 0;  // requests served by the last finished flush
  bool running_ = false;
  Status last_;           // outcome of the last finished flush
};

// The flushes of work that writes to several volumes (a restore to the
// original places may write to several drives): one VolumeFlush per volume.
// Thread safe.
class VolumeFlushes {
 public:
  // The flush of the volume that holds path.
  VolumeFlush& For(const std::string& path);

 private:
  std::mutex mu_;  // guards byVolume_
  std::map<std::string, std::unique_ptr<VolumeFlush>> byVolume_;
};

// Runs fn(i) for i in [0, n) on up to `threads` threads; returns the first
// failure (all are run).
Status ForEachParallel(size_t n, size_t threads, const std::function<Status(size_t)>& fn);

}  // namespace vw::platform

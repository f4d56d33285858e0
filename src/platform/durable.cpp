/*
 * Makes written files and folders durable, preferring one flush of the whole volume to many single
 * ones. VolumeFlush lets concurrent callers share a volume flush and falls back to parallel
 * per-item flushes when the volume refuses or too much foreign data is waiting. VolumeFlushes
 * hands out one such object per volume, which is what makes the sharing work.
 */
#include "platform/durable.h"

#include <thread>

#include "base/text.h"
#include "base/winpath.h"
#include "platform/fs.h"

namespace vw::platform {

namespace {

// Flushes of single files that wait on the disk together.
constexpr size_t kFlushThreads = 16;

Status syncFile(const std::string& path) {
  VW_ASSIGN(auto f, fs().Create(path, CreateMode::kReadWrite, 0666));
  Status st = f->Sync();
  // The file is closed even after a failed sync, and the sync error takes precedence.
  Status closed = f->Close();
  if (!st) return st;
  return closed;
}

}  // namespace

// The calling thread works too, so 3 items with 16 threads allowed start only 2 more. A failure
// does not stop the remaining items; the error returned is the first one recorded, not that of the
// lowest index.
Status ForEachParallel(size_t n, size_t threads, const std::function<Status(size_t)>& fn) {
  if (n == 0) return Ok();
  threads = std::max<size_t>(1, std::min(threads, n));
  std::atomic<size_t> next{0};
  std::mutex mu;  // guards first
  Status first;
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < n;) {
      Status st = fn(i);
      if (!st) {
        std::lock_guard<std::mutex> lk(mu);
        if (first) first = st;
      }
    }
  };
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  return first;
}

VolumeFlush::VolumeFlush(std::string root) : root_(std::move(root)) {}

Status VolumeFlush::volume(bool& refused) {
  refused = false;
  std::unique_lock<std::mutex> lk(mu_);
  const uint64_t ticket = ++asked_;
  for (;;) {
    if (covered_ >= ticket) return last_;
    if (!running_) {
      running_ = true;
      // Read before unlocking, because a request made during the flush may concern data it misses.
      // If ticket 1 is flushing when 2 and 3 arrive, it covers only 1; the next flush covers up to
      // 3 and serves both.
      const uint64_t covers = asked_;
      lk.unlock();
      Status st = fs().SyncFS(root_);
      lk.lock();
      running_ = false;
      covered_ = covers;
      last_ = st;
      cv_.notify_all();
      refused = !st && st.error().code() == kErrNotSupported;
      return st;
    }
    cv_.wait(lk);
  }
}

bool VolumeFlush::byVolume(Status& st) {
  if (perFile_.load()) return false;
  bool refused = false;
  st = volume(refused);
  if (!refused) return true;
  // One refusal is remembered, so later calls go straight to single flushes.
  perFile_.store(true);
  return false;
}

bool VolumeFlush::othersPending(int64_t ownBytes) const {
  if (othersBound_ < 0) return false;
  const int64_t unflushed = fs().UnflushedBytes(root_);
  // With a bound of 100 and 150 bytes unflushed, 60 of them the caller's, 90 remain and the volume
  // flush is still used. A negative bound or an unknown amount counts as nothing pending.
  return unflushed >= 0 && unflushed - ownBytes > othersBound_;
}

Status VolumeFlush::Files(const std::vector<std::string>& paths, int64_t ownBytes) {
  Status st;
  if (paths.empty() || (!othersPending(ownBytes) && byVolume(st))) return st;
  return ForEachParallel(paths.size(), kFlushThreads, [&](size_t i) { return syncFile(paths[i]); });
}

Status VolumeFlush::Folders(const std::vector<std::string>& dirs) {
  Status st;
  if (dirs.empty() || (!othersPending(0) && byVolume(st))) return st;
  return ForEachParallel(dirs.size(), kFlushThreads, [&](size_t i) { return fs().SyncDir(dirs[i]); });
}

Status VolumeFlush::FilesAndFolders(const std::vector<std::string>& paths, const std::vector<std::string>& dirs) {
  Status st;
  if ((paths.empty() && dirs.empty()) || (!othersPending(0) && byVolume(st))) return st;
  // Files go before folders, so a folder entry is not flushed ahead of its file's contents; a
  // failure here skips the folders.
  VW_TRY(Files(paths));
  return Folders(dirs);
}

VolumeFlush& VolumeFlushes::For(const std::string& path) {
  // Lower-casing makes D: and d: share one entry. The root flushed is the parent of the first path
  // seen for that volume.
  const std::string key = ToLowerAscii(winpath::VolumeName(path));
  std::lock_guard<std::mutex> lk(mu_);
  auto& f = byVolume_[key];
  if (!f) f = std::make_unique<VolumeFlush>(winpath::Parent(path));
  return *f;
}

}  // namespace vw::platform

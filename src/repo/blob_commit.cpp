#include "repo/blob_commit.h"

#include <algorithm>
#include <atomic>

#include "base/random.h"
#include "base/winpath.h"
#include "platform/fs.h"
#include "repo/repo.h"

namespace vw::repo {

namespace fsys = vw::platform;

namespace {

constexpr size_t kRenameThreads = 8;

// Other programs' unflushed writes on the repository's volume beyond which
// a batch is flushed blob by blob instead of with the volume: about a tenth
// of a second of the disk's writing. (A backup after a small change, 1,029
// new blobs, took 1.9 to 2.0 s with a volume flush and 0.9 to 1.0 s blob by
// blob while another program's 700 MB of new files were unflushed; with
// nothing else pending the two take the same time, and a first backup of
// 20,000 small files is faster with the volume flush.)
constexpr int64_t kOthersBound = int64_t{64} << 20;

}  // namespace


BlobCommitter::BlobCommitter(const Repo& r) : BlobCommitter(r, Bounds{}) {}

BlobCommitter::BlobCommitter(const Repo& r, Bounds bounds)
    : r_(r), bounds_(bounds), flush_(r.Dir()), thread_([this] { run(); }) {
  flush_.BoundOthers(kOthersBound);
}

BlobCommitter::~BlobCommitter() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
  // Staged, never committed: nothing names these.
  for (const Item& it : batch_) (void)fsys::fs().Remove(it.tmp);
}

Result<StageResult> BlobCommitter::Stage(const BlobId& id, std::string_view chunk, bool compress) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (err_) return Fail(*err_);
    if (!staged_.insert(id).second) return StageResult{0, false, true};
  }
  auto unstage = [&] {
    std::lock_guard<std::mutex> lk(mu_);
    staged_.erase(id);
  };
  const std::string hex = id.Hex();
  auto enc = r_.encode(chunk, compress, hex);
  if (!enc) {
    unstage();
    return Fail(enc.error());
  }
  std::string final = r_.blobPath(hex);
  bool made;
  {
    std::lock_guard<std::mutex> lk(mu_);
    made = dirMade_[id.bytes[0]];
  }
  auto& fs = fsys::fs();
  if (!made) {
    const bool existed = fsys::IsDir(winpath::Parent(final));
    if (Status st = fs.MkdirAll(winpath::Parent(final), 0755); !st) {
      unstage();
      return Fail(st.error());
    }
    std::lock_guard<std::mutex> lk(mu_);
    dirMade_[id.bytes[0]] = true;
    if (!existed) newDirs_ = true;
  }
  std::string tmp;
  std::unique_ptr<fsys::WriteFile> f;
  for (int attempt = 0;; ++attempt) {
    auto rnd = RandHex(3);
    if (!rnd) {
      unstage();
      return Fail(rnd.error());
    }
    tmp = final + ".tmp" + *rnd;
    auto created = fs.Create(tmp, fsys::CreateMode::kExclusive, 0666);
    if (created) {
      f = std::move(*created);
      break;
    }
    if (!fsys::IsExist(created.error()) || attempt == 3) {
      unstage();
      return Fail(created.error());
    }
  }
  Status st = f->Write(enc->Bytes);
  Status closed = f->Close();
  if (!st || !closed) {
    (void)fs.Remove(tmp);
    unstage();
    return Fail(!st ? st.error() : closed.error());
  }
  const auto size = static_cast<int64_t>(enc->Bytes.size());
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (batch_.empty()) first_ = std::chrono::steady_clock::now();
    batch_.push_back(Item{std::move(tmp), std::move(final)});
    batchBytes_ += size;
    // The committer waits for a first blob, then for a bound.
    if (batch_.size() == 1 || batchBytes_ >= bounds_.Bytes || batch_.size() >= bounds_.Blobs)
      cv_.notify_all();
  }
  return StageResult{size, enc->Compressed, false};
}

void BlobCommitter::CommitNow() {
  std::lock_guard<std::mutex> lk(mu_);
  now_ = true;
  cv_.notify_all();
}

Status BlobCommitter::Finish() {
  std::unique_lock<std::mutex> lk(mu_);
  now_ = true;
  cv_.notify_all();
  cv_.wait(lk, [&] { return (batch_.empty() && !committing_) || err_; });
  // A failure stops the committer: what is left stays uncommitted.
  now_ = false;
  if (err_) return Fail(*err_);
  return Ok();
}

void BlobCommitter::run() {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    auto due = [&] {
      if (stop_ || err_) return true;
      if (batch_.empty()) return false;
      return now_ || batchBytes_ >= bounds_.Bytes || batch_.size() >= bounds_.Blobs ||
             std::chrono::steady_clock::now() - first_ >= bounds_.Age;
    };
    if (batch_.empty()) {
      cv_.wait(lk, due);
    } else {
      cv_.wait_until(lk, first_ + bounds_.Age, due);
    }
    if (stop_ || err_) return;
    if (!due()) continue;
    std::vector<Item> batch;
    batch.swap(batch_);
    const int64_t bytes = batchBytes_;
    batchBytes_ = 0;
    committing_ = true;
    lk.unlock();
    Status st = commit(batch, bytes);
    lk.lock();
    committing_ = false;
    if (!st && !err_) err_ = st.error();
    cv_.notify_all();
  }
}

Status BlobCommitter::commit(std::vector<Item>& batch, int64_t bytes) {
  auto& fs = fsys::fs();
  std::vector<std::string> tmps;
  tmps.reserve(batch.size());
  for (const Item& it : batch) tmps.push_back(it.tmp);
  if (Status st = flush_.Files(tmps, bytes); !st) {
    for (const std::string& tmp : tmps) (void)fs.Remove(tmp);
    return st;
  }
  // Each rename walks the repository's path; run one at a time they were a
  // tenth of a second of the last batch of a small run. After a failure the
  // rest are dropped: their content is durable, but the run has failed.
  std::atomic<bool> failed{false};
  Status renamed = fsys::ForEachParallel(batch.size(), kRenameThreads, [&](size_t i) -> Status {
    const Item& it = batch[i];
    if (failed.load()) {
      (void)fs.Remove(it.tmp);
      return Ok();
    }
    Status rn = fs.Rename(it.tmp, it.final);
    if (rn) return rn;
    // Content-addressed: a blob already under the name is the same blob.
    if (fs.Stat(it.final)) {
      (void)fs.Remove(it.tmp);
      return Ok();
    }
    if (rn = fs.Rename(it.tmp, it.final); !rn) {
      failed.store(true);
      (void)fs.Remove(it.tmp);
    }
    return rn;
  });
  if (!renamed) return renamed;
  std::vector<std::string> dirs;
  dirs.reserve(batch.size());
  for (const Item& it : batch) dirs.push_back(winpath::Parent(it.final));
  std::sort(dirs.begin(), dirs.end());
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  bool newDirs;
  {
    std::lock_guard<std::mutex> lk(mu_);
    newDirs = newDirs_;
    newDirs_ = false;
  }
  if (newDirs) dirs.push_back(r_.dataDir());
  return flush_.Folders(dirs);
}

}  // namespace vw::repo

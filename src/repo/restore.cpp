// Restore: selection, destinations, conflict modes, writing files from their
// blobs, and the worker threads that do it in parallel.
#include "repo/restore.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/random.h"
#include "base/text.h"
#include "base/winpath.h"
#include "platform/durable.h"
#include "platform/fs.h"
#include "repo/browse.h"
#include "repo/errors.h"
#include "repo/friendly.h"
#include "repo/progress_throttle.h"
#include "repo/repo.h"
#include "repo/restore_select.h"
#include "repo/restore_leftovers.h"

namespace vw::repo {

namespace fsys = vw::platform;

namespace {


constexpr auto kReportEvery = std::chrono::milliseconds(300);
// How often the calling thread looks for log lines and due reports.
constexpr auto kPollEvery = std::chrono::milliseconds(50);
// Blobs of one file read ahead of the one being written.
constexpr size_t kReadAhead = 4;
// A worker's run of neighbouring entries: at most this many files and about
// this many bytes. Runs keep the workers in different folders mostly.
constexpr size_t kBatchFiles = 32;
constexpr int64_t kBatchBytes = 4 << 20;
// Written files are made durable and put in place by a committer, in
// batches that close at these bounds: each batch costs a flush of the
// volume, which waits on the disk for everything written since the last
// one, so few large batches are what keeps a restore of many small files at
// the speed of the disk. The age bound lets files appear while blobs come
// in slowly. At most four batches (one filling, one flushing, one waiting
// for the renamer, one being renamed) exist at once, which bounds what an
// interrupted restore leaves.
constexpr size_t kPlaceFiles = 8192;
constexpr int64_t kPlaceBytes = int64_t{256} << 20;
constexpr auto kPlaceAge = std::chrono::milliseconds(1000);
// Folders whose files of a batch are renamed into place at once.
constexpr size_t kPlaceThreads = 8;
// Large files (a run of their own) written at once. Their blobs are read
// ahead in parallel, so a few writers keep the readers busy; more would
// only share the disk and finish together at the end, leaving the file
// count and the current file standing still while the bytes move.
constexpr int kLargeAtOnce = 2;
// A large file's data is sent on to the disk while it is written, each time
// this much more was written, so that the disk is busy while the workers
// are and the batch's flush finds little left to write. Small files are
// left to that flush, which writes them together.
constexpr int64_t kStartFlushEvery = int64_t{8} << 20;
// Files are created with the permissions any new file gets (the umask
// applies), as a copy made by the user would.
constexpr uint32_t kFilePerm = 0666;

// --- worker counts ---

unsigned hardwareThreads() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 4 : n;
}
// File workers: restoring many small files waits mostly on the disk (create,
// flush, rename), and flushes that wait together share the file system's
// journal commits, so twice as many workers as cores still help.
size_t fileWorkers() { return std::clamp<size_t>(2 * hardwareThreads(), 8, 32); }
// Threads that read and unpack blobs ahead for files of several blobs.
size_t readThreads() { return std::clamp<size_t>(hardwareThreads() / 2, 2, 8); }

// --- reading blobs ahead ---

// A small pool of threads that read blobs for file writers ahead of their
// writing. At most `slots` blobs are in flight or waiting to be taken, which
// bounds the memory of a restore whatever the files look like.
class BlobPool {
 public:
  class Pending {
   public:
    explicit Pending(BlobPool& pool) : pool_(pool) {}
    ~Pending() { pool_.inFlight_.fetch_sub(1); }
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;

    // Waits for the blob.
    Result<std::string> Take() {
      std::unique_lock<std::mutex> lk(mu_);
      cv_.wait(lk, [&] { return done_; });
      return std::move(data_);
    }
    void Set(Result<std::string> d) {
      {
        std::lock_guard<std::mutex> lk(mu_);
        data_ = std::move(d);
        done_ = true;
      }
      cv_.notify_all();
    }

   private:
    BlobPool& pool_;
    std::mutex mu_;  // guards data_ and done_
    std::condition_variable cv_;
    bool done_ = false;
    Result<std::string> data_;
  };

  BlobPool(const Repo& r, const Context& ctx, size_t threads, int slots)
      : r_(r), ctx_(ctx), slots_(slots) {
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
  }
  ~BlobPool() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
    queue_.clear();
  }
  BlobPool(const BlobPool&) = delete;
  BlobPool& operator=(const BlobPool&) = delete;

  // Starts reading id; nullptr when every slot is taken (the caller then
  // reads it itself).
  std::shared_ptr<Pending> TryRead(const BlobId& id) {
    int cur = inFlight_.load();
    do {
      if (cur >= slots_) return nullptr;
    } while (!inFlight_.compare_exchange_weak(cur, cur + 1));
    auto pd = std::make_shared<Pending>(*this);
    {
      std::lock_guard<std::mutex> lk(mu_);
      queue_.emplace_back(id, pd);
    }
    cv_.notify_one();
    return pd;
  }

 private:
  void run() {
    for (;;) {
      std::pair<BlobId, std::shared_ptr<Pending>> job;
      {
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
        if (stop_) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      if (ctx_.Done())
        job.second->Set(Fail(ErrStopped));
      else
        job.second->Set(r_.GetBlob(job.first));
    }
  }

  const Repo& r_;
  const Context& ctx_;
  const int slots_;
  std::atomic<int> inFlight_{0};
  std::mutex mu_;  // guards queue_ and stop_
  std::condition_variable cv_;
  std::deque<std::pair<BlobId, std::shared_ptr<Pending>>> queue_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// The blobs of one file in order, read ahead through the pool when it has
// room, else one by one on the caller's thread.
class BlobReader {
 public:
  BlobReader(const Repo& r, const std::vector<BlobId>& ids, BlobPool* pool)
      : r_(r), ids_(ids), pool_(ids.size() > 1 ? pool : nullptr) {}

  Result<std::string> Next() {
    if (pool_) {
      while (submitted_ < ids_.size() && pending_.size() < kReadAhead) {
        auto pd = pool_->TryRead(ids_[submitted_]);
        if (!pd) break;
        pending_.push_back(std::move(pd));
        ++submitted_;
      }
    }
    if (!pending_.empty()) {
      auto pd = std::move(pending_.front());
      pending_.pop_front();
      ++next_;
      return pd->Take();
    }
    const BlobId& id = ids_[next_++];
    submitted_ = next_;
    return r_.GetBlob(id);
  }

 private:
  const Repo& r_;
  const std::vector<BlobId>& ids_;
  BlobPool* pool_;
  // Blobs next_ .. submitted_-1 are pending, in order.
  std::deque<std::shared_ptr<BlobPool::Pending>> pending_;
  size_t next_ = 0;
  size_t submitted_ = 0;
};

// --- writing one file ---

// A temporary file beside its destination, created in the destination's
// open folder.
struct TempFile {
  std::string path;
  std::string name;  // in the folder
  std::unique_ptr<fsys::WriteFile> file;
};

// Creates an exclusive temporary file beside dest, in dir (dest's folder).
Result<TempFile> createTemp(fsys::Folder& dir, const std::string& dest) {
  std::optional<Error> last;
  const std::string base = winpath::Base(dest);
  for (int attempt = 0; attempt < 4; ++attempt) {
    VW_ASSIGN(std::string rnd, RandHex(6));
    const std::string tail = "." + rnd + std::string(kRestoreSuffix);
    std::string tmp = dest + tail;
    // Registered before it exists, so that no sweep of leftovers takes it.
    registerRestoreTemp(tmp);
    auto f = dir.Create(base + tail, fsys::CreateMode::kExclusive, kFilePerm);
    if (f) return TempFile{std::move(tmp), base + tail, std::move(*f)};
    unregisterRestoreTemp(tmp);
    if (!fsys::IsExist(f.error())) return Fail(f.error());
    last = f.error();
  }
  return Fail(*last);
}

// Renames the finished temporary file tmp to dest, both in dir. When the
// plain rename fails (the destination cannot be replaced in one step), the
// file at dest is moved aside, the restored copy moved in, and the old file
// put back if that fails too; so the user's file and the restored copy are
// never both gone. A folder at dest is never moved. On failure tmp is
// removed.
Status placeFile(fsys::Folder& dir, const std::string& tmp, const std::string& dest) {
  Status st = dir.Rename(tmp, dest);
  if (st) return Ok();
  auto info = dir.Lstat(dest);
  if (!info || info->isDir) {
    (void)dir.Remove(tmp);
    return st;
  }
  auto rnd = RandHex(6);
  if (!rnd) {
    (void)dir.Remove(tmp);
    return st;
  }
  const std::string aside = dest + "." + *rnd + ".qmbold";
  if (!dir.Rename(dest, aside)) {
    (void)dir.Remove(tmp);
    return st;
  }
  Status again = dir.Rename(tmp, dest);
  if (again) {
    (void)dir.Remove(aside);
    return Ok();
  }
  (void)dir.Rename(aside, dest);
  (void)dir.Remove(tmp);
  return again;
}

// A file whose content is written under its temporary name, waiting to be
// flushed and put in place. Destroying it unfinished removes the temporary
// file.
class Staged {
 public:
  Staged(TempFile tmp, const std::string& dest, int64_t written, int64_t mtime)
      : tmp_(std::move(tmp.path)),
        tmpName_(std::move(tmp.name)),
        destName_(winpath::Base(dest)),
        f_(std::move(tmp.file)),
        written_(written),
        mtime_(mtime) {}
  Staged(Staged&&) = default;
  Staged& operator=(Staged&&) = default;
  ~Staged() { abandon(); }

  const std::string& Temp() const { return tmp_; }
  int64_t Bytes() const { return written_; }

  // Closes the file and gives it the entry's times; it is then ready for
  // the batch's flush. dir: the file's folder.
  Status Close(fsys::Folder& dir) {
    Status closed = f_->Close();
    f_.reset();
    if (!closed) {
      abandon();
      return closed;
    }
    (void)dir.SetTimes(tmpName_, mtime_, mtime_);
    return Ok();
  }

  // Renames the flushed file into place: after a crash the name holds the
  // old file or the whole new one.
  Result<int64_t> Place(fsys::Folder& dir) {
    Status placed = placeFile(dir, tmpName_, destName_);
    forget();
    if (!placed) return Fail(placed.error());
    return written_;
  }

  void Abandon() { abandon(); }

 private:
  void abandon() {
    if (f_) (void)f_->Close();
    f_.reset();
    if (!tmp_.empty()) (void)fsys::fs().Remove(tmp_);
    forget();
  }
  // The temporary name is no longer ours to write.
  void forget() {
    if (!tmp_.empty()) unregisterRestoreTemp(tmp_);
    tmp_.clear();
  }

  std::string tmp_;  // empty once placed or abandoned
  std::string tmpName_;
  std::string destName_;
  std::unique_ptr<fsys::WriteFile> f_;
  int64_t written_;
  int64_t mtime_;
};

// Writes the content of e to a new temporary file beside dest, in dir
// (dest's folder).
Result<Staged> stageFile(const Repo& r, const Context& ctx, fsys::Folder& dir, const std::string& dest,
                         const std::function<void(int64_t)>& onBytes, const Entry& e, BlobPool* pool) {
  VW_ASSIGN(TempFile created, createTemp(dir, dest));
  fsys::WriteFile& f = *created.file;
  Staged staged(std::move(created), dest, e.S, e.M);

  BlobReader blobs(r, e.C, pool);
  int64_t written = 0, started = 0;
  for (size_t i = 0; i < e.C.size(); ++i) {
    if (ctx.Done()) return Fail(ErrStopped);
    auto data = blobs.Next();
    if (!data) return Fail(data.error());
    const auto n = static_cast<int64_t>(data->size());
    // More bytes than recorded is damage: no point writing them out first.
    if (written + n > e.S) return Fail(ErrDamaged);
    VW_TRY(f.Write(*data));
    written += n;
    if (onBytes) onBytes(n);
    if (written - started >= kStartFlushEvery) {
      (void)f.StartFlush();
      started = written;
    }
  }
  if (written != e.S) return Fail(ErrDamaged);
  if (started > 0 && started < written) (void)f.StartFlush();
  return staged;
}

// The folders a run writes in, each opened once (without following a link
// on the way) and kept while it is in use or among the most recently used:
// a file's create, times and rename then walk no path. The bound keeps the
// handles few whatever the tree looks like.
class FolderCache {
 public:
  Result<std::shared_ptr<fsys::Folder>> Get(const std::string& dir) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (auto it = byPath_.find(dir); it != byPath_.end()) {
        order_.splice(order_.begin(), order_, it->second);
        return it->second->second;
      }
    }
    VW_ASSIGN(auto opened, fsys::fs().OpenFolder(dir));
    std::shared_ptr<fsys::Folder> folder(std::move(opened));
    std::lock_guard<std::mutex> lk(mu_);
    // Another thread may have opened it meanwhile: one handle is kept.
    if (auto it = byPath_.find(dir); it != byPath_.end()) return it->second->second;
    order_.emplace_front(dir, folder);
    byPath_[dir] = order_.begin();
    if (order_.size() > kOpenFolders) {
      byPath_.erase(order_.back().first);
      order_.pop_back();
    }
    return folder;
  }

 private:
  static constexpr size_t kOpenFolders = 256;
  using Order = std::list<std::pair<std::string, std::shared_ptr<fsys::Folder>>>;
  std::mutex mu_;  // guards order_ and byPath_
  Order order_;    // most recently used first
  std::unordered_map<std::string, Order::iterator> byPath_;
};

// --- the run ---

class Run {
 public:
  using Taken = RestoreSelection::Taken;

  Run(const Repo& r, const Context& ctx, const Point& p, const RestoreOptions& opts)
      : r_(r),
        ctx_(ctx),
        p_(p),
        sel_(p, opts.Paths, opts.Target),
        mode_(opts.Mode),
        log_(opts.Log),
        progress_(opts.Progress, kReportEvery) {
    res_.Target = opts.Target;
  }

  RestoreOutcome Go() {
    // Refused entries are counted and named before anything is written.
    std::vector<Taken> work;
    std::vector<uint64_t> keys;
    RefusalLog refused(p_, log_);
    const size_t taken = sel_.Walk(
        true,
        [&](const Taken& t, const std::string& dest) {
          work.push_back(t);
          keys.push_back(std::hash<std::string>{}(lowerText(dest)));
          prog_.BytesTotal += p_.Entries[t.entry].S;
        },
        [&](const Taken& t, Refusal why) { refused.Add(t, why); });
    res_.Failed = refused.Finish();
    if (taken == 0) return {res_, Error::New("nothing to restore")};

    // Two entries with one destination (sources that overlap, names that
    // differ only in case) must be written one after the other, in order:
    // the first ones go in parallel, every later one after them.
    std::vector<Taken> first, later;
    splitRepeats(work, keys, first, later);
    keys = {};

    prog_.Phase = "Restoring";
    prog_.FilesTotal = static_cast<int64_t>(work.size());
    work = {};
    report();

    {
      BlobPool pool(r_, ctx_, readThreads(), static_cast<int>(2 * readThreads()));
      pool_ = &pool;
      runRound(first, fileWorkers(), true);
      // Repeated destinations one by one, each seeing what the one before
      // left.
      if (!stopped_) runRound(later, 1, false);
      pool_ = nullptr;
    }
    deliverLogs();
    {
      std::lock_guard<std::mutex> lk(mu_);
      prog_.Current.clear();
    }
    report();
    std::lock_guard<std::mutex> lk(mu_);
    RestoreOutcome out{res_, std::nullopt};
    if (stopped_) out.Err = ErrStopped;
    return out;
  }

 private:
  static void splitRepeats(const std::vector<Taken>& work, const std::vector<uint64_t>& keys,
                           std::vector<Taken>& first, std::vector<Taken>& later) {
    std::vector<std::pair<uint64_t, uint32_t>> order;
    order.reserve(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) order.emplace_back(keys[i], static_cast<uint32_t>(i));
    std::sort(order.begin(), order.end());
    std::vector<bool> repeat(work.size(), false);
    for (size_t i = 1; i < order.size(); ++i)
      if (order[i].first == order[i - 1].first) repeat[order[i].second] = true;
    for (size_t i = 0; i < work.size(); ++i) (repeat[i] ? later : first).push_back(work[i]);
  }

  // Restores list with n worker threads while this thread delivers log
  // lines and progress reports. Batched, a worker takes a run of
  // neighbouring entries at a time (large files alone): workers then mostly
  // work in different folders, and the files of one run are written first
  // and flushed and renamed after.
  void runRound(const std::vector<Taken>& list, size_t n, bool batched) {
    if (list.empty()) return;
    std::vector<size_t> starts{0};
    int64_t bytes = 0;
    for (size_t i = 0; i < list.size(); ++i) {
      bytes += p_.Entries[list[i].entry].S;
      if (!batched || i + 1 - starts.back() >= kBatchFiles || bytes >= kBatchBytes) {
        starts.push_back(i + 1);
        bytes = 0;
      }
    }
    if (starts.back() != list.size()) starts.push_back(list.size());
    const size_t batches = starts.size() - 1;
    n = std::min(n, batches);

    std::optional<Committer> committer;
    if (batched) committer.emplace(*this);
    commit_ = committer ? &*committer : nullptr;
    std::atomic<size_t> next{0};
    std::atomic<size_t> left{n};
    size_t running = n;
    std::vector<std::thread> threads;
    threads.reserve(n);
    for (size_t w = 0; w < n; ++w) {
      threads.emplace_back([&] {
        for (;;) {
          if (ctx_.Done()) {
            if (next.load() < batches) stopped_ = true;
            break;
          }
          const size_t b = next.fetch_add(1);
          if (b >= batches) break;
          runBatch(list, starts[b], starts[b + 1], batched);
        }
        // The last worker out puts the last files in place, while this
        // thread goes on reporting.
        if (left.fetch_sub(1) == 1 && commit_) commit_->Drain();
        std::lock_guard<std::mutex> lk(mu_);
        --running;
        cv_.notify_all();
      });
    }
    for (;;) {
      bool done;
      {
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait_for(lk, kPollEvery, [&] { return running == 0 || !logs_.empty(); });
        done = running == 0;
      }
      deliverLogs();
      if (progress_.Due()) report();
      if (done) break;
    }
    for (auto& t : threads) t.join();
    commit_ = nullptr;
    committer.reset();
  }

  // A file of a batch written under its temporary name.
  struct Waiting {
    Staged staged;
    std::string writeTo;
    bool claimed;
    std::shared_ptr<fsys::Folder> folder;  // writeTo's, while the worker has it
  };

  // A file renamed into place whose name is not yet durable.
  struct Placed {
    std::string writeTo;
    int64_t bytes;
  };

  // Takes the workers' written files and puts them in place in batches,
  // while the workers write the next ones. Two threads make a pipeline:
  // the flusher makes a closed batch's contents durable, the renamer then
  // renames it into place, and the flusher's next flush makes those names
  // durable along with the next batch's contents. So each batch costs one
  // flush of the volume, and renaming one batch goes on while the disk
  // takes the next. A worker waits in Add only while the batch it fills is
  // full, that is while the flusher is busy with the one before.
  class Committer {
   public:
    explicit Committer(Run& run)
        : run_(run), flusher_([this] { flushLoop(); }), renamer_([this] { renameLoop(); }) {}
    // Commits what is left (files written before a stop go in place too).
    ~Committer() {
      {
        std::lock_guard<std::mutex> lk(mu_);
        stop_ = true;
      }
      cv_.notify_all();
      flusher_.join();
      renamer_.join();
    }
    Committer(const Committer&) = delete;
    Committer& operator=(const Committer&) = delete;

    // Commits everything added and waits for it.
    void Drain() {
      std::unique_lock<std::mutex> lk(mu_);
      now_ = true;
      cv_.notify_all();
      cv_.wait(lk, [&] { return idleLocked(); });
      now_ = false;
    }

    void Add(Waiting w) {
      std::unique_lock<std::mutex> lk(mu_);
      cv_.wait(lk, [&] { return !fullLocked(); });
      if (batch_.empty()) first_ = run_.r_.clock().Now();
      bytes_ += w.staged.Bytes();
      batch_.push_back(std::move(w));
      if (batch_.size() == 1 || fullLocked()) cv_.notify_all();
    }

   private:
    bool fullLocked() const { return batch_.size() >= kPlaceFiles || bytes_ >= kPlaceBytes; }
    bool idleLocked() const {
      return batch_.empty() && toRename_.empty() && renamed_.empty() && !flushing_ && !renaming_;
    }
    // The age is the repository's clock's, looked at while waiting.
    bool agedLocked(const Time& since) const { return run_.r_.clock().Now().Sub(since) >= kPlaceAge; }
    // A batch to flush: full, old enough, or asked for. Not while the
    // renamer still has one waiting: its names are due first.
    bool batchDueLocked() const {
      return !batch_.empty() && toRename_.empty() && (stop_ || now_ || fullLocked() || agedLocked(first_));
    }
    // Names go with the next batch's flush, or on their own once old.
    bool namesDueLocked() const {
      return !renamed_.empty() && (stop_ || now_ || agedLocked(renamedSince_));
    }

    void flushLoop() {
      std::unique_lock<std::mutex> lk(mu_);
      for (;;) {
        auto due = [&] { return batchDueLocked() || namesDueLocked() || (stop_ && idleLocked()); };
        cv_.wait_for(lk, kPollEvery, due);
        if (stop_ && idleLocked()) return;
        if (!due()) continue;
        std::vector<Waiting> batch;
        if (batchDueLocked()) {
          batch.swap(batch_);
          bytes_ = 0;
        }
        std::vector<Placed> names;
        names.swap(renamed_);
        flushing_ = true;
        cv_.notify_all();
        lk.unlock();
        run_.flushBatch(batch, names);
        lk.lock();
        flushing_ = false;
        if (!batch.empty()) toRename_.push_back(std::move(batch));
        cv_.notify_all();
      }
    }

    void renameLoop() {
      std::unique_lock<std::mutex> lk(mu_);
      for (;;) {
        cv_.wait(lk, [&] { return !toRename_.empty() || (stop_ && idleLocked()); });
        if (toRename_.empty()) return;
        std::vector<Waiting> batch = std::move(toRename_.front());
        toRename_.pop_front();
        renaming_ = true;
        lk.unlock();
        std::vector<Placed> placed = run_.placeBatch(batch);
        lk.lock();
        renaming_ = false;
        if (renamed_.empty()) renamedSince_ = run_.r_.clock().Now();
        for (auto& p : placed) renamed_.push_back(std::move(p));
        cv_.notify_all();
      }
    }

    Run& run_;
    std::mutex mu_;  // guards everything below
    std::condition_variable cv_;
    std::vector<Waiting> batch_;  // filling
    int64_t bytes_ = 0;
    Time first_;  // when batch_'s first file came
    std::deque<std::vector<Waiting>> toRename_;  // contents durable
    std::vector<Placed> renamed_;                // names not yet durable
    Time renamedSince_;
    bool flushing_ = false;
    bool renaming_ = false;
    bool now_ = false;  // Drain asks for everything at once
    bool stop_ = false;
    std::thread flusher_;  // last: start when all above exist
    std::thread renamer_;
  };

  // Batched, the written files go to the committer; otherwise (entries
  // that must see what the one before left) each is put in place before
  // the next is looked at.
  void runBatch(const std::vector<Taken>& list, size_t from, size_t to, bool batched) {
    for (size_t i = from; i < to; ++i) {
      if (ctx_.Done()) {
        stopped_ = true;
        break;
      }
      auto w = stageOne(list[i]);
      if (!w) continue;
      if (Status st = w->staged.Close(*w->folder); !st) {
        drop(*w, st.error());
        continue;
      }
      if (batched) {
        // Waiting files hold no folder open: a batch may span thousands.
        w->folder.reset();
        commit_->Add(std::move(*w));
      } else {
        std::vector<Waiting> one;
        one.push_back(std::move(*w));
        std::vector<Placed> none;
        flushBatch(one, none);
        std::vector<Placed> placed = placeBatch(one);
        flushBatch(one, placed);
      }
    }
  }

  // Holds one of the large-file writer places while it lives.
  class LargeTurn {
   public:
    LargeTurn(Run& run, bool large) : run_(run) {
      if (!large) return;
      std::unique_lock<std::mutex> lk(run_.largeMu_);
      while (run_.largeBusy_ >= kLargeAtOnce) {
        if (run_.ctx_.Done()) return;
        run_.largeCv_.wait_for(lk, kPollEvery);
      }
      ++run_.largeBusy_;
      held_ = true;
    }
    ~LargeTurn() { Release(); }
    LargeTurn(const LargeTurn&) = delete;
    LargeTurn& operator=(const LargeTurn&) = delete;
    void Release() {
      if (!held_) return;
      {
        std::lock_guard<std::mutex> lk(run_.largeMu_);
        --run_.largeBusy_;
      }
      run_.largeCv_.notify_one();
      held_ = false;
    }

   private:
    Run& run_;
    bool held_ = false;
  };

  // Settles one entry: a folder, a file already there, a conflict, or the
  // content written under a temporary name (returned for its flush). A
  // file counts as done once its content is written; a failure to put it
  // in place afterwards makes it a failed one.
  std::optional<Waiting> stageOne(const Taken& t) {
    const Entry& e = p_.Entries[t.entry];
    std::string dest;
    (void)sel_.Destination(t, dest);
    LargeTurn turn(*this, !e.Dir && e.S >= kBatchBytes);
    {
      std::lock_guard<std::mutex> lk(mu_);
      prog_.Current = dest;
    }
    auto& fs = fsys::fs();
    if (e.Dir) {
      (void)fs.MkdirAll(dest, 0755);
      std::lock_guard<std::mutex> lk(mu_);
      prog_.FilesDone += 1;
      return std::nullopt;
    }

    std::string writeTo = dest;
    bool claimed = false;
    auto have = fs.Lstat(dest);
    if (have) {
      if ((have->isRegular && have->size == e.S && have->mtimeNs == e.M) || mode_ == ConflictMode::kSkip) {
        skip(e);
        return std::nullopt;
      }
      if (mode_ != ConflictMode::kOverwrite) {
        auto name = claimKeepBothName(dest, r_.clock().Now());
        if (!name) {
          fail(dest, name.error());
          return std::nullopt;
        }
        writeTo = std::move(*name);
        claimed = true;
      }
    } else if (!fsys::IsNotExist(have.error())) {
      fail(dest, have.error());
      return std::nullopt;
    }

    auto onBytes = [this](int64_t n) {
      std::lock_guard<std::mutex> lk(mu_);
      prog_.BytesDone += n;
    };
    const std::string dir = winpath::Parent(writeTo);
    if (Status made = makeFolder(dir); !made) {
      if (claimed) (void)fs.Remove(writeTo);
      fail(writeTo, made.error());
      return std::nullopt;
    }
    leftovers_.Folder(dir);
    auto folder = folders_.Get(dir);
    if (!folder) {
      if (claimed) (void)fs.Remove(writeTo);
      fail(writeTo, folder.error());
      return std::nullopt;
    }
    auto staged = stageFile(r_, ctx_, **folder, writeTo, onBytes, e, pool_);
    turn.Release();
    if (staged) {
      std::lock_guard<std::mutex> lk(mu_);
      prog_.FilesDone += 1;
      return Waiting{std::move(*staged), std::move(writeTo), claimed, std::move(*folder)};
    }
    if (claimed) (void)fs.Remove(writeTo);
    if (Is(staged.error(), ErrStopped)) {
      // Cut off by the end of the task: neither written nor failed.
      stopped_ = true;
      return std::nullopt;
    }
    fail(writeTo, staged.error());
    return std::nullopt;
  }

  // Makes a file's folder, once per folder and run: the files that follow
  // are still created without following a link on the way.
  Status makeFolder(const std::string& dir) {
    {
      std::lock_guard<std::mutex> lk(dirsMu_);
      if (madeDirs_.count(dir)) return Ok();
    }
    VW_TRY(fsys::fs().MkdirAll(dir, 0755));
    std::lock_guard<std::mutex> lk(dirsMu_);
    madeDirs_.insert(dir);
    return Ok();
  }

  // A written file that will not be put in place; it is among FilesDone
  // already.
  void drop(Waiting& w, const Error& err) {
    w.staged.Abandon();
    if (w.claimed) (void)fsys::fs().Remove(w.writeTo);
    fail(w.writeTo, err, false);
  }

  // One flush for a batch of closed files and for the names of files
  // renamed since the last flush (one flush of each volume they are on).
  // Files whose contents could not be made durable are dropped from batch;
  // placed files count as restored once their names are durable.
  void flushBatch(std::vector<Waiting>& batch, std::vector<Placed>& names) {
    struct OnVolume {
      std::vector<Waiting*> files;
      std::vector<const Placed*> names;
    };
    std::map<fsys::VolumeFlush*, OnVolume> byVolume;
    for (Waiting& w : batch) byVolume[&flushes_.For(w.writeTo)].files.push_back(&w);
    for (const Placed& p : names) byVolume[&flushes_.For(p.writeTo)].names.push_back(&p);
    std::unordered_set<const Waiting*> dropped;
    for (auto& [flush, on] : byVolume) {
      std::vector<std::string> tmps, dirs;
      for (Waiting* w : on.files) tmps.push_back(w->staged.Temp());
      for (const Placed* p : on.names) dirs.push_back(winpath::Parent(p->writeTo));
      std::sort(dirs.begin(), dirs.end());
      dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
      const Status st = flush->FilesAndFolders(tmps, dirs);
      if (!st) {
        for (Waiting* w : on.files) {
          drop(*w, st.error());
          dropped.insert(w);
        }
      }
      // A file counts as restored only once its name is on the disk too.
      std::lock_guard<std::mutex> lk(mu_);
      for (const Placed* p : on.names) {
        if (!st) {
          failLocked(p->writeTo, st.error(), false);
          continue;
        }
        res_.Restored += 1;
        res_.Bytes += p->bytes;
      }
    }
    if (!dropped.empty())
      batch.erase(std::remove_if(batch.begin(), batch.end(), [&](const Waiting& w) { return dropped.count(&w); }),
                  batch.end());
    names.clear();
  }

  // Renames a batch of files made durable into place. A rename holds its
  // folder's lock: renames in different folders go at once, those of one
  // folder one after the other on one thread.
  std::vector<Placed> placeBatch(std::vector<Waiting>& batch) {
    std::vector<Result<int64_t>> outcome(batch.size(), int64_t{0});
    std::map<std::string, std::vector<size_t>> byFolder;
    for (size_t i = 0; i < batch.size(); ++i) byFolder[winpath::Parent(batch[i].writeTo)].push_back(i);
    std::vector<std::pair<const std::string*, const std::vector<size_t>*>> groups;
    for (const auto& [dir, files] : byFolder) groups.emplace_back(&dir, &files);
    (void)fsys::ForEachParallel(groups.size(), kPlaceThreads, [&](size_t g) {
      auto folder = folders_.Get(*groups[g].first);
      for (size_t i : *groups[g].second) {
        Waiting& w = batch[i];
        if (!folder) {
          w.staged.Abandon();
          outcome[i] = Fail(folder.error());
        } else {
          outcome[i] = w.staged.Place(**folder);
        }
      }
      return Ok();
    });
    std::vector<Placed> placed;
    placed.reserve(batch.size());
    for (size_t i = 0; i < batch.size(); ++i) {
      Waiting& w = batch[i];
      if (!outcome[i]) {
        if (w.claimed) (void)fsys::fs().Remove(w.writeTo);
        fail(w.writeTo, outcome[i].error(), false);
        continue;
      }
      placed.push_back(Placed{std::move(w.writeTo), *outcome[i]});
    }
    batch.clear();
    return placed;
  }

  void skip(const Entry& e) {
    std::lock_guard<std::mutex> lk(mu_);
    res_.Skipped += 1;
    prog_.FilesDone += 1;
    prog_.BytesDone += e.S;
  }

  // countDone: the file is not yet among FilesDone.
  void fail(const std::string& dest, const Error& err, bool countDone = true) {
    std::lock_guard<std::mutex> lk(mu_);
    failLocked(dest, err, countDone);
  }
  void failLocked(const std::string& dest, const Error& err, bool countDone) {
    res_.Failed += 1;
    if (countDone) prog_.FilesDone += 1;
    logs_.emplace_back("warn", "Could not restore " + dest + ": " + FriendlyRestoreErr(err));
    cv_.notify_all();
  }

  // On the calling thread only.
  void logNow(const std::string& level, const std::string& msg) {
    if (log_) log_(level, msg);
  }
  void deliverLogs() {
    std::vector<std::pair<std::string, std::string>> lines;
    {
      std::lock_guard<std::mutex> lk(mu_);
      lines.swap(logs_);
    }
    for (auto& l : lines) logNow(l.first, l.second);
  }
  void report() {
    Progress copy;
    {
      std::lock_guard<std::mutex> lk(mu_);
      copy = prog_;
    }
    progress_.Report(copy);
  }

  const Repo& r_;
  const Context& ctx_;
  const Point& p_;
  const RestoreSelection sel_;
  const ConflictMode mode_;
  const RestoreLogFunc& log_;
  ProgressThrottle progress_;  // the calling thread's own
  BlobPool* pool_ = nullptr;
  Committer* commit_ = nullptr;  // the round's, when batched
  LeftoverSweep leftovers_;
  FolderCache folders_;
  fsys::VolumeFlushes flushes_;
  std::atomic<bool> stopped_{false};

  std::mutex mu_;  // guards prog_, res_, logs_ and the workers' running count
  std::condition_variable cv_;
  std::mutex dirsMu_;  // guards madeDirs_
  std::unordered_set<std::string> madeDirs_;  // folders made by this run
  std::mutex largeMu_;  // guards largeBusy_
  std::condition_variable largeCv_;
  int largeBusy_ = 0;  // large files being written now
  Progress prog_;
  RestoreResult res_;
  std::vector<std::pair<std::string, std::string>> logs_;
};


}  // namespace

Json RestoreResult::ToJSON() const {
  Json j;
  j["restored"] = Restored;
  j["skipped"] = Skipped;
  j["failed"] = Failed;
  j["bytes"] = Bytes;
  j["target"] = Target;
  return j;
}

std::string relFault(std::string_view path) {
  if (path.empty()) return "the path is empty";
  if (path.front() == '/') return "the path begins at a root";
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    std::string why = winpath::NameFault(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (!why.empty() || slash == std::string_view::npos) return why;
    start = slash + 1;
  }
}

bool safeRel(std::string_view path) { return relFault(path).empty(); }

std::string keepBothName(std::string_view dest, const Time& now, int n) {
  const size_t sep = dest.find_last_of("\\/");
  const size_t dot = dest.rfind('.');
  std::string_view ext;
  if (dot != std::string_view::npos && (sep == std::string_view::npos || dot > sep))
    ext = dest.substr(dot);
  std::string out(dest.substr(0, dest.size() - ext.size()));
  out += " (restored " + now.Local().Format("%Y-%m-%d %H%M") + ")";
  if (n >= 2) out += " (" + std::to_string(n) + ")";
  out += ext;
  return out;
}

Result<std::string> claimKeepBothName(const std::string& dest, const Time& now) {
  std::optional<Error> last;
  for (int n = 1; n <= 1000; ++n) {
    std::string name = keepBothName(dest, now, n);
    auto f = fsys::fs().Create(name, fsys::CreateMode::kExclusive, kFilePerm);
    if (f) {
      (void)(*f)->Close();
      return name;
    }
    if (!fsys::IsExist(f.error())) return Fail(f.error());
    last = f.error();
  }
  return Fail(*last);
}

Result<int64_t> writeFile(const Repo& r, const Context& ctx, const std::string& dest,
                          const std::function<void(int64_t)>& onBytes, const Entry& e) {
  VW_TRY(fsys::fs().MkdirAll(winpath::Parent(dest), 0755));
  VW_ASSIGN(auto dir, fsys::fs().OpenFolder(winpath::Parent(dest)));
  VW_ASSIGN(Staged staged, stageFile(r, ctx, *dir, dest, onBytes, e, nullptr));
  VW_TRY(staged.Close(*dir));
  fsys::VolumeFlush flush(winpath::Parent(dest));
  if (Status st = flush.Files({staged.Temp()}); !st) {
    staged.Abandon();
    return Fail(st.error());
  }
  VW_ASSIGN(int64_t n, staged.Place(*dir));
  VW_TRY(flush.Folders({winpath::Parent(dest)}));
  return n;
}

ConflictMode ConflictModeFromText(std::string_view text) {
  if (text == "overwrite") return ConflictMode::kOverwrite;
  if (text == "skip") return ConflictMode::kSkip;
  return ConflictMode::kKeepBoth;
}

RestoreOutcome Restore(const Repo& r, const Context& ctx, const Point& p, const RestoreOptions& opts) {
  Run run(r, ctx, p, opts);
  return run.Go();
}

}  // namespace vw::repo

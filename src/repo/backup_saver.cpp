#include "repo/backup_saver.h"

#include <array>
#include <deque>
#include <exception>
#include <memory>

#include "base/text.h"
#include "platform/fs.h"
#include "repo/chunker.h"
#include "repo/repo.h"

namespace vw::repo {

namespace {

constexpr std::array<std::string_view, 25> kNoCompression = {
    ".zip", ".rar", ".7z",  ".gz",  ".bz2", ".xz",   ".jpg",  ".jpeg", ".png",
    ".gif", ".webp", ".heic", ".mp4", ".mkv", ".avi",  ".mov",  ".mp3",  ".m4a",
    ".aac", ".docx", ".xlsx", ".pptx", ".dav", ".cab", ".msi"};

}  // namespace

bool KnownBlobs::Contains(const BlobId& id) const {
  if (previous_.Contains(id) && !bad_.Contains(id)) return true;
  std::lock_guard<std::mutex> lk(mu_);
  return added_.count(id) > 0;
}

void KnownBlobs::Add(const BlobId& id) {
  if (previous_.Contains(id) && !bad_.Contains(id)) return;
  std::lock_guard<std::mutex> lk(mu_);
  added_.insert(id);
}

BlobSet KnownBlobs::StoredBad() const {
  BlobSet out;
  std::lock_guard<std::mutex> lk(mu_);
  for (const BlobId& id : bad_.Ids()) {
    if (added_.count(id)) out.Add(id);
  }
  out.Seal();
  return out;
}

bool noCompression(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const size_t sep = name.find_last_of("/\\");
  if (sep != std::string_view::npos && sep > dot) return false;
  const std::string ext = ToLowerAscii(name.substr(dot));
  for (std::string_view e : kNoCompression) {
    if (ext == e) return true;
  }
  return false;
}

namespace {

// Writes a new chunk and records what it took; false when writing failed
// (res holds the failure).
// (A chunk another worker staged meanwhile counts neither as written nor as
// compressed.)
bool putChunk(BlobCommitter& commit, const BlobId& id, std::string_view chunk, bool compress,
              StoreResult& res, bool* compressed = nullptr) {
  auto put = commit.Stage(id, chunk, compress);
  if (!put) {
    res.Err = put.error();
    res.WriteFailed = true;
    return false;
  }
  if (compressed) *compressed = put->Twin ? compress : put->Compressed;
  if (put->Twin) return true;
  res.Stored += put->Written;
  res.NewBlobs++;
  return true;
}

// One chunk of a large file. First posted to be identified (hashed and
// looked up), then, when it is new, posted again to be written.
class ChunkTask : public BackupPool::Task {
 public:
  ChunkTask(const Repo& r, const KnownBlobs& known, BlobCommitter& commit, std::string_view chunk)
      : r_(r), known_(known), commit_(commit), data(chunk) {}

  void Run() override {
    if (!writing) {
      id = r_.BlobID(data);
      present = known_.Contains(id) || (!known_.IsBad(id) && r_.HasBlob(id));
      return;
    }
    auto put = commit_.Stage(id, data, compress);
    if (put) {
      written = put->Written;
      twin = put->Twin;
    } else {
      err = put.error();
    }
  }

 private:
  const Repo& r_;
  const KnownBlobs& known_;
  BlobCommitter& commit_;

 public:
  std::string data;
  BlobId id;
  bool present = false;  // known to this run or already on disk
  bool writing = false;  // the second posting: write it
  bool compress = false;
  int64_t written = 0;
  bool twin = false;  // staged by another worker meanwhile
  std::optional<Error> err;
};

// Chunks read ahead of the one being recorded or written, at most.
constexpr size_t kWindowChunks = 8;
constexpr size_t kWindowBytes = size_t{32} << 20;

// A large file: this thread reads and cuts; the pool identifies every chunk
// and writes the new ones; chunks are recorded in file order. The first new
// chunk is written by this thread, as its result decides compression for
// the rest of the file.
void storeParallel(const Repo& r, const Context& ctx, Chunker& chunker, bool useCompression,
                   KnownBlobs& known, BlobCommitter& commit,
                   const std::function<void(int64_t)>& onBytes,
                   BackupPool& pool, StoreResult& res) {
  pool.BeginFile();
  std::deque<std::unique_ptr<ChunkTask>> identifying, writing;
  size_t windowBytes = 0;
  bool wroteOne = false;
  bool stop = false;  // a failure: record nothing more
  std::exception_ptr fault;

  auto fail = [&] {
    stop = true;
    if (!fault) fault = std::current_exception();
  };
  auto finishWrite = [&] {
    std::unique_ptr<ChunkTask> t = std::move(writing.front());
    writing.pop_front();
    windowBytes -= t->data.size();
    try {
      pool.Await(t.get());
    } catch (...) {
      fail();
      return;
    }
    if (stop) return;
    if (t->err) {
      res.Err = t->err;
      res.WriteFailed = true;
      stop = true;
      return;
    }
    if (t->twin) return;
    res.Stored += t->written;
    res.NewBlobs++;
  };
  auto recordFront = [&] {
    std::unique_ptr<ChunkTask> t = std::move(identifying.front());
    identifying.pop_front();
    try {
      pool.Await(t.get());
    } catch (...) {
      windowBytes -= t->data.size();
      fail();
      return;
    }
    if (stop) {
      windowBytes -= t->data.size();
      return;
    }
    // A chunk seen earlier in this very file may be known by now.
    if (!t->present && !known.Contains(t->id)) {
      if (!wroteOne && useCompression) {
        bool compressed = false;
        if (!putChunk(commit, t->id, t->data, true, res, &compressed)) stop = true;
        // Content that did not deflate at its start rarely does further on.
        if (!compressed) useCompression = false;
      } else {
        t->writing = true;
        t->compress = useCompression;
        known.Add(t->id);
        res.Ids.push_back(t->id);
        pool.Post(t.get());
        writing.push_back(std::move(t));
        wroteOne = true;
        return;
      }
      wroteOne = true;
    }
    windowBytes -= t->data.size();
    if (stop) return;
    known.Add(t->id);
    res.Ids.push_back(t->id);
  };
  auto full = [&] {
    return identifying.size() + writing.size() >= kWindowChunks || windowBytes >= kWindowBytes;
  };

  while (!stop) {
    if (ctx.Done()) {
      res.Err = ctx.Err();
      break;
    }
    auto next = chunker.Next();
    if (!next) {
      res.Err = next.error();
      break;
    }
    const std::string_view chunk = *next;
    if (chunk.empty()) break;
    const auto len = static_cast<int64_t>(chunk.size());
    if (onBytes) onBytes(len);
    res.Read += len;
    identifying.push_back(std::make_unique<ChunkTask>(r, known, commit, chunk));
    windowBytes += chunk.size();
    pool.Post(identifying.back().get());
    while (!stop && full()) {
      if (!writing.empty() && (identifying.empty() || writing.size() >= kWindowChunks / 2)) {
        finishWrite();
      } else {
        recordFront();
      }
    }
  }
  // Every task handed out must have run before its chunk goes away; after
  // a failure the rest is only waited for.
  if (res.Err) stop = true;
  while (!identifying.empty()) recordFront();
  while (!writing.empty()) finishWrite();
  pool.EndFile();
  if (fault) std::rethrow_exception(fault);
}

}  // namespace

StoreResult storeFile(const Repo& r, const Context& ctx, const std::string& path, bool compress,
                      KnownBlobs& known, BlobCommitter& commit,
                      const std::function<void(int64_t)>& onBytes, BackupPool* pool,
                      int64_t sizeHint) {
  StoreResult res;
  auto opened = platform::fs().OpenRead(path);
  if (!opened) {
    res.Err = opened.error();
    return res;
  }
  std::unique_ptr<platform::ReadFile> file = std::move(*opened);
  bool useCompression = compress && !noCompression(path);
  Chunker chunker(*file, r.ChunkerParams());

  if (pool && sizeHint >= kParallelFileSize) {
    storeParallel(r, ctx, chunker, useCompression, known, commit, onBytes, *pool, res);
    return res;
  }
  bool wroteOne = false;
  for (;;) {
    if (ctx.Done()) {
      res.Err = ctx.Err();
      return res;
    }
    auto next = chunker.Next();
    if (!next) {
      res.Err = next.error();
      return res;
    }
    const std::string_view chunk = *next;
    if (chunk.empty()) break;
    const auto len = static_cast<int64_t>(chunk.size());
    if (onBytes) onBytes(len);
    res.Read += len;
    const BlobId id = r.BlobID(chunk);
    if (!known.Contains(id) && (known.IsBad(id) || !r.HasBlob(id))) {
      bool compressed = false;
      if (!putChunk(commit, id, chunk, useCompression, res, &compressed)) return res;
      // Content that did not deflate at its start rarely does further on.
      if (!wroteOne && useCompression && !compressed) useCompression = false;
      wroteOne = true;
    }
    known.Add(id);
    res.Ids.push_back(id);
  }
  return res;
}

}  // namespace vw::repo

// Durable commit of a backup's new blobs, in batches.
//
// Workers hand each new blob to Stage, which frames it and writes it to an
// exclusive temporary name beside its final path ("<path>.tmp<6 hex>", the
// form pruning removes once it is old) without flushing it. A committer
// thread closes a batch when it holds kBatchBytes or kBatchBlobs, or when
// its first blob has waited kBatchAge, and commits it: one flush of the
// repository's volume makes the batch's contents durable, the batch is
// renamed into place (several renames at once), and one more flush makes
// the names durable (on a network share, or while other programs have more
// than 64 MiB of unflushed writes on the volume: each file and then each
// touched folder flushed on its own, several at once; platform/durable.h).
// A blob
// is under its final name, where HasBlob and later runs see it, only once
// its content is on the disk; and Finish returns only when every staged
// blob is committed, so the restore point saved after it names durable
// blobs only.
//
// A failed commit is the run's write failure: Stage and Finish report it
// from then on. What was staged but never committed (a failure, a stop) has
// its temporary files removed when the committer is destroyed.
//
// Thread safe; Finish and destruction on the owner's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "platform/durable.h"
#include "repo/blobid.h"

namespace vw::repo {

class Repo;

struct StageResult {
  int64_t Written = 0;      // framed bytes written
  bool Compressed = false;  // the deflated form was kept
  bool Twin = false;        // already staged by this run: nothing written
};

class BlobCommitter {
 public:
  struct Bounds {
    int64_t Bytes = int64_t{64} << 20;
    size_t Blobs = 8192;
    std::chrono::milliseconds Age{500};
  };

  explicit BlobCommitter(const Repo& r);
  BlobCommitter(const Repo& r, Bounds bounds);
  ~BlobCommitter();
  BlobCommitter(const BlobCommitter&) = delete;
  BlobCommitter& operator=(const BlobCommitter&) = delete;

  // Writes the chunk as a new blob to its temporary name and queues it for
  // the next commit. Fails with the write failure, or with the failure of
  // an earlier commit.
  Result<StageResult> Stage(const BlobId& id, std::string_view chunk, bool compress);
  // Starts committing what is staged now without waiting for a bound, so
  // that the owner can do other work (prepare the point) meanwhile.
  void CommitNow();
  // Commits everything staged and waits for it; the first failure of any
  // commit of this committer.
  Status Finish();

  // Flushes file by file (tests, benchmarks).
  void ForcePerFile() { flush_.ForcePerFile(); }

 private:
  struct Item {
    std::string tmp;
    std::string final;
  };

  void run();
  Status commit(std::vector<Item>& batch, int64_t bytes);

  const Repo& r_;
  const Bounds bounds_;
  platform::VolumeFlush flush_;

  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::vector<Item> batch_;
  int64_t batchBytes_ = 0;
  std::chrono::steady_clock::time_point first_;  // when batch_'s first blob came
  bool now_ = false;         // Finish asks for the batch at once
  bool committing_ = false;  // a batch is being committed
  bool stop_ = false;
  bool newDirs_ = false;     // folders of "data" made since the last commit
  std::optional<Error> err_;
  std::unordered_set<BlobId, BlobIdHash> staged_;
  std::vector<bool> dirMade_ = std::vector<bool>(256, false);  // by first byte
  std::thread thread_;       // last: starts when all above exist
};

}  // namespace vw::repo

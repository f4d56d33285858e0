// Storing one changed or new file: the file is cut into chunks (chunker.h),
// each chunk is identified, and only chunks the repository does not hold
// yet are written (framed, compressed when asked and worth it, encrypted in
// an encrypted repository).
//
// A chunk is looked up first in the set of identifiers known to this run
// (those of the previous point and those stored so far), then by one
// file-status query; an existing blob is never read. A chunk listed as
// missing or damaged is written whatever the two say. Files whose type is
// already compressed are stored without compression, and so is the rest of
// a file whose first written chunk did not compress.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "repo/blob_commit.h"
#include "repo/blobid.h"
#include "repo/backup_pool.h"

namespace vw::repo {

class Repo;

// Blob identifiers known to hold in the repository: those of the previous
// point (fixed before the workers start, read without a lock) and those
// this run stored or found (under the set's own lock, held only for one
// look-up or one insertion).
//
// Identifiers listed as missing or damaged (bad_blocks.h) are known only
// once this run stored them: neither the previous point nor a blob file of
// that name vouches for them.
class KnownBlobs {
 public:
  explicit KnownBlobs(BlobSet previous, BlobSet bad = {})
      : previous_(std::move(previous)), bad_(std::move(bad)) {
    previous_.Seal();
    bad_.Seal();
  }
  bool Contains(const BlobId& id) const;
  // Listed as missing or damaged: its blob file, if any, is no proof.
  bool IsBad(const BlobId& id) const { return bad_.Contains(id); }
  void Add(const BlobId& id);
  // The listed identifiers this run stored, sealed.
  BlobSet StoredBad() const;

 private:
  BlobSet previous_;
  BlobSet bad_;
  mutable std::mutex mu_;  // guards added_
  std::unordered_set<BlobId, BlobIdHash> added_;
};

struct StoreResult {
  std::vector<BlobId> Ids;  // the file's chunks, in order
  int64_t Read = 0;         // bytes read (sum of the chunk lengths)
  int64_t Stored = 0;       // framed bytes written
  int64_t NewBlobs = 0;     // blobs written
  // The failure, if any: the counts above then cover what was done before
  // it. A cancelled context gives its own error.
  std::optional<Error> Err;
  // Err is a failure to write to the repository, not to read the file.
  bool WriteFailed = false;
};

// Whether a file of this name is stored without compression (its type is
// already compressed): the extension from the last dot of the name, when
// that dot comes after the last slash or backslash, lower-cased, is one of
// .zip .rar .7z .gz .bz2 .xz .jpg .jpeg .png .gif .webp .heic .mp4 .mkv
// .avi .mov .mp3 .m4a .aac .docx .xlsx .pptx .dav .cab .msi.
bool noCompression(std::string_view name);

// Files of at least this size (as the scan saw it) have their chunks
// identified by the pool's workers in parallel.
inline constexpr int64_t kParallelFileSize = int64_t{4} << 20;

// Stores the file at path (Windows path text): new chunks go to the
// committer, which makes them durable in batches (blob_commit.h). onBytes
// receives each chunk's length before the chunk is stored (may be empty).
// The context is checked before each chunk. With a pool and a file of at
// least kParallelFileSize, chunks are identified by the pool's workers
// while this thread reads on; the outcome is the same as without.
StoreResult storeFile(const Repo& r, const Context& ctx, const std::string& path, bool compress,
                      KnownBlobs& known, BlobCommitter& commit,
                      const std::function<void(int64_t)>& onBytes, BackupPool* pool = nullptr,
                      int64_t sizeHint = 0);

}  // namespace vw::repo

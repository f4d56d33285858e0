// Plain file copies of the mirror store: the one way a file is written into a
// mirror folder or restored out of one, and the moves into version folders.
//
// A copy is written to "<destination>.qmbtmp" in blocks of 1 MiB, flushed to
// the disk, stamped with the given modification time (also as access time)
// and only then renamed over the destination. Whatever fails, the old
// destination stays until the new copy is complete: a failure before the
// rename removes the temporary file, and a failed rename keeps it (it then
// holds the only complete new copy) and leaves the destination as it was.
//
// Failures say which side they came from: a write-side failure (creating the
// destination's folder, creating, writing, flushing, closing or renaming the
// temporary file) means the drive being written cannot take the copy; any
// other failure concerns the file being read (or the end of the context,
// repo::ErrStopped).
//
// All file access goes through platform::fs(). Every operation here runs on
// its caller's thread and keeps no state.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "platform/fs.h"

namespace vw::mirror {

// The ending of a copy being written; never a finished file.
inline constexpr std::string_view kTempSuffix = ".qmbtmp";
// One buffer of this size per copy.
inline constexpr size_t kCopyBlock = 1 << 20;
// Copies written unflushed and then made durable together (copyToTemp): a
// batch closes at this many files or bytes. Each batch costs two flushes of
// the volume.
inline constexpr size_t kCopyBatchFiles = 256;
inline constexpr int64_t kCopyBatchBytes = int64_t{64} << 20;

// A failed copy: the error, whose text is the underlying failure's, and
// whether it happened on the writing side.
struct CopyFailure {
  Error Err;
  bool WriteSide = false;
  // The final rename failed: the complete copy stays at dst + ".qmbtmp".
  bool TempKept = false;
};
using CopyResult = tl::expected<int64_t, CopyFailure>;

// A failure on the writing side of a copy.
inline tl::unexpected<CopyFailure> copyWriteErr(Error err) {
  return tl::unexpected<CopyFailure>(CopyFailure{std::move(err), true});
}

// Called with the size of each block written.
using ByteStep = std::function<void(int64_t bytes)>;

// Copies src to dst through dst + ".qmbtmp" and returns the bytes copied.
// The context is checked before every block: its end removes the temporary
// file and fails with repo::ErrStopped. The destination's folder is created
// with all missing parents. step may be empty.
CopyResult copyPlain(const Context& ctx, const std::string& src, const std::string& dst,
                     int64_t mtimeNs, const ByteStep& step);

// The first half of copyPlain, for copies made durable in batches: copies
// src to dst + ".qmbtmp", closes it and stamps it with mtimeNs, without
// flushing it. The caller flushes it (platform/durable.h) before renaming
// it over dst.
CopyResult copyToTemp(const Context& ctx, const std::string& src, const std::string& dst,
                      int64_t mtimeNs, const ByteStep& step);

// Moves one file to target (a path inside a version folder, or back):
// creates target's folder, renames; when the rename fails (another volume)
// copies with copyPlain, keeping the modification time, and then deletes the
// original. Returns the first failure.
Status moveToVersions(const std::string& file, const std::string& target);

// Both regular files of the same size whose modification times lie at most
// 2 seconds apart (FAT keeps times to 2 seconds).
bool sameFile(const platform::FileInfo& a, const platform::FileInfo& b);

// Removes every empty folder below dir (not dir itself), deepest first, in
// one pass; failures are ignored. Links are never followed.
void removeEmptyDirs(const std::string& dir);

// Visits every entry below dir (not dir itself) with its full path: the
// entries of each folder in name order, a folder before its content. Links
// are visited but never entered; folders that cannot be listed are passed
// over.
using WalkVisit = std::function<void(const std::string& path, const platform::FileInfo& fi)>;
void walkTree(const std::string& dir, const WalkVisit& visit);

}  // namespace vw::mirror

// Checking restore points (Verify, verify.cpp): are the blobs that the
// points need present, and, when asked to read the data, are they sound?
//
// Every distinct blob is checked once, however many files and points use
// it. Without reading data a check only asks for each blob file's status;
// with reading data it reads, unframes and checks each blob against its
// identifier (Repo::GetBlob). A blob whose read fails is damaged when its
// file exists and missing otherwise.
//
// Points are loaded one at a time and dropped again (a check of many large
// points never holds more than one file list); they are read a second time
// only when a blob was found missing or damaged, to name the files that use
// it. Blobs are checked by several threads; progress is reported from the
// calling thread at most every 300 ms. The check reads only: it changes
// nothing on disk and takes no lock (the check task holds the repository
// lock itself).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "repo/blobid.h"
#include "repo/types.h"

namespace vw::repo {

class Repo;

// JSON keys points, blocks, missing, damaged, files, bad_files (left out
// when empty), read_data, unreadable_points (left out when empty).
struct VerifyResult {
  int64_t Points = 0;   // points checked
  int64_t Blocks = 0;   // distinct blobs checked
  int64_t Missing = 0;
  int64_t Damaged = 0;
  int64_t Files = 0;    // file entries of all checked points (a file once per point)
  // At most 100 texts "<original path>  (<point name>)" naming files with a
  // missing or damaged blob, each file once, with the oldest checked point
  // that has it.
  std::vector<std::string> BadFiles;
  bool ReadData = false;
  // Names of the points whose summary cannot be read, so that no listing
  // shows them and their files were not checked (left out when empty).
  std::vector<std::string> UnreadablePoints;

  // No missing and no damaged blob, and no point left unread.
  bool OK() const { return Missing == 0 && Damaged == 0 && UnreadablePoints.empty(); }
  Json ToJSON() const;
};

// The result reached and, when the check did not run to its end, why
// (ErrStopped, "restore point %s cannot be read: %s", a listing failure).
struct VerifyOutcome {
  VerifyResult Result;
  std::optional<Error> Err;
  // Why each of Result.UnreadablePoints cannot be read, in the same order.
  std::vector<Error> PointErrors;
  // Every blob found missing or damaged, in the order checked, and those
  // among them whose file holds wrong content (not merely unreadable now).
  std::vector<BlobId> BadBlobs;
  std::vector<BlobId> CorruptBlobs;
};

// Receives a copy of the progress record (phase "Checking backup").
using VerifyProgressFunc = std::function<void(const Progress&)>;

// Most texts BadFiles holds.
inline constexpr size_t kMaxBadFiles = 100;

// Checks the named points (every point, oldest first, when names is
// empty), reading blob contents when readData is set. Checking every point,
// a point whose summary cannot be read is named in UnreadablePoints and the
// check goes on with the others. progress may be
// empty and is called from the calling thread only.
VerifyOutcome Verify(const Repo& r, const Context& ctx, const std::vector<std::string>& names,
                     bool readData, const VerifyProgressFunc& progress);

}  // namespace vw::repo

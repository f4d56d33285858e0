// Restoring files of a restore point to disk (Restore, restore.cpp).
//
// A restore takes the entries of a point that the user selected, works out
// where each one goes (below a target folder, or back to the Windows path it
// was backed up from), and writes each file from its blobs. Per file it
// leaves either the complete file under its final name or nothing new:
//
//   - the content is written to an exclusive, unpredictable temporary name
//     beside the destination ("<destination>.<random>.qmbrestore"), never
//     through an existing file or link, given the entry's modification
//     time, made durable, and only then renamed over the destination; a
//     file counts as restored once its new name is durable too;
//   - when that rename fails, the user's file is moved aside, the restored
//     copy renamed in, and the user's file put back if that fails too: no
//     failure removes both the user's file and the restored copy;
//   - a failed file leaves no temporary file behind, and the temporary
//     files an interrupted restore left in a folder are removed by the next
//     restore that writes a file there (restore_leftovers.h).
//
// Conflict modes for a destination that exists and differs from the entry
// (a file with the entry's size and modification time, to the nanosecond,
// counts as already restored in every mode):
//   "overwrite"  replace it;
//   "skip"       leave it;
//   anything else (the console sends "keep-both")
//                write the restored copy beside it as
//                "report (restored 2024-03-05 1430).docx", adding " (2)",
//                " (3)"... before the extension when that name is taken; the
//                name is claimed exclusively, so no earlier copy is replaced.
//
// Which entries are taken and where each goes is the selection rule of
// restore_select.h, which refuses unsafe point paths before anything is
// written. Entries refused as unsafe, or without a known original place,
// are logged ("Could not restore <point path>: <why>", level "warn") and
// counted as failed, so a restore that wrote nothing never looks like a
// success. A file that cannot be written is logged as "Could not restore
// <destination>: <FriendlyErr>" and counted as failed; the restore goes on.
// A file cut off by a stop counts neither as restored nor as failed.
//
// Files are written by several worker threads, each taking a run of
// neighbouring entries, and handed to one committer thread that puts them in
// place in batches while the workers write on: one flush of the volume makes
// a batch's contents durable and, after the renames, one more its names (on
// a network share each file and folder is flushed on its own;
// platform/durable.h); a failed flush fails the files of its batch. A batch
// closes at a number of files, of bytes or an age; the workers wait while
// one batch commits and the next is full. Blobs of large files are read ahead
// in parallel, only a few large files are written at once (so they finish
// one after another), and memory stays bounded by a fixed number of blobs
// in flight. A file counts as done in the progress once its content is
// written. Two entries
// with the same destination (overlapping sources) are still written one
// after the other, in selection order. Progress and log callbacks are
// called only from the calling thread, progress at most every 300 ms.
//
// Only the content and the modification time are restored; attributes and
// access lists are those a new file gets.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timeval.h"
#include "repo/point.h"
#include "repo/types.h"

namespace vw::repo {

class Repo;

// The counts of one restore; JSON keys restored, skipped, failed, bytes,
// target.
struct RestoreResult {
  int64_t Restored = 0;  // files written
  int64_t Skipped = 0;   // files left as they were
  int64_t Failed = 0;    // files that could not be written or were refused
  int64_t Bytes = 0;     // bytes written
  std::string Target;    // the target folder as given; empty for the original places

  Json ToJSON() const;
};

// What a restore ends with: the counts reached and, when it did not run to
// its end, why (ErrStopped, "nothing to restore").
struct RestoreOutcome {
  RestoreResult Result;
  std::optional<Error> Err;
};

// Receives a copy of the progress record (phase "Restoring").
using RestoreProgressFunc = std::function<void(const Progress&)>;
// Receives a level ("info", "warn", "error") and a sentence for the user.
using RestoreLogFunc = std::function<void(const std::string& level, const std::string& message)>;

// What a restore does with a destination that already exists (other than
// the very file it would write): replace it, leave it, or put the restored
// copy beside it under a keep-both name.
enum class ConflictMode { kOverwrite, kSkip, kKeepBoth };
// The mode a request names: "overwrite", "skip"; any other text keeps both.
ConflictMode ConflictModeFromText(std::string_view text);

// The suffix of files being restored.
inline constexpr std::string_view kRestoreSuffix = ".qmbrestore";

struct RestoreOptions {
  std::vector<std::string> Paths;  // point paths; an empty list is the whole point
  std::string Target;              // empty: the original places
  ConflictMode Mode = ConflictMode::kKeepBoth;
  RestoreProgressFunc Progress;    // may be empty
  RestoreLogFunc Log;              // may be empty
};

// Restores the entries of p selected by Paths below Target, or to their
// original places when Target is empty. Blocks until done; cancelling ctx
// ends it with ErrStopped and the counts reached. Progress and Log are
// called from the calling thread only.
RestoreOutcome Restore(const Repo& r, const Context& ctx, const Point& p, const RestoreOptions& opts);

// Writes one file from its blobs to dest (a Windows path) as described
// above: parent folders created, temporary name, flush, times, rename.
// onBytes (may be empty) receives the length of each piece written. Returns
// the bytes written; ErrStopped when ctx ends, ErrDamaged when the blobs do
// not add up to the entry's size, or the failure of reading or writing.
// Thread safe.
Result<int64_t> writeFile(const Repo& r, const Context& ctx, const std::string& dest,
                          const std::function<void(int64_t)>& onBytes, const Entry& e);

// --- path checks and names, shared with the mirror store ---

// Whether a "/"-separated relative path is safe to join below a folder:
// not empty, not beginning with "/", and every part a valid Windows name
// (winpath::ValidName).
bool safeRel(std::string_view path);
// Why it is not, in the user's words (winpath::NameFault of the first part
// that is no valid name), or "" when it is.
std::string relFault(std::string_view path);

// The keep-both name of dest for the time now (local time, to the minute):
// n = 1 gives "<dest less extension> (restored 2024-03-05 1430)<extension>",
// n >= 2 adds " (n)" before the extension. The extension is taken from the
// last dot after the last separator ("\" or "/"), dot included.
std::string keepBothName(std::string_view dest, const Time& now, int n = 1);
// Claims the first free keep-both name of dest by creating it exclusively
// (an empty file the restored copy then replaces); the caller removes it if
// the copy fails. Tries n = 1 to 1000.
Result<std::string> claimKeepBothName(const std::string& dest, const Time& now);

}  // namespace vw::repo

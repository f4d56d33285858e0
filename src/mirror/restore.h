// Restores from a mirror point (point.h): plain copies of the selected files
// of "Current" or of a version folder, back to their original places or
// below a target folder, with the conflict modes of the repository's
// restore (repo/restore.h).
//
// Selection: the files that the repository's restore would take
// (repo/restore_select.h); the entries it refuses (a name Windows cannot
// hold, an original folder that is not known) are logged and counted as
// failed, as the repository's restore does (RefusalLog). Nothing taken:
// "nothing to restore".
//
// Per file: a destination holding a regular file with the entry's size and
// modification time (to the nanosecond) counts as skipped in every mode;
// "skip" skips any existing destination; "overwrite" replaces it; keep-both
// claims a new "name (restored 2024-03-05 1430).ext" beside it that no
// earlier copy holds. Copies are written to their temporary names
// (copyToTemp, copy.h) and made durable in batches (kCopyBatchFiles,
// kCopyBatchBytes): one flush of the volume for the batch's contents, the
// renames over the destinations, one more flush for the names; a copy
// counts as restored once its name is durable, and a failed flush fails the
// files of its batch. So a failed file never leaves a half-written
// destination, and the old file goes only once its replacement is complete
// and on the disk; a file whose copy failed leaves no temporary file either.
// A second entry for a destination waits for the first to be in place. Failures are logged ("Could not restore <destination>:
// <cause>") and counted, and the restore goes on. A stop ends the restore
// before the next file; the file it cut off counts as failed, so a stop
// during the last file ends with the counts and no error.
//
// Runs on the caller's thread, takes no lock, and may run while a mirror run
// writes to "Current". Progress is reported once per file, before it.
#pragma once

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "mirror/run.h"
#include "repo/point.h"
#include "repo/restore.h"

namespace vw::mirror {

// Restores the entries of p selected by opts.Paths from sourceDir (the
// mirror's "Current" or the point's version folder) below opts.Target, or to
// their original places when it is empty. The outcome carries the counts
// (Target = opts.Target) and, when the restore did not run to its end, why:
// "nothing to restore", or repo::ErrStopped with the counts reached when
// files were left undone. The
// clock names keep-both copies.
repo::RestoreOutcome restoreMirror(const Context& ctx, const std::string& sourceDir, const repo::Point& p,
                                   const repo::RestoreOptions& opts, const Clock& clock = systemClock());

}  // namespace vw::mirror

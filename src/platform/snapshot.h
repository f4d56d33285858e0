// Open-file snapshots as folders: one shadow copy of a drive (vss.h),
// exposed as a directory link in the data folder's "snap" folder, which
// callers read as if it were the drive's root:
//
//   <data folder>\snap\C-1718000000123456789
//     -> "\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy7\"  (the device path and one backslash)
//
// Creation runs on a worker of its own under one process-wide lock, so the
// shadow copies of several jobs are made one after another; the caller
// waits without the lock and returns as soon as its context ends. A shadow
// copy that arrives after its caller gave up is released in the background.
//
// Removing a link, a stale entry or the snapshot only ever unlinks it:
// nothing descends into a link or deletes through it, so the drive's files
// and the shadow copy behind a link are never touched.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace vw::platform {

// One exposed shadow copy, owned by the caller between createSnapshot and
// deleteSnapshot.
struct Snapshot {
  std::string ID;      // drive letter, "-", creation time in Unix nanoseconds ("C-1718...")
  std::string Device;  // the shadow copy's device path, without trailing backslashes
  std::string Link;    // full path of the folder link; sources are read below it
  std::string Volume;  // the drive as the caller gave it ("C:")
};

// True when the drive ("C:") can have a shadow copy: fixed or removable,
// NTFS or ReFS (any case).
bool snapVolumeOK(const std::string& volume);

// Makes, exposes and registers a shadow copy of the drive ("C:"). Errors:
// "snapshot failed: VSS error: ..." (or "snapshot failed: VSS internal
// error: ..."), "snapshot link failed: <system error>", or the context's
// own error when it ended first.
Result<Snapshot> createSnapshot(const Context& ctx, const std::string& volume);

// Removes the link, then completes and releases the shadow copy. Null, or a
// snapshot already deleted, does nothing. Reports nothing.
void deleteSnapshot(const Snapshot* snapshot);

// Start-up: removes the list file of older versions and every entry left in
// the "snap" folder by an earlier run. Failures are ignored.
void cleanupSnapshots();

// "snapshots.txt" in the data folder.
std::string snapListPath();

}  // namespace vw::platform

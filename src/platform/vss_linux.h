// The shadow-copy service as the Linux build provides it.
//
// A shadow copy of a drive is a real point-in-time copy of the drive's host
// folder, made when the snapshot set is committed (DoSnapshotSet): files are
// cloned by reflink where the file system can, otherwise copied; folders,
// links, modes, owners and times are kept; nothing below a folder on another
// file system (a mount point, which is a volume of its own) is copied. The
// copy lives under the machine's state folder:
//
//   <state>/shadow-copies/HarddiskVolumeShadowCopy<N>/       the copy
//   <state>/shadow-copies/HarddiskVolumeShadowCopy<N>.lock   held by its owner
//
// and its device path \\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy<N> is
// resolved by the path map to that folder. Like the real non-persistent
// copies it ends with the backup-components object that made it, and with
// the process: a copy whose owner no longer holds its lock is removed before
// the next one is made. A second set started while one is being made (also
// by another process on the same machine) answers
// VSS_E_SNAPSHOT_SET_IN_PROGRESS.
//
// Which drives may be copied is the machine description's "shadow_copies"
// (machine.h); by default every drive but one whose host folder is the host's
// root, so the default machine never copies a whole disk. Any other drive, or
// one that is not fixed or removable, NTFS or ReFS, is "not supported".
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/vss_api.h"

namespace vw::platform::vss {

std::shared_ptr<VssSystem> NewLinuxVss();

// The folder that holds the current machine's shadow copies.
std::string ShadowCopyStore();
// The host folder of a live shadow-copy device ("HarddiskVolumeShadowCopy7",
// any case); "" when there is no such copy.
std::string ShadowCopyHostPath(std::string_view deviceName);

}  // namespace vw::platform::vss

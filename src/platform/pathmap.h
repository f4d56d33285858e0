// The path map: the one place where Windows path text becomes a host path.
//
//   "X:\a\b"            -> the drive's host folder + "/a/b"
//   "\\server\share\a"  -> the share's host folder + "/a", only while the
//                          share is connected (see drives.h connectShare)
//   "\a\b", "/home/ann" -> rooted without a drive letter: on the system drive
//   %SystemRoot%\...    -> the machine's system-folder host folder
//   "\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy7\a"
//                       -> that live shadow copy's folder + "/a" (vss_linux.h)
//   "a\b"               -> relative, passed on as "a/b"
//
// "." and ".." are resolved by the Windows rules before mapping. Names are
// looked up on the host as they are (case-sensitively); drive letters and
// share roots match without regard to case. Names that Windows can't hold
// (: * ? " < > | and control characters) give error 123.
//
// Failures carry the Windows error the caller would meet: 3 for a drive
// letter the machine lacks, 21 for a drive without its medium, 53 for a
// share that is unknown, unreachable or not connected, 67 for an unknown
// share on a known server.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vw::platform {

Result<std::string> HostPath(std::string_view winPath);

// A mapped path split at the folder that backs its drive, share, system
// folder or shadow copy: the host path is hostRoot followed by rest. Writers
// trust hostRoot (the machine's own) and enter every element of rest
// themselves. A relative path has hostRoot ".".
struct HostParts {
  std::string hostRoot;
  std::vector<std::string> rest;  // the elements below it
};
Result<HostParts> HostPathParts(std::string_view winPath);
// The Windows path of a host path, through the drive, system folder or
// connected share that holds it (longest match); "" when none does.
std::string WindowsPath(std::string_view hostPath);

// The Windows system folder: the machine's %SystemRoot%, else
// %SystemDrive%\Windows (cleaned).
std::string SystemRoot();

// Share connections of the process (the service's logon session). Keyed by
// share root, compared without regard to case. Used by the share stand-in.
struct ShareConnection {
  std::string root;  // "\\server\share" as connected
  std::string user;  // "" when made with the service account
};
bool IsShareConnected(std::string_view root);
std::vector<ShareConnection> ShareConnections();
void AddShareConnection(ShareConnection c);
// Removes the connection; false when none existed.
bool RemoveShareConnection(std::string_view root);

}  // namespace vw::platform

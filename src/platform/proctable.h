// The process table: the running processes with the file each runs, ending
// a process, and the debug privilege that lets an administrator end
// processes of other accounts (the service's).
//
// On Linux the table is /proc: a process's file is its executable's host
// path turned into a Windows path through the path map (platform/pathmap.h);
// an executable that was deleted or replaced since it started still counts
// under the path it ran from. Processes whose file lies on no drive of the
// simulated computer are listed with an empty path.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace vw::platform {

struct ProcessEntry {
  int64_t pid = 0;
  std::string image;  // full Windows path of the executable; "" when unknown
};

// Every process of the computer but this one.
std::vector<ProcessEntry> ListProcesses();
// Ends the process (on Linux with SIGKILL; the exit code is what Windows
// would record). A process that is gone gives 87, one that may not be
// opened for termination 5.
Status TerminateProcess(int64_t pid, uint32_t exitCode);
// Enables "SeDebugPrivilege" in this process's token; fails (1300) when the
// token does not hold it, as an unelevated one does not.
Status EnableDebugPrivilege();

// MoveFileEx with MOVEFILE_DELAY_UNTIL_REBOOT and no target: the file or
// empty folder is deleted when the computer next starts. The request is
// kept in the registry value "PendingFileRenameOperations" of
// "SYSTEM\CurrentControlSet\Control\Session Manager" (pairs of "\??\" + path
// and "" for a deletion), as Windows keeps it. Only an elevated process may
// ask (else 5).
Status DeleteAtRestart(const std::string& path);
// The paths that are to be deleted at the next start, oldest first.
std::vector<std::string> PendingRestartDeletes();

}  // namespace vw::platform

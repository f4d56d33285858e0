// Reaching a job's folders: network shares connected with saved
// credentials, and the destination found again also when its drive letter
// changed.
//
// Used by backups, checks, restores, imaging and the console's folder
// browser. Neither function keeps state or takes a lock; share connections
// belong to the process (platform/drives.h), so a share that two runs
// connect stays connected until both have disconnected it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/config.h"

namespace vw::engine {

// A log step: level ("info", "warn", "error") and message (the same type
// as the manager's LogStep).
using LogStep = std::function<void(std::string_view level, std::string_view msg)>;
// Closes what prepareNetwork opened; call it once, when the work is done.
using DisconnectStep = std::function<void()>;

// Connects the share of every path that begins with "\\" with the first
// saved credential (settings.Network, in order) whose path, without
// trailing backslashes, equals the path or is a folder above it (compared
// without regard to case). A stored password that cannot be read is logged
// at "warn" and the next credential is tried; a failed connection is logged
// at "warn" and ends the search for that path. A path without a matching
// credential is left as it is (it may be open to the service's account).
// Passwords are never logged. log may be empty.
DisconnectStep prepareNetwork(const std::vector<std::string>& paths, const LogStep& log,
                              const Settings& settings);

// The job's destination folder, or nullopt when it cannot be reached:
//  1. the destination itself when it is an existing folder;
//  2. when the job remembers its drive's serial (DestVol) and the
//     destination has a drive letter: the same folder on the first lettered
//     drive with that serial, when it exists (logged at "info" as
//     "Backup drive found as E: (it was D:)") or can be created;
//  3. the destination created with its parents, when the root of its drive
//     or share exists.
std::optional<std::string> resolveDest(const Job& job, const LogStep& log);

}  // namespace vw::engine

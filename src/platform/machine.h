// The simulated computer.
//
// On Linux the Windows facilities answer from one machine description: a
// JSON file named by the environment variable VW_MACHINE. Without it a
// built-in default serves: drive C: is the host root "/", fixed, NTFS, the
// system drive, and the computer name is the host name.
//
// Description (every member optional; unknown members are ignored, so later
// additions such as disks, partitions, SQL Server instances or registry
// values can be read from `raw`):
//
//   {
//     "computer_name": "OFFICE-PC",
//     "os": {"product_type": "workstation" | "server",
//            "product_name": "Windows 10 Pro", "current_build": "22621",
//            "display_version": "23H2"},
//     "environment": {"SystemDrive": "C:", "SystemRoot": "C:\\Windows",
//                     "ProgramData": "C:\\ProgramData"},
//     "drives": [{"letter": "C", "host": "c-drive", "label": "System",
//                 "type": "fixed", "fs": "NTFS", "serial": "0A1B2C3D",
//                 "total": 1000000 | "host", "free": 500000 | "host",
//                 "present": true}],
//     "shares": [{"unc": "\\\\nas\\backup", "host": "nas-backup",
//                 "user": "ann", "password": "secret", "reachable": true,
//                 "connect_result": 1222}],
//     "shadow_copies": ["C", "D"],
//     "state_dir": "machine-state",
//     "system_root_host": "windows",
//     "machine_key": "machine.key"
//   }
//
// Relative host folders are taken from the description's own folder.
// Drive types: "removable", "fixed", "network", "cdrom", "ramdisk",
// "unknown". Sizes: bytes, "host" to measure the host folder, or missing for
// unknown (-1). "present": false is a drive without its medium. A share's
// "connect_result" forces the result code of every connection attempt (to
// simulate, for example, 1222 "no network").
//
// "shadow_copies" lists the drives whose shadow copies the stand-in may make
// (vss_linux.h), each a real copy of the drive's host folder; without it,
// every drive but one whose host folder is the host's root "/", so that the
// built-in machine never copies a whole disk.
//
// State folder: stand-ins that change the machine keep their files there
// (default: the description's path with ".state" added; for the built-in
// machine $XDG_STATE_HOME/vaultwick-machine or ~/.local/state/...). The
// Windows system folder (%SystemRoot%) is always backed by a host folder of
// its own ("system_root_host", default <state>/Windows), where the layer
// places the stand-in programs (see winsys.h).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vw::platform {

struct DriveDesc {
  char letter = 'C';             // upper case
  std::string host;              // host folder (absolute)
  std::string label;
  std::string type = "fixed";
  std::string fs = "NTFS";
  std::optional<uint32_t> serial;  // unknown when missing
  // Sizes in bytes; nullopt = measure the host folder; -1 = unknown.
  std::optional<int64_t> total = -1;
  std::optional<int64_t> free = -1;
  bool present = true;           // false: no medium inserted
};

struct ShareDesc {
  std::string unc;               // "\\server\share"
  std::string host;              // host folder (absolute)
  std::string user;              // empty: open to the service account
  std::string password;
  bool reachable = true;
  int connectResult = 0;         // non-zero forces this result
};

struct OSDesc {
  bool hasRegistry = false;      // false: the CurrentVersion key is missing
  bool server = false;
  std::string productName;
  std::string currentBuild;
  std::string displayVersion;
};

struct Machine {
  std::string file;              // description file ("" for the built-in one)
  std::string computerName;
  OSDesc os;
  std::map<std::string, std::string> env;  // names as written
  std::vector<DriveDesc> drives;
  std::vector<ShareDesc> shares;
  std::optional<std::vector<char>> shadowCopies;  // upper-case letters; nullopt: the default rule
  std::string stateDir;          // host folder
  std::string systemRootHost;    // host folder backing %SystemRoot%
  std::string machineKey;        // host path of the data-protection key
  Json raw;                      // the whole description

  const DriveDesc* Drive(char letter) const;  // any case
  // Share by root "\\server\share" (case-insensitive); nullptr when unknown.
  const ShareDesc* Share(const std::string& root) const;
  bool KnowsServer(const std::string& server) const;
  // Whether the shadow-copy stand-in may copy this drive's folder.
  bool MayShadowCopy(char letter) const;
  // Environment variable of the machine (name case-insensitive).
  std::optional<std::string> Env(const std::string& name) const;
};

// The built-in machine.
Machine DefaultMachine();
// Parses a description; `file` names it in messages and anchors relative
// folders.
Result<Machine> ParseMachine(std::string_view text, const std::string& file);
// Reads and parses a description file. Errors name the file and the fault.
Result<Machine> LoadMachine(const std::string& file);

// The process-wide machine: on first use the description named by
// VW_MACHINE (or the built-in one). A description that can't be read or is
// malformed stops the program with one message on stderr and exit code 2.
std::shared_ptr<const Machine> CurrentMachine();
// Installs a machine (nullptr: read VW_MACHINE again on next use). Also
// drops every share connection. Tests call it before starting work.
void SetMachine(std::shared_ptr<const Machine> m);
// Reads the current machine's description and state folder again, after a
// stand-in program changed its disks, keeping the share connections (unlike
// SetMachine). A description that can no longer be read keeps the old one.
void RefreshMachine();

// An environment variable as the program sees it on the simulated computer:
// the process environment when it holds the name (the service's own
// environment, e.g. QMB_DATA), else the machine's environment. nullopt when
// neither has it.
std::optional<std::string> Getenv(const std::string& name);

}  // namespace vw::platform

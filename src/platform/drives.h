// Drives, volumes, the operating system's name and network shares.
//
// Query functions never fail: unknown facts are "" or -1, "Windows"
// (osName) or "other" (driveType). On Linux every answer comes from the
// machine description (machine.h); sizes marked "host" are measured on the
// drive's host folder.
//
// Share connections belong to the process (the service's logon) and are
// seen by every routine until cancelled. The stand-in decides each
// connection attempt from the description: an unknown server or an
// unreachable share gives 53, an unknown share on a known server 67, a wrong
// user or password 1326, another connection to the same server under other
// credentials 1219; a share's "connect_result" forces its result.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vw::platform {

struct DriveInfo {
  std::string root;    // "D:\"
  std::string label;
  std::string type;    // "removable", "fixed", "network", "cdrom", "other"
  std::string fs;
  int64_t total = -1;
  int64_t free = -1;
  std::string serial;  // 8 upper-case hex digits; "" when unknown
};
// Keys in the order root, label, type, fs, total, free, serial.
Json ToJSON(const DriveInfo& d);

struct VolumeInfo {
  std::string label;
  std::string fs;
  std::string serial;
};

struct DiskSpace {
  int64_t free = -1;
  int64_t total = -1;
};

bool isServerOS();
std::string osName();
std::string driveType(const std::string& root);
VolumeInfo volumeInfo(const std::string& root);
DiskSpace diskSpace(const std::string& path);
std::vector<DriveInfo> listDrives();
std::string volumeSerialOf(const std::string& path);
std::string shareRoot(const std::string& path);
// "invalid network path", "network location not reachable: <root>",
// "network username or password is wrong for <root>" or
// "cannot connect to <root> (error <code>)".
Status connectShare(const std::string& path, const std::string& user, const std::string& password);
void disconnectShare(const std::string& path);

// The connection stand-in's two calls, as the network-connection API has
// them (result codes): exposed for tests of the result mapping.
int addConnection(const std::string& root, const std::string& user, const std::string& password, bool withCredentials);
int cancelConnection(const std::string& root, bool force);

}  // namespace vw::platform

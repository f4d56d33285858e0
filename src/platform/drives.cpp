/*
 * Describes drives and decides share connections from the machine description, measuring the host
 * only where a size is not given there. listDrives builds each entry through driveType, volumeInfo
 * and diskSpace, so the list agrees with the single queries. connectShare reduces a path to its
 * share root, lets addConnection judge it and turns the result code into an error text. Accepted
 * connections go into a shared list, which later attempts are checked against.
 */
#include "platform/drives.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdio>
#include <cstdlib>

#include "base/text.h"
#include "base/winpath.h"
#include "platform/machine.h"
#include "platform/pathmap.h"

namespace vw::platform {

namespace {

constexpr int kErrBadNetPath = 53;
constexpr int kErrBadNetName = 67;
constexpr int kErrSessionCredentialConflict = 1219;
constexpr int kErrLogonFailure = 1326;
constexpr int kErrNotConnected = 2250;

// Null stands both for a root that names no drive letter, such as a share, and for a letter the
// machine lacks.
const DriveDesc* driveOfRoot(const Machine& m, const std::string& root) {
  std::string dr = winpath::DriveRoot(root);
  if (dr.empty()) return nullptr;
  return m.Drive(dr[0]);
}

// \\nas\images gives "nas". The root must have its two leading backslashes, since substr throws on
// text shorter than two characters.
std::string serverOf(const std::string& root) { return Split(root.substr(2), "\\")[0]; }

// Block counts are in units of f_frsize, and f_bavail leaves out blocks reserved for root: 1000
// available blocks of 4096 bytes give 4096000. A failed call leaves both sizes at -1.
DiskSpace measure(const std::string& host) {
  struct statvfs sv;
  if (::statvfs(host.c_str(), &sv) != 0) return {};
  return {static_cast<int64_t>(sv.f_bavail) * static_cast<int64_t>(sv.f_frsize),
          static_cast<int64_t>(sv.f_blocks) * static_cast<int64_t>(sv.f_frsize)};
}

}  // namespace

Json ToJSON(const DriveInfo& d) {
  Json j;
  j["root"] = d.root;
  j["label"] = d.label;
  j["type"] = d.type;
  j["fs"] = d.fs;
  j["total"] = d.total;
  j["free"] = d.free;
  j["serial"] = d.serial;
  return j;
}

bool isServerOS() { return CurrentMachine()->os.server; }

std::string osName() {
  auto m = CurrentMachine();
  if (!m->os.hasRegistry) return "Windows";
  std::string name = m->os.productName;
  // The build number decides: Windows 11 kept the product name of 10.
  char* end = nullptr;
  long build = std::strtol(m->os.currentBuild.c_str(), &end, 10);
  if (m->os.currentBuild.empty() || *end != '\0') build = 0;
  // Build 22631 turns "Windows 10 Pro" into "Windows 11 Pro". An empty build or one with trailing
  // text was set to 0 above and keeps the name, as does a server.
  if (build >= 22000 && !m->os.server) {
    if (auto pos = name.find("Windows 10"); pos != std::string::npos) name.replace(pos, 10, "Windows 11");
  }
  if (!m->os.displayVersion.empty()) name += " " + m->os.displayVersion;
  return name;
}

std::string driveType(const std::string& root) {
  auto m = CurrentMachine();
  const DriveDesc* d = driveOfRoot(*m, root);
  if (!d) return "other";
  if (d->type == "removable" || d->type == "fixed" || d->type == "network" || d->type == "cdrom") return d->type;
  return "other";
}

VolumeInfo volumeInfo(const std::string& root) {
  auto m = CurrentMachine();
  const DriveDesc* d = driveOfRoot(*m, root);
  if (!d || !d->present) return {};
  VolumeInfo vi;
  vi.label = d->label;
  vi.fs = d->fs;
  // This tests whether a serial is given, not its value, so a serial of 0 still yields "00000000".
  if (d->serial) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X", *d->serial);
    vi.serial = buf;
  }
  return vi;
}

DiskSpace diskSpace(const std::string& path) {
  auto host = HostPath(path);
  if (!host) return {};
  struct stat st;
  // A path missing on the host gives -1 for both sizes even when the description has figures for
  // its drive.
  if (::stat(host->c_str(), &st) != 0) return {};
  auto m = CurrentMachine();
  std::optional<int64_t> total, free;
  std::string vol = winpath::VolumeName(winpath::Clean(path));
  // A path without a volume is taken to be on the system drive, C unless SystemDrive says
  // otherwise. Longer volume names, such as shares, skip the description and are measured on the
  // host.
  if (vol.size() == 2 || vol.empty()) {
    char letter = 'C';
    if (vol.size() == 2) {
      letter = vol[0];
    } else if (auto sd = m->Env("SystemDrive"); sd && sd->size() == 2) {
      letter = (*sd)[0];
    }
    const DriveDesc* d = m->Drive(letter);
    if (!d) return {};
    total = d->total;
    free = d->free;
  }
  if (!total || !free) {
    // Measured on the host: the folder that backs the path.
    DiskSpace ds = measure(*host);
    // Each figure is filled in by itself, so a described total can stand beside a measured free
    // size.
    if (!total) total = ds.total;
    if (!free) free = ds.free;
  }
  if (*total < 0 || *free < 0) return {};
  return {*free, *total};
}

std::vector<DriveInfo> listDrives() {
  auto m = CurrentMachine();
  std::vector<DriveInfo> out;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    if (!m->Drive(letter)) continue;
    DriveInfo d;
    d.root = std::string(1, letter) + ":\\";
    d.type = driveType(d.root);
    if (d.type == "cdrom") continue;
    VolumeInfo vi = volumeInfo(d.root);
    d.label = vi.label;
    d.fs = vi.fs;
    d.serial = vi.serial;
    DiskSpace ds = diskSpace(d.root);
    d.free = ds.free;
    d.total = ds.total;
    // Drops removable drives with no usable size, whether 0 or the unknown -1. Other drives stay
    // listed with -1.
    if (d.type == "removable" && d.total < 1) continue;
    out.push_back(std::move(d));
  }
  return out;
}

std::string volumeSerialOf(const std::string& path) {
  std::string vol = winpath::VolumeName(path);
  if (vol.size() != 2) return "";
  return volumeInfo(ToUpperAscii(vol) + "\\").serial;
}

std::string shareRoot(const std::string& path) { return winpath::ShareRoot(path); }

// The checks run in a fixed order: a forced result, then whether the share exists and is
// reachable, then a credential conflict, and the password last. A wrong password is therefore
// reported as a conflict while the server is in use under another user.
int addConnection(const std::string& root, const std::string& user, const std::string& password,
                  bool withCredentials) {
  auto m = CurrentMachine();
  const ShareDesc* s = m->Share(root);
  if (s && s->connectResult != 0) return s->connectResult;
  if (!s) return m->KnowsServer(serverOf(root)) ? kErrBadNetName : kErrBadNetPath;
  if (!s->reachable) return kErrBadNetPath;
  std::string asUser = withCredentials ? user : "";
  // One logon session holds one set of credentials per server.
  for (const auto& c : ShareConnections()) {
    // Servers are compared, not shares: a connection to \\nas\a as one user blocks \\nas\b as
    // another.
    if (EqualFoldAscii(serverOf(c.root), serverOf(root)) && !EqualFoldAscii(c.user, asUser))
      return kErrSessionCredentialConflict;
  }
  // A share with no user of its own accepts any credentials. Otherwise the user name is matched
  // without case and the password exactly.
  if (!s->user.empty() && (!EqualFoldAscii(asUser, s->user) || password != s->password || !withCredentials))
    return kErrLogonFailure;
  AddShareConnection({s->unc, asUser});
  return 0;
}

int cancelConnection(const std::string& root, bool /*force*/) {
  return RemoveShareConnection(root) ? 0 : kErrNotConnected;
}

Status connectShare(const std::string& path, const std::string& user, const std::string& password) {
  std::string root = shareRoot(path);
  if (root.empty()) return Fail("invalid network path");
  bool withCreds = !user.empty();
  int rc = addConnection(root, user, password, withCreds);
  // An earlier connection under other credentials is dropped and the attempt made once more. A
  // second conflict ends in the default branch below.
  if (rc == kErrSessionCredentialConflict) {
    cancelConnection(root, true);
    rc = addConnection(root, user, password, withCreds);
  }
  switch (rc) {
    case 0:
      return Ok();
    case 53:
    case 67:
    // No check in addConnection yields 1222 or 86; they arrive only as a share's forced result.
    case 1222:
      return Fail(Error::System(rc, "network location not reachable: " + root));
    case 86:
    case 1326:
      return Fail(Error::System(rc, "network username or password is wrong for " + root));
    default:
      return Fail(Error::System(rc, "cannot connect to " + root + " (error " + std::to_string(rc) + ")"));
  }
}

void disconnectShare(const std::string& path) {
  std::string root = shareRoot(path);
  if (root.empty()) return;
  cancelConnection(root, true);
}

}  // namespace vw::platform

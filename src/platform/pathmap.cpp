/*
 * Translates between Windows path text and host paths, using the drives, shares and system folder
 * of the current machine. HostPathParts makes the decisions: it cleans the path, sorts it into
 * relative, drive, shadow copy or share, and pairs a host folder with the remaining elements,
 * which HostPath joins into one string. WindowsPath goes the other way by finding the longest host
 * folder that holds the path. Both directions depend on the process-wide list of share
 * connections, which is reached under one mutex.
 */
#include "platform/pathmap.h"

#include <cctype>
#include <mutex>

#include "base/text.h"
#include "base/winpath.h"
#include "platform/fs.h"
#include "platform/machine.h"
#include "platform/vss_linux.h"

namespace vw::platform {

namespace {

std::mutex g_connMu;  // guards g_conns
std::vector<ShareConnection> g_conns;

// A slash is added only where one is lacking: "/srv/c" with a and b gives "/srv/c/a/b", and "/"
// with a gives "/a" rather than "//a".
std::string joinHost(const std::string& base, const std::vector<std::string>& elems) {
  if (base.empty() && elems.empty()) return std::string(1, '/');
  std::string out = base;
  for (const auto& e : elems) {
    if (out.empty() || out.back() != '/') out += '/';
    out += e;
  }
  return out;
}

// True when host path p equals prefix or lies inside it.
bool hostUnder(std::string_view p, std::string_view prefix, std::string_view& rest) {
  while (prefix.size() > 1 && prefix.back() == '/') prefix.remove_suffix(1);
  // The root needs its own case because its slash is already part of the prefix: in "/home" the
  // character after "/" is "h", so the boundary test below would refuse it.
  if (prefix == "/") {
    if (p.empty() || p[0] != '/') return false;
    rest = p.substr(1);
    return true;
  }
  if (!HasPrefix(p, prefix)) return false;
  if (p.size() == prefix.size()) {
    rest = {};
    return true;
  }
  // The match must end at an element boundary, so "/srv/cd" does not count as inside "/srv/c".
  if (p[prefix.size()] != '/') return false;
  rest = p.substr(prefix.size() + 1);
  return true;
}

// An absolute SystemRoot wins. Otherwise the folder is Windows on SystemDrive, or "C:\Windows"
// when that variable is unset or not two characters long.
std::string systemRootWin(const Machine& m) {
  auto v = m.Env("SystemRoot");
  if (v && winpath::IsAbs(*v)) return winpath::Clean(*v);
  auto sd = m.Env("SystemDrive");
  std::string drive = sd && sd->size() == 2 ? *sd : "C:";
  return winpath::Clean(drive + "\\Windows");
}

}  // namespace

std::string SystemRoot() { return systemRootWin(*CurrentMachine()); }

Result<HostParts> HostPathParts(std::string_view winPath) {
  auto m = CurrentMachine();
  // Cleaning comes first, so the prefix tests and the element list below work on a path whose "."
  // and ".." are already resolved.
  std::string clean = winpath::Clean(winPath);
  std::string vol = winpath::VolumeName(clean);
  bool rooted = !clean.empty() && winpath::IsSeparator(clean[0]) && vol.empty();

  if (vol.empty() && !rooted) {
    // Relative: stays relative on the host.
    if (clean == ".") return HostParts{".", {}};
    auto parts = Split(clean, "\\");
    for (const auto& e : parts)
      if (winpath::HasInvalidChar(e)) return Fail(WinErr(123));
    return HostParts{".", std::move(parts)};
  }
  if (rooted) {
    // "\a\b" gets the system drive put in front, for example "D:\a\b", and then follows the same
    // route as a path with a letter.
    auto sd = m->Env("SystemDrive");
    vol = sd && sd->size() == 2 && sd->at(1) == ':' ? *sd : "C:";
    clean = winpath::Clean(vol + clean);
  }
  auto elems = winpath::Elements(clean);
  for (const auto& e : elems)
    if (winpath::HasInvalidChar(e)) return Fail(WinErr(123));

  if (vol.size() == 2) {
    // The system folder first: it is backed by a host folder of its own.
    std::string sysroot = systemRootWin(*m);
    if (!m->systemRootHost.empty() && winpath::HasPrefixFold(clean, sysroot)) {
      auto rootElems = winpath::Elements(sysroot);
      // Both lists start below the drive, so dropping as many elements as the system folder has
      // leaves the part inside it: for "C:\Windows\System32" with "C:\Windows" that is System32.
      std::vector<std::string> rest(elems.begin() + static_cast<long>(rootElems.size()), elems.end());
      return HostParts{m->systemRootHost, std::move(rest)};
    }
    const DriveDesc* d = m->Drive(vol[0]);
    if (!d) return Fail(WinErr(kErrPathNotFound));
    // The letter exists but has no medium or host folder behind it, which is error 21 rather than
    // the 3 of an unknown letter.
    if (!d->present || d->host.empty()) return Fail(WinErr(21));
    return HostParts{d->host, std::move(elems)};
  }

  // A shadow copy's device (\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopyN):
  // the stand-in's copy while it lives.
  std::string root = winpath::ShareRoot(clean);
  if (EqualFoldAscii(root, "\\\\?\\GLOBALROOT")) {
    // Two elements are required, Device and the copy's name, which also makes the begin() + 2
    // below valid.
    if (elems.size() < 2 || !EqualFoldAscii(elems[0], "Device")) return Fail(WinErr(kErrPathNotFound));
    std::string copy = vss::ShadowCopyHostPath(elems[1]);
    if (copy.empty()) return Fail(WinErr(kErrPathNotFound));
    return HostParts{copy, std::vector<std::string>(elems.begin() + 2, elems.end())};
  }

  // UNC: reachable only through a connection.
  const ShareDesc* s = m->Share(root);
  if (!s) {
    // Skips the two leading backslashes, so the first piece is the server name. It decides between
    // 67, a known server without that share, and 53.
    auto server = Split(root.substr(2), "\\")[0];
    return Fail(WinErr(m->KnowsServer(server) ? 67 : 53));
  }
  if (!s->reachable || !IsShareConnected(root)) return Fail(WinErr(53));
  // Elements of a UNC path begin after the share.
  return HostParts{s->host, std::move(elems)};
}

Result<std::string> HostPath(std::string_view winPath) {
  VW_ASSIGN(HostParts p, HostPathParts(winPath));
  // A relative path is returned without a leading "./", so "a\b" becomes "a/b".
  if (p.hostRoot == ".") return p.rest.empty() ? std::string(".") : Join(p.rest, "/");
  return joinHost(p.hostRoot, p.rest);
}

std::string WindowsPath(std::string_view hostPath) {
  auto m = CurrentMachine();
  std::string best;
  size_t bestLen = 0;
  bool found = false;
  auto consider = [&](const std::string& hostRoot, const std::string& winRoot) {
    std::string_view rest;
    if (hostRoot.empty() || !hostUnder(hostPath, hostRoot, rest)) return;
    // On equal length the earlier candidate stays, so a drive wins over the system folder, and
    // both win over a share. A longer root replaces a shorter one: "/srv/c/win" beats "/srv/c" for
    // "/srv/c/win/a".
    if (found && hostRoot.size() <= bestLen) return;
    found = true;
    bestLen = hostRoot.size();
    best = rest.empty() ? winRoot : winpath::Join(winRoot, std::string(rest));
  };
  for (const auto& d : m->drives) {
    if (d.present) consider(d.host, std::string(1, d.letter) + ":\\");
  }
  consider(m->systemRootHost, systemRootWin(*m));
  // ShareConnections returns a copy, so the lock is not held while the machine's shares are looked
  // up.
  for (const auto& c : ShareConnections()) {
    if (const ShareDesc* s = m->Share(c.root)) consider(s->host, s->unc);
  }
  return best;
}

// Takes g_connMu itself. The mutex is not recursive, so code already holding it must not call
// this.
bool IsShareConnected(std::string_view root) {
  std::lock_guard<std::mutex> lk(g_connMu);
  for (const auto& c : g_conns)
    if (EqualFoldAscii(c.root, root)) return true;
  return false;
}

std::vector<ShareConnection> ShareConnections() {
  std::lock_guard<std::mutex> lk(g_connMu);
  return g_conns;
}

// Replaces an entry whose root matches without regard to case, including its spelling and user.
// This keeps at most one entry per share, which is why RemoveShareConnection can stop at its first
// match.
void AddShareConnection(ShareConnection c) {
  std::lock_guard<std::mutex> lk(g_connMu);
  for (auto& old : g_conns) {
    if (EqualFoldAscii(old.root, c.root)) {
      old = std::move(c);
      return;
    }
  }
  g_conns.push_back(std::move(c));
}

bool RemoveShareConnection(std::string_view root) {
  std::lock_guard<std::mutex> lk(g_connMu);
  for (auto it = g_conns.begin(); it != g_conns.end(); ++it) {
    if (EqualFoldAscii(it->root, root)) {
      g_conns.erase(it);
      return true;
    }
  }
  return false;
}

// After this, paths on shares the machine knows fail with error 53 until AddShareConnection is
// called again.
void dropAllShareConnections() {
  std::lock_guard<std::mutex> lk(g_connMu);
  g_conns.clear();
}

}  // namespace vw::platform

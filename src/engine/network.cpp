/*
 * Opens network shares with saved credentials and turns a job's configured destination into a
 * folder that exists now. A caller connects first and resolves afterwards, because the folder
 * tests in the second step can only see a share that is already reachable. Failures to connect are
 * logged, not returned, so they show up later as a destination that cannot be resolved.
 */
#include "engine/network.h"

#include "base/text.h"
#include "base/winpath.h"
#include "platform/drives.h"
#include "platform/fs.h"
#include "platform/winsys.h"

namespace vw::engine {

namespace {

bool isUNC(std::string_view p) { return p.size() >= 2 && p[0] == '\\' && p[1] == '\\'; }

// The credential covers the path: the same share or folder, or one above it.
bool credentialMatches(std::string_view path, std::string_view credPath) {
  while (!credPath.empty() && credPath.back() == '\\') credPath.remove_suffix(1);
  // A credential with an empty path, or one of backslashes only, matches nothing instead of every
  // share.
  if (credPath.empty()) return false;
  if (EqualFoldAscii(path, credPath)) return true;
  // The added backslash keeps the match on whole folder names: "\\nas\back" covers
  // "\\nas\back\pc1" but not "\\nas\backup".
  return HasPrefix(ToLowerAscii(path), ToLowerAscii(credPath) + "\\");
}

void logTo(const LogStep& log, std::string_view level, const std::string& msg) {
  if (log) log(level, msg);
}

}  // namespace

DisconnectStep prepareNetwork(const std::vector<std::string>& paths, const LogStep& log,
                              const Settings& settings) {
  std::vector<std::string> connected;
  for (const auto& path : paths) {
    if (!isUNC(path)) continue;
    for (const auto& cred : settings.Network) {
      if (!credentialMatches(path, cred.Path)) continue;
      auto password = platform::unprotect(cred.PassEnc);
      if (!password) {
        logTo(log, "warn", "Network password for " + cred.Path + ": " + password.error().message());
        continue;
      }
      if (auto st = platform::connectShare(path, cred.User, *password); !st) {
        logTo(log, "warn", st.error().message());
      } else {
        connected.push_back(path);
      }
      break;
    }
  }
  // The step owns its list and refers to neither settings nor log, so it may outlive both.
  return [connected = std::move(connected)] {
    for (const auto& p : connected) platform::disconnectShare(p);
  };
}

std::optional<std::string> resolveDest(const Job& job, const LogStep& log) {
  const std::string& dest = job.Dest;
  if (platform::IsDir(dest)) return dest;

  if (!job.DestVol.empty() && dest.size() >= 2 && dest[1] == ':') {
    for (const auto& d : platform::listDrives()) {
      if (d.serial != job.DestVol) continue;
      // With "D:\Backups\PC1" and a drive root "E:\", the rest becomes "Backups\PC1" and the
      // candidate "E:\Backups\PC1".
      std::string_view rest = std::string_view(dest).substr(2);
      while (!rest.empty() && rest.front() == '\\') rest.remove_prefix(1);
      std::string candidate = d.root + std::string(rest);
      if (platform::IsDir(candidate)) {
        logTo(log, "info",
              "Backup drive found as " + d.root.substr(0, 2) + " (it was " + dest.substr(0, 2) + ")");
        return candidate;
      }
      if (platform::fs().MkdirAll(candidate, 0755)) return candidate;
      // Only the first drive with the serial is tried; if that fails, the configured path still
      // gets its chance below.
      break;
    }
  }

  const std::string vol = winpath::VolumeName(dest);
  if (vol.empty()) return std::nullopt;
  if (!platform::IsDir(vol + "\\")) return std::nullopt;
  if (platform::fs().MkdirAll(dest, 0755)) return dest;
  return std::nullopt;
}

}  // namespace vw::engine

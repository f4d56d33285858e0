// Removal of version 1 (installed as "Morvane Plovermark") and the one-time
// carry-over of its settings, history and logs into the data folder.
//
// Its settings are carried over only when version 1 was really installed
// (its service or uninstall entry was found, now or by an earlier
// installation) and its data folder belongs to the system or the
// administrators: the program-data folder is open to every user, and a
// settings file planted there would otherwise hand the service commands to
// run.
#include <array>

#include "app/winservice.h"
#include "base/winpath.h"
#include "platform/fs.h"
#include "platform/machine.h"
#include "platform/winsys.h"

namespace vw::app {

using namespace platform;

namespace {

const char* const kOldService = "MorvanePlovermark";
const char* const kOldUninstallKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\MorvanePlovermark";
const char* const kOldName = "Morvane Plovermark";
// In the data folder: version 1 was found installed on this computer.
const char* const kFoundMarker = "v1-installed";

// A base folder from the environment; nullopt when unset, empty or not a
// full path (nothing is ever done relative to the working folder).
std::optional<std::string> baseDir(const char* var) {
  auto v = Getenv(var);
  if (!v || v->empty() || !winpath::IsAbs(*v)) return std::nullopt;
  return *v;
}

// Copies one file byte for byte, written with mode 0600; links are neither
// read through nor written through.
Status copyFile(const std::string& from, const std::string& to) {
  VW_ASSIGN(FileInfo fi, fs().Lstat(from));
  if (!fi.isRegular || fi.isLink) return Fail("not a file: " + from);
  VW_ASSIGN(auto in, fs().OpenRead(from));
  VW_ASSIGN(auto out, fs().Create(to, CreateMode::kTruncate, 0600));
  std::string buf(1 << 16, '\0');
  for (;;) {
    VW_ASSIGN(size_t n, in->Read(buf.data(), buf.size()));
    if (n == 0) break;
    VW_TRY(out->Write(std::string_view(buf.data(), n)));
  }
  return out->Close();
}

bool ownedBySystem(const std::string& path) {
  auto fi = fs().Lstat(path);
  if (!fi || !fi->isDir || fi->isLink) return false;
  auto owner = FileOwner(path);
  return owner && (*owner == kSidSystem || *owner == kSidAdministrators);
}

void carryOverSettings() {
  auto programData = baseDir("ProgramData");
  if (!programData) return;
  const std::string old = winpath::Join(*programData, kOldName);
  if (!Exists(winpath::Join(old, "config.json"))) return;
  const std::string cur = dataDir();
  if (Exists(winpath::Join(cur, "config.json"))) return;
  if (!ownedBySystem(old)) return;
  for (const char* name : {"config.json", "states.json", "sizes.json", "history.jsonl"}) {
    (void)copyFile(winpath::Join(old, name), winpath::Join(cur, name));
  }
  auto logs = fs().ReadDir(winpath::Join(old, "logs"));
  if (!logs) return;
  const std::string curLogs = winpath::Join(cur, "logs");
  (void)fs().MkdirAll(curLogs, 0700);
  for (const auto& e : *logs) {
    if (e.isDir || e.isLink) continue;
    (void)copyFile(winpath::Join({old, "logs", e.name}), winpath::Join(curLogs, e.name));
  }
}

}  // namespace

void removeOldBuild(ServiceManager& m) {
  bool found = false;
  if (auto s = m.Open(kOldService, SERVICE_ALL_ACCESS)) {
    found = true;
    (void)(*s)->Control(SERVICE_CONTROL_STOP);
    waitStopped(**s);
    (void)(*s)->Delete();
  }
  if (RegKeyExists(kOldUninstallKey)) found = true;
  (void)RegDeleteKey(kOldUninstallKey);
  if (found) (void)WriteWholeFile(winpath::Join(dataDir(), kFoundMarker), "", 0600);

  const std::string link = std::string(kOldName) + ".lnk";
  if (auto pub = baseDir("PUBLIC")) (void)fs().Remove(winpath::Join({*pub, "Desktop", link}));
  if (auto pd = baseDir("ProgramData")) {
    (void)fs().Remove(winpath::Join({*pd, "Microsoft", "Windows", "Start Menu", "Programs", link}));
  }
  // The folder's tree is removed without following any link or junction in
  // it (the facade unlinks them).
  if (auto pf = baseDir("ProgramFiles")) (void)fs().RemoveAll(winpath::Join(*pf, kOldName));

  if (oldBuildWasInstalled()) carryOverSettings();
}

bool oldBuildWasInstalled() {
  if (Exists(winpath::Join(dataDir(), kFoundMarker))) return true;
  if (RegKeyExists(kOldUninstallKey)) return true;
  auto m = ConnectServiceManager(SC_MANAGER_CONNECT);
  return m && (*m)->Open(kOldService, SERVICE_QUERY_STATUS).has_value();
}

}  // namespace vw::app

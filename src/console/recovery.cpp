/*
 * Reports what this computer has for making a recovery medium, and starts a build once the request
 * has passed its checks. Both handlers ask media_ for the media object, which may be null: the
 * status then shows empty facts and a build is refused. usbList joins the drives with the job
 * destinations, which lets the build handler turn down a drive that holds backups. The disk number
 * and size that go to the builder come from that fresh list, not from the page.
 */
#include "console/recovery.h"

#include "base/fullpath.h"
#include "base/text.h"
#include "base/winpath.h"
#include "console/envelope.h"
#include "platform/fs.h"
#include "platform/machine.h"
#include "platform/pathmap.h"
#include "platform/winsys.h"

namespace vw::console {

namespace {

const char* const kEnDash = "\xE2\x80\x93";

// Whether a folder holds an .inf file, looking at most depth levels down
// and at most budget entries in all.
bool holdsInf(const std::string& dir, int depth, int& budget) {
  auto entries = platform::fs().ReadDir(dir);
  if (!entries) return false;
  for (const auto& e : *entries) {
    // The budget is one counter shared by reference through the whole recursion, so it limits the
    // entries of all folders together. Once it drops below zero, each level returns false.
    if (--budget < 0) return false;
    // Skipping links keeps the walk inside the chosen folder and out of loops. A link to an .inf
    // file does not count as one either.
    if (e.isLink) continue;
    if (!e.isDir && EqualFoldAscii(winpath::Ext(e.name), ".inf")) return true;
    if (e.isDir && depth > 0 && holdsInf(winpath::Join(dir, e.name), depth - 1, budget)) return true;
  }
  return false;
}

}  // namespace

std::string driversFolderProblem(const std::string& folder) {
  if (!winpath::IsFull(folder)) return "The drivers folder must be a full path, such as D:\\Drivers.";
  const std::string sys = platform::systemDrive();
  const std::string clean = winpath::OnDrive(folder, sys);
  std::vector<std::string> kept{platform::SystemRoot(), platform::dataDir(), sys + "\\VaultwickPE"};
  for (const char* var : {"ProgramData", "ProgramFiles", "ProgramFiles(x86)"}) {
    if (auto v = platform::Getenv(var); v && !v->empty()) kept.push_back(*v);
  }
  // The kept folders get the same OnDrive form as the chosen one, so that the prefix tests compare
  // like with like.
  for (auto& k : kept) k = winpath::OnDrive(k, sys);
  bool refused = winpath::Elements(clean).empty();
  for (const auto& k : kept) {
    // Tested both ways: the first test catches a folder inside a kept one, such as a subfolder of
    // the system root, the second a folder that contains a kept one.
    if (winpath::HasPrefixFold(clean, k) || winpath::HasPrefixFold(k, clean)) refused = true;
  }
  if (refused) {
    return std::string("Choose a folder that holds only drivers ") + kEnDash +
           " not a whole drive, a system folder or a data folder.";
  }
  // The checks use the cleaned path, while the messages repeat the folder as the user typed it.
  if (!platform::IsDir(clean)) return "The drivers folder was not found: " + folder;
  int budget = 20000;
  if (!holdsInf(clean, 8, budget)) return "The drivers folder holds no .inf files: " + folder;
  return "";
}

RecoveryRoutes::RecoveryRoutes(std::shared_ptr<engine::Manager> m, MediaFn media, std::string adkURL)
    : m_(std::move(m)), media_(std::move(media)), adkURL_(std::move(adkURL)) {}

std::vector<engine::USBDrive> RecoveryRoutes::usbList() {
  auto media = media_();
  if (!media) return {};
  std::vector<engine::USBDrive> drives = media->USBDrives();
  const engine::Settings s = m_->store()->Get();
  for (auto& d : drives) {
    for (const auto& letter : d.Letters) {
      for (const auto& job : s.Jobs) {
        // The empty test makes the first job in settings order win. A destination "e:\Backups" is
        // upper-cased to "E:\BACKUPS" and so matches the letter "E".
        if (d.Backup.empty() && HasPrefix(ToUpperAscii(job.Dest), letter + ":")) d.Backup = job.Name;
      }
    }
  }
  return drives;
}

void RecoveryRoutes::hRecoveryStatus(const httplib::Request&, httplib::Response& w) {
  auto media = media_();
  engine::ADKInfo adk = media ? media->FindADK() : engine::ADKInfo{};
  adk.URL = adkURL_;
  Json usb = Json::array();
  for (const auto& d : usbList()) usb.push_back(d.ToJSON());
  const std::string iso = media ? media->ISOPath() : "";
  bool isoExists = false;
  if (!iso.empty()) {
    auto st = platform::fs().Stat(iso);
    isoExists = st && !st->isDir;
  }
  Json out = Json::object();
  out["adk"] = adk.ToJSON();
  out["usb"] = std::move(usb);
  out["iso"] = iso;
  out["iso_exists"] = isoExists;
  writeJSON(w, out);
}

void RecoveryRoutes::hRecoveryBuild(const httplib::Request& r, httplib::Response& w) {
  engine::RecoveryRequest req;
  // -1 means the page sent no value; the comparison with the drive found now is then skipped for
  // that member.
  int disk = -1;
  int64_t size = -1;
  Status decoded = readJSON(r, [&](LooseDecoder& d) {
    d.Get("usb", req.usb);
    d.Get("drivers", req.drivers);
    d.Get("confirm", req.confirm);
    d.Get("disk", disk);
    d.Get("size", size);
  });
  if (!decoded) {
    writeErr(w, 400, "Bad request");
    return;
  }
  std::string usb = TrimSpace(req.usb);
  while (!usb.empty() && (usb.back() == ':' || usb.back() == '\\')) usb.pop_back();
  usb = ToUpperAscii(usb);
  req.usb = usb;

  auto media = media_();
  if (!usb.empty()) {
    if (usb.size() != 1 || usb[0] < 'D' || usb[0] > 'Z') {
      writeErr(w, 400, "Choose the USB drive.");
      return;
    }
    if (ToUpperAscii(TrimSpace(req.confirm)) != "ERASE " + usb) {
      writeErr(w, 400, "Type ERASE " + usb + " to confirm that everything on drive " + usb + ": will be deleted.");
      return;
    }
    // The list is a temporary that ends with the loop, so the match is copied. The comparison is
    // with the drive's own Letter, while usbList looks for backups on all its Letters.
    std::optional<engine::USBDrive> drive;
    for (auto& d : usbList())
      if (d.Letter == usb) drive = d;
    if (!drive) {
      writeErr(w, 400, "Drive " + usb + ": is not a USB drive. For safety only USB drives can be made bootable.");
      return;
    }
    if (!drive->Backup.empty()) {
      writeErr(w, 400, "Drive " + usb + ": holds the backups of \xE2\x80\x9C" + drive->Backup +
                           "\xE2\x80\x9D. Use a separate USB pen drive (8 GB or more) for recovery.");
      return;
    }
    // The drive the user saw must still be the one under that letter.
    if ((disk >= 0 && disk != drive->Disk) || (size >= 0 && size != drive->Size)) {
      writeErr(w, 400, "Drive " + usb + ": has changed since the page was shown. Check the drive and click Check again.");
      return;
    }
    req.disk = drive->Disk;
    req.size = drive->Size;
  }
  engine::ADKInfo adk = media ? media->FindADK() : engine::ADKInfo{};
  if (!adk.Installed || !adk.WinPE) {
    writeErr(w, 400, "Install the Windows ADK and the Windows PE add-on first (see the steps on this page).");
    return;
  }
  req.drivers = TrimSpace(req.drivers);
  if (!req.drivers.empty()) {
    if (std::string problem = driversFolderProblem(req.drivers); !problem.empty()) {
      writeErr(w, 400, problem);
      return;
    }
    // The builder gets the same OnDrive form that driversFolderProblem has just checked.
    req.drivers = winpath::OnDrive(req.drivers, platform::systemDrive());
  }
  auto id = engine::StartRecoveryBuild(m_, media, req);
  if (!id) {
    writeErr(w, 409, id.error().message());
    return;
  }
  writeJSON(w, Json{{"task", *id}});
}

}  // namespace vw::console

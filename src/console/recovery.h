// The recovery routes (a route group, see routes.h): the status of this computer for the Recovery USB
// page (deployment kit, USB drives, last ISO file) and the start of a
// recovery build, behind the guard with login.
//
// The build route checks the request in a fixed order and answers the
// first refusal with 400 before any task exists; the task itself is the job
// manager's (engine/recovery.h), which answers 409 while a build is
// registered. The chosen drive is pinned by letter, disk number and size:
// when the page sent the disk and size it showed and the drive under that
// letter is no longer that disk, the request is refused, and the builder
// checks the same again before it erases anything.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <httplib.h>

#include "engine/manager.h"
#include "engine/recovery.h"

namespace vw::console {

// The deployment kit's download page, linked from the Recovery USB page.
inline constexpr const char* kADKDownloadURL =
    "https://learn.microsoft.com/windows-hardware/get-started/adk-install";

class RecoveryRoutes {
 public:
  using MediaFn = std::function<std::shared_ptr<engine::RecoveryMedia>()>;
  RecoveryRoutes(std::shared_ptr<engine::Manager> m, MediaFn media = engine::recoveryMedia,
                 std::string adkURL = kADKDownloadURL);

  // The USB drives, each with "backup" naming the first job (in settings
  // order) whose destination lies on one of its letters.
  std::vector<engine::USBDrive> usbList();

  void hRecoveryStatus(const httplib::Request& r, httplib::Response& w);
  void hRecoveryBuild(const httplib::Request& r, httplib::Response& w);

 private:
  std::shared_ptr<engine::Manager> m_;
  MediaFn media_;
  std::string adkURL_;
};

// The refusal of a drivers folder for a build, "" when it may be used: it
// must be a full path to an existing folder that holds .inf files, and may
// be neither a drive's root nor a system or data folder (nor inside or
// around one).
std::string driversFolderProblem(const std::string& folder);

}  // namespace vw::console

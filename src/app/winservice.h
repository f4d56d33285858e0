// The Windows service, its installation and removal, the elevated relaunch,
// the message box and the console window, over the platform's service
// manager (platform/scm.h) and shell (platform/shell.h).
//
// The service "Vaultwick" runs the program's full path in double quotes with
// "--service", as its own process under the local system account, started
// automatically with a delay; the manager restarts it 30, 60 and 300 seconds
// after its first three failures (count reset after a day); its access list
// (kServiceSDDL) lets interactive users query and start it.
//
// Programs that run with the installer's rights (schtasks, rundll32) are
// started by their full path in the system folder, never by a bare name.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "platform/scm.h"
#include "platform/shell.h"

namespace vw::app {

inline constexpr const char* kServiceName = "Vaultwick";
inline constexpr const char* kServiceDisplayName = "Vaultwick Backup Service";
inline constexpr const char* kServiceDescription =
    "Runs the Vaultwick backup jobs on schedule, even when nobody is logged in, and hosts the backup console.";
inline constexpr const char* kServiceSDDL =
    "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;CCLCSWLORPRC;;;IU)(A;;CCLCSWLOCRRC;;;SU)";
inline constexpr const char* kOldTaskName = "Morvane Plovermark";

// How long the body gets after a stop request, and the wait hint reported.
inline constexpr std::chrono::milliseconds kStopBodyLimit{25000};
inline constexpr uint32_t kStopWaitHintMs = 30000;
// waitStopped: at most this many queries this far apart.
inline constexpr int kStopQueries = 60;
inline constexpr std::chrono::milliseconds kStopQueryInterval{500};

// The service control handler: runs `run` with a stop signal, answers the
// manager's requests, reports start pending, running (accepting stop and
// shutdown), stop pending with kStopWaitHintMs, and returns once the body
// ended or bodyLimit passed after the stop. Exit code 0 in every case.
struct svcHandler {
  std::function<void(const Context& stop)> run;
  std::chrono::milliseconds bodyLimit = kStopBodyLimit;
  uint32_t Execute(platform::ControlSource& requests, platform::StatusReporter& status) const;
};

using platform::BoxIcon;
// The product's message box ("Vaultwick", OK, on top).
void messageBox(const std::string& text, BoxIcon icon);

// Starts this program again elevated with the argument text; no wait.
Status runElevated(const std::string& args);
// Starts the installed service with an interactive user's rights.
Status startServiceUser();
// Stops the service and waits for it; reports nothing.
void stopService();
// Installs or updates the service (after removing version 1) and starts it.
Status installService();
// Stops and deletes the service; not installed is no error.
Status uninstallService();

// Opens a service with full access, else with less (see the .cpp).
Result<std::unique_ptr<platform::Service>> openSvc(platform::ServiceManager& m, const std::string& name);
// Queries until the service is stopped or a query fails (kStopQueries).
void waitStopped(platform::Service& s, std::chrono::milliseconds interval = kStopQueryInterval);
// Deletes version 1's scheduled task when its task file exists.
void removeOldTask();

// Opens the console address in an application-mode browser window, else in
// the default browser; the error of that fallback.
Status openConsoleWindow(const std::string& url);

// Removes version 1's installation and carries its settings over once
// (oldbuild.cpp); never fails.
void removeOldBuild(platform::ServiceManager& m);
// Whether version 1 was really installed on this computer: its service or
// uninstall entry is there now, or was found by an earlier removeOldBuild.
bool oldBuildWasInstalled();

}  // namespace vw::app

// The Windows service manager, elevation, message boxes and the console
// window, as this build provides them.
//
// Their Windows forms (the service control manager and dispatcher, the
// shell's "runas" verb, message boxes, the browser in application mode)
// come with the Windows service integration. Until then:
//   - messageBox prints its text on stdout;
//   - runElevated and startServiceUser fail (there is nothing to start);
//   - stopService and uninstallService do nothing (no service is installed);
//   - installService fails, so "--install-service" reports it and exits 1
//     rather than claim a service that does not exist;
//   - openConsoleWindow prints the console address on stdout.
#pragma once

#include <string>

#include "base/error.h"

namespace vw::app {

enum class BoxIcon { kInformation, kError };

// A message box with the product's caption, on top.
void messageBox(const std::string& text, BoxIcon icon);

// Starts this program again with administrator rights and the argument.
Status runElevated(const std::string& arg);

// Starts the installed service with an ordinary user's rights.
Status startServiceUser();

// Stops the service and waits for it.
Status stopService();

// Installs or updates the service and starts it.
Status installService();

// Stops and removes the service.
Status uninstallService();

// Opens the console window at the address.
void openConsoleWindow(const std::string& url);

}  // namespace vw::app

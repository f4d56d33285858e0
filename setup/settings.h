// The setup program's build-time settings. A step that uses a switch runs
// only when the switch's setting is not empty.
#pragma once

#include <string>

namespace vw::setup {

struct Settings {
  std::string appName = "Vaultwick";
  std::string appVersion = "2.2.1";
  // The main program's file in the install folder, and the program that is
  // stopped before it is replaced.
  std::string exeName = "Vaultwick.exe";
  // First line of the welcome page; empty: appName + " by " + publisher + ".".
  std::string tagline = "Backs up your files, folders and whole computer on schedule, to a drive or the network.";
  // The uninstall registration's key, and the Windows service that is stopped.
  std::string keyName = "Vaultwick";
  std::string firewallRule;  // empty: no firewall step
  std::string stopArg = "--stop-service";
  std::string installArg = "--install-service";
  std::string uninstallArg = "--uninstall-service";
  std::string launchDefault = "1";  // "1": the finish page offers to open the program
  std::string publisher = "Morvane Quorlina";
  std::string aboutLink = "https://www.vaultwick.example/";
  std::string helpPhone = "+1 555 0134";
  // Appended to the text of a failed installation.
  std::string supportLine = "If this keeps happening, please contact your IT support and tell them the message above.";
};

}  // namespace vw::setup

/*
 * Answers the program's calls for Windows services without touching Windows: text goes to stdout,
 * starting or installing fails, and stopping or removing succeeds at once.
 */
#include "app/standins.h"

#include <cstdio>

namespace vw::app {

namespace {
const Error errNoServiceManager =
    Error::New("the Windows service manager is not available on this computer");
}  // namespace

void messageBox(const std::string& text, BoxIcon /*icon*/) {
  std::printf("%s\n", text.c_str());
  // Flushed at once, since stdout is fully buffered when it is a pipe or a file.
  std::fflush(stdout);
}

Status runElevated(const std::string& /*arg*/) {
  return Fail(Error::New("programs cannot be started with administrator rights on this computer"));
}

Status startServiceUser() { return Fail(errNoServiceManager); }

Status stopService() { return Ok(); }

Status installService() { return Fail(errNoServiceManager); }

Status uninstallService() { return Ok(); }

void openConsoleWindow(const std::string& url) {
  std::printf("Vaultwick console: %s\n", url.c_str());
  std::fflush(stdout);
}

}  // namespace vw::app

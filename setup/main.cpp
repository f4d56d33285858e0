// vaultwick-setup: installs the Vaultwick program it carries, or with
// "--uninstall" removes it. Without administrator rights and without
// "--no-elevate" it first starts itself again through the elevation prompt.
#include <signal.h>
#include <stdarg.h>

#include <FL/Fl.H>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "setup/install.h"
#include "setup/view.h"
#include "setup/wizard.h"

// The carried program, placed in the executable at build time (payload.cpp).
extern "C" const char vw_payload_begin[];
extern "C" const char vw_payload_end[];

namespace {

// The toolkit's fatal errors (no display to open a window on) end the
// program with the start failure.
void fatal(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  char buf[1024];
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  std::fprintf(stderr, "Setup could not start: %s\n", buf);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  vw::platform::CurrentMachine();
  Fl::fatal = fatal;

  const std::vector<std::string> args(argv + 1, argv + argc);
  vw::setup::System sys;
  const auto action = vw::setup::decideStart(
      args, sys.elevated(), [&sys](const std::vector<std::string>& a) { return sys.relaunchElevated(a); });
  if (action == vw::setup::StartAction::kEnd) return 0;

  vw::setup::Engine engine(sys, std::string_view(vw_payload_begin, static_cast<size_t>(vw_payload_end - vw_payload_begin)));
  if (action == vw::setup::StartAction::kUninstall) return vw::setup::runUninstall(engine);
  return vw::setup::runWizard(engine);
}

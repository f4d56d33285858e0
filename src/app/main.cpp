// Vaultwick's entry point: the first argument picks the role.
#include <csignal>
#include <cstdio>
#include <string>

#include "base/context.h"
#include "base/text.h"
#include "platform/machine.h"
#include "platform/winsys.h"

namespace {

constexpr const char* kVersion = "2.2.1";

// QMB_PORT when set and not empty, else 47820; read anew at every use.
std::string consolePort() {
  auto p = vw::platform::Getenv("QMB_PORT");
  if (p && !p->empty()) return *p;
  return "47820";
}

vw::Context g_stop;

void onSignal(int) { g_stop.Cancel(); }

int runConsole() {
  std::printf("Vaultwick %s console on http://127.0.0.1:%s/  data: %s\n", kVersion, consolePort().c_str(),
              vw::platform::dataDir().c_str());
  std::fflush(stdout);
  // Until the service body lands, the foreground role runs until ended.
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  g_stop.Wait();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A broken machine description stops the program here with one message.
  vw::platform::CurrentMachine();
  std::string role = argc > 1 ? vw::ToLowerAscii(argv[1]) : "";
  if (role == "--console" || role == "--service") return runConsole();
  std::fprintf(stderr, "Vaultwick %s: only --console is available in this build\n", kVersion);
  return 0;
}

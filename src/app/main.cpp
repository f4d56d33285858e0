// Vaultwick's entry point: the first argument picks the role (compared after
// lower-casing; further arguments are ignored).
//
//   --console             banner, then the service body in the foreground
//   --service             the service under the service manager's
//                         dispatcher; outside it the same as --console
//   --stop-service        stop the service and wait; silent
//   --reset-password      make the console forget its password
//   --install-service     install or update and start the service; exit
//                         code 1 on failure
//   --uninstall-service   stop and remove the service; errors ignored
//   anything else, none   the launcher
//
// In the foreground, SIGINT or SIGTERM stops the service body in order
// (tasks first, then the console); a second one ends the process at once.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/launcher.h"
#include "app/serve.h"
#include "app/winservice.h"
#include "base/context.h"
#include "base/text.h"
#include "console/auth.h"
#include "image/recovery_media.h"
#include "platform/fs.h"
#include "platform/heap.h"
#include "platform/machine.h"
#include "platform/scm.h"
#include "platform/shell.h"

// The restore tool written onto the recovery medium, linked in as data
// (src/app/CMakeLists.txt).
extern "C" __attribute__((visibility("hidden"))) const char _binary_bootmend_bin_start[];
extern "C" __attribute__((visibility("hidden"))) const char _binary_bootmend_bin_end[];

namespace {

using namespace vw::app;

// Turns SIGINT and SIGTERM into the stop signal. They are blocked in every
// thread (the mask is inherited by the threads started later) and taken by
// one waiting thread, so the stop runs outside a signal handler.
void watchStopSignals(const vw::Context& stop) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, stop] {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) return;
    stop.Cancel();
    if (sigwait(&set, &sig) != 0) return;
    std::fflush(stdout);
    std::_Exit(128 + sig);
  }).detach();
}

int runConsole() {
  vw::Context stop;
  watchStopSignals(stop);
  std::printf("%s\n", banner().c_str());
  std::fflush(stdout);
  bool clean = serve(stop);
  std::fflush(stdout);
  std::fflush(stderr);
  // Something that outlived its stop limit may still run: end the process
  // without tearing down what it uses.
  if (!clean) std::_Exit(0);
  return 0;
}

void resetPassword() {
  // The console applies the flag at its next request; only its existence
  // counts.
  auto st = vw::platform::WriteWholeFile(vw::console::resetFlag(), "reset", 0600);
  if (st) {
    messageBox("The console password has been removed.\n\nOpen Vaultwick and set a new password.",
               BoxIcon::kInformation);
    return;
  }
  // No rights to the data folder: the elevated copy shows its own box. An
  // elevated copy that can't write either says so itself rather than start
  // yet another one.
  if (!vw::platform::IsElevated() && runElevated("--reset-password")) return;
  messageBox("Please run this as administrator.", BoxIcon::kError);
}

// Started by the service manager: the dispatcher runs the service body
// until the manager stops it. Outside the service manager, the same body in
// the foreground.
int runService() {
  if (!vw::platform::IsServiceProcess()) return runConsole();
  svcHandler h;
  h.run = [](const vw::Context& stop) { (void)serve(stop); };
  auto st = vw::platform::RunServiceDispatcher(kServiceName, [&h](auto& requests, auto& status) {
    return h.Execute(requests, status);
  });
  if (!st) std::printf("%s\n", st.error().message().c_str());
  std::fflush(stdout);
  // A body that outlived its stop limit still runs: end without tearing
  // down what it uses.
  std::_Exit(0);
}

int installServiceRole() {
  auto st = installService();
  if (st) return 0;
  messageBox("Could not install the backup service:\n\n" + st.error().message(), BoxIcon::kError);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  vw::platform::LimitHeaps();
  // A failed write to a closed pipe is an error of that write, not the end
  // of the service.
  signal(SIGPIPE, SIG_IGN);
  // A broken machine description stops the program here with one message.
  vw::platform::CurrentMachine();
  vw::image::SetCarriedTool(std::string_view(_binary_bootmend_bin_start,
                                             static_cast<size_t>(_binary_bootmend_bin_end - _binary_bootmend_bin_start)));

  const std::string role = argc > 1 ? vw::ToLowerAscii(argv[1]) : "";
  if (role == "--console") return runConsole();
  if (role == "--service") return runService();
  if (role == "--stop-service") {
    stopService();
    return 0;
  }
  if (role == "--reset-password") {
    resetPassword();
    return 0;
  }
  if (role == "--install-service") return installServiceRole();
  if (role == "--uninstall-service") {
    (void)uninstallService();
    return 0;
  }
  launcher();
  return 0;
}

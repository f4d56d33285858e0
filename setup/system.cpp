/*
 * Carries out the setup program's requests to Windows by passing each one on to the platform
 * layer. Some operations build on others through virtual calls: endProcesses gets its targets from
 * processes, relaunchElevated its path from selfPath, and the service loop waits through sleep, so
 * overriding one also changes those that use it. Errors from ending processes, starting a program
 * as the user and marking a path for deletion are dropped.
 */
#include "setup/system.h"

#include <ctime>
#include <thread>

#include "base/context.h"
#include "base/winpath.h"
#include "platform/pathmap.h"
#include "platform/proctable.h"
#include "platform/scm.h"
#include "platform/shell.h"
#include "platform/winsys.h"

namespace vw::setup {

using namespace platform;

RunOutput System::run(const std::string& program, const std::vector<std::string>& args) {
  ProcessSpec proc;
  proc.program = program;
  proc.args = args;
  return RunProcess(Context(), proc);
}

Status System::runElevatedWait(const std::string& program, const std::vector<std::string>& args) {
  VW_ASSIGN(uint32_t code, ShellRunAsWait(program, CommandLine(args), true, elevatedLimit));
  if (code != 0) return Fail("exit code " + std::to_string(code));
  return Ok();
}

std::vector<int64_t> System::processes(const std::string& program) {
  std::vector<int64_t> out;
  for (const auto& p : ListProcesses()) {
    if (!p.image.empty() && winpath::EqualFold(p.image, program)) out.push_back(p.pid);
  }
  return out;
}

// The privilege has to be on before processes of other accounts can be opened. The list is taken
// once, so a process started after that is not ended.
void System::endProcesses(const std::string& program) {
  (void)EnableDebugPrivilege();
  for (int64_t pid : processes(program)) (void)TerminateProcess(pid, 1);
}

bool System::stopServiceNamed(const std::string& name) {
  auto m = ConnectServiceManager(SC_MANAGER_CONNECT);
  if (!m) return false;
  auto s = (*m)->Open(name, SERVICE_QUERY_STATUS | SERVICE_STOP);
  if (!s) return false;
  auto st = (*s)->Query();
  if (!st || st->state == ServiceState::Stopped) return false;
  (void)(*s)->Control(SERVICE_CONTROL_STOP);
  // Sixty rounds of 500 ms make about 30 seconds at most. A failed query ends the wait too, and
  // the caller gets true even when the service is still running by then.
  for (int i = 0; i < 60; ++i) {
    st = (*s)->Query();
    if (!st || st->state == ServiceState::Stopped) break;
    sleep(std::chrono::milliseconds(500));
  }
  return true;
}

void System::launchAsUser(const std::string& program) {
  const std::string explorer = winpath::Join(SystemRoot(), "explorer.exe");
  // Where the real shell is missing (this layer's computers), a recorder
  // stands in for it.
  (void)PlaceStandIn(explorer, "launchrec");
  (void)StartProgram(explorer, {program}, false);
}

Status System::relaunchElevated(const std::vector<std::string>& args) {
  VW_ASSIGN(std::string self, selfPath());
  std::vector<std::string> all = args;
  // The new copy finds this flag in decideStart and goes on without another relaunch, even if it
  // did not get elevated.
  all.push_back("--no-elevate");
  return ShellRunAs(self, CommandLine(all), false);
}

void System::deleteAtRestart(const std::string& path) { (void)DeleteAtRestart(path); }

bool System::elevated() { return IsElevated(); }

Result<std::string> System::selfPath() { return ExecutablePath(); }

void System::sleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

int64_t System::unixSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace vw::setup

/*
 * Runs the service body under the service manager, installs, starts, stops and removes the
 * service, and opens the console window. Execute keeps the body on a thread of its own and turns a
 * stop request into a cancelled context. Installing and removing both stop a running service and
 * wait before they change or delete it. Errors of side steps are dropped; those that decide the
 * outcome are returned.
 */
#include "app/winservice.h"

#include <future>
#include <thread>

#include "base/winpath.h"
#include "platform/fs.h"
#include "platform/machine.h"
#include "platform/pathmap.h"
#include "platform/process.h"
#include "platform/winsys.h"

namespace vw::app {

using namespace platform;

// Returns when the body ends by itself or, after a stop request, when it ends or bodyLimit runs
// out; in the last case the detached thread goes on running.
uint32_t svcHandler::Execute(ControlSource& requests, StatusReporter& status) const {
  ServiceStatus st;
  st.state = ServiceState::StartPending;
  status.Report(st);

  Context stop;
  // The thread shares the promise and gets its own copy of the body, so it can outlive this call
  // without using the handler or a local of Execute.
  auto done = std::make_shared<std::promise<void>>();
  std::shared_future<void> finished = done->get_future().share();
  auto body = run;
  std::thread([body, stop, done] {
    body(stop);
    done->set_value();
  }).detach();

  st.state = ServiceState::Running;
  st.accepts = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
  status.Report(st);

  // Requests are awaited in short slices so that a body that ends by
  // itself is seen at once.
  for (;;) {
    if (finished.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) return 0;
    auto r = requests.Next(std::chrono::milliseconds(50));
    if (!r) continue;
    if (r->control == SERVICE_CONTROL_INTERROGATE) status.Report(st);
    if (r->control == SERVICE_CONTROL_STOP || r->control == SERVICE_CONTROL_SHUTDOWN) break;
  }

  // StopPending goes out before the cancel, so the manager has the wait hint while the body is
  // still winding down.
  st.state = ServiceState::StopPending;
  st.accepts = 0;
  st.waitHintMs = kStopWaitHintMs;
  status.Report(st);
  stop.Cancel();
  (void)finished.wait_for(bodyLimit);
  return 0;
}

void messageBox(const std::string& text, BoxIcon icon) { MessageBox(text, "Vaultwick", icon); }

Status runElevated(const std::string& args) {
  VW_ASSIGN(std::string self, ExecutablePath());
  return ShellRunAs(self, args, true);
}

namespace {

std::string systemProgram(const std::string& exe, const std::string& standIn) {
  std::string p = winpath::Join({SystemRoot(), "System32", exe});
  (void)PlaceStandIn(p, standIn);
  return p;
}

Error stepErr(const std::string& step, const Error& e) { return Error::WrapText(step + ": " + e.message(), e); }

}  // namespace

// Only a denied access leads to the narrower requests. The second lacks the right to delete, the
// third also those to read and change the configuration, so the handle may serve only to query,
// start and stop. When all fail, the first error is returned.
Result<std::unique_ptr<Service>> openSvc(ServiceManager& m, const std::string& name) {
  auto full = m.Open(name, SERVICE_ALL_ACCESS);
  if (full || full.error().code() != kErrAccessDenied) return full;
  auto less = m.Open(name, SERVICE_READ_CONTROL | SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG |
                               SERVICE_QUERY_STATUS | SERVICE_START | SERVICE_STOP);
  if (less) return less;
  auto least = m.Open(name, SERVICE_QUERY_STATUS | SERVICE_START | SERVICE_STOP);
  if (least) return least;
  return full;
}

// Gives up silently after kStopQueries queries, and a failed query ends the wait too, so a return
// doesn't prove that the service has stopped.
void waitStopped(Service& s, std::chrono::milliseconds interval) {
  for (int i = 0; i < kStopQueries; ++i) {
    auto st = s.Query();
    if (!st || st->state == ServiceState::Stopped) return;
    std::this_thread::sleep_for(interval);
  }
}

void removeOldTask() {
  const std::string taskFile = winpath::Join({SystemRoot(), "System32", "Tasks", kOldTaskName});
  if (!Exists(taskFile)) return;
  ProcessSpec proc;
  proc.program = systemProgram("schtasks.exe", "schtasks");
  proc.args = {"/Delete", "/F", "/TN", kOldTaskName};
  (void)RunProcess(Context(), proc);
}

// Asks only for the rights to connect, query and start, because Windows refuses full access to a
// caller that is not elevated.
Status startServiceUser() {
  VW_ASSIGN(auto m, ConnectServiceManager(SC_MANAGER_CONNECT));
  VW_ASSIGN(auto s, m->Open(kServiceName, SERVICE_QUERY_STATUS | SERVICE_START));
  return s->Start();
}

void stopService() {
  auto m = ConnectServiceManager(SC_MANAGER_ALL_ACCESS);
  if (!m) return;
  auto s = openSvc(**m, kServiceName);
  if (!s) return;
  (void)(*s)->Control(SERVICE_CONTROL_STOP);
  waitStopped(**s);
}

Status installService() {
  VW_ASSIGN(std::string self, ExecutablePath());
  auto m = ConnectServiceManager(SC_MANAGER_ALL_ACCESS);
  if (!m) return Fail(stepErr("connecting to the Windows Service Manager (run Setup as administrator)", m.error()));
  // Comes before the new service starts, because it can carry version 1's settings into the data
  // folder, which the service body reads at its start.
  removeOldBuild(**m);

  ServiceConfig want;
  // The quotes keep a path with spaces, such as one under Program Files, from being split at a
  // space.
  want.binaryPath = "\"" + self + "\" --service";
  want.displayName = kServiceDisplayName;
  want.description = kServiceDescription;
  want.serviceType = SERVICE_WIN32_OWN_PROCESS;
  want.startType = SERVICE_AUTO_START;
  want.errorControl = SERVICE_ERROR_IGNORE;
  want.delayedAutoStart = true;

  std::unique_ptr<Service> s;
  auto opened = openSvc(**m, kServiceName);
  if (!opened) {
    auto created = (*m)->Create(kServiceName, want, SERVICE_ALL_ACCESS);
    if (!created) {
      return Fail(stepErr(std::string("creating the service (administrator: ") +
                              (IsElevated() ? "true" : "false") + ")",
                          created.error()));
    }
    s = std::move(*created);
  } else {
    s = std::move(*opened);
    (void)s->Control(SERVICE_CONTROL_STOP);
    waitStopped(*s);
    auto cfg = s->QueryConfig();
    if (!cfg) return Fail(stepErr("updating the existing service", cfg.error()));
    // Only these fields are replaced; the others, such as the service type, stay as they were
    // read.
    cfg->binaryPath = want.binaryPath;
    cfg->displayName = want.displayName;
    cfg->description = want.description;
    cfg->startType = want.startType;
    cfg->delayedAutoStart = true;
    if (auto st = s->ChangeConfig(*cfg); !st) return Fail(stepErr("updating the existing service", st.error()));
  }

  // The reset period of 86400 seconds is one day. Recovery actions and security are side steps: a
  // failure of either doesn't fail the installation.
  RecoveryActions ra;
  ra.resetPeriodSec = 86400;
  ra.actions = {{1, 30000}, {1, 60000}, {1, 300000}};
  (void)s->SetRecoveryActions(ra);
  (void)s->SetSecurity(kServiceSDDL);
  removeOldTask();

  auto started = s->Start();
  if (!started) {
    // A start also fails when the service already runs, for example because it outlasted the wait
    // above; that counts as success.
    auto q = s->Query();
    if (q && (q->state == ServiceState::Running || q->state == ServiceState::StartPending)) return Ok();
    return Fail(stepErr("starting the service", started.error()));
  }
  return Ok();
}

Status uninstallService() {
  VW_ASSIGN(auto m, ConnectServiceManager(SC_MANAGER_ALL_ACCESS));
  auto s = m->Open(kServiceName, SERVICE_ALL_ACCESS);
  if (!s) return Ok();
  (void)(*s)->Control(SERVICE_CONTROL_STOP);
  // Windows only marks a service for deletion while it still runs, hence the wait before Delete.
  waitStopped(**s);
  removeOldTask();
  return (*s)->Delete();
}

Status openConsoleWindow(const std::string& url) {
  std::string profile;
  if (auto local = Getenv("LOCALAPPDATA"); local && !local->empty() && winpath::IsAbs(*local)) {
    profile = winpath::Join({*local, "Vaultwick", "console"});
    (void)fs().MkdirAll(profile, 0700);
  }
  // An elevated process never starts a browser from a folder its user can
  // write.
  const bool elevated = IsElevated();
  // A folder without the browser, or a failed start, passes the turn to the next one; when none
  // works, the system's own handler for web addresses gets the URL.
  for (const char* var : {"ProgramFiles(x86)", "ProgramFiles", "LOCALAPPDATA"}) {
    auto base = Getenv(var);
    if (!base || base->empty() || !winpath::IsAbs(*base)) continue;
    if (elevated && std::string(var) == "LOCALAPPDATA") continue;
    std::string edge = winpath::Join({*base, "Microsoft", "Edge", "Application", "msedge.exe"});
    if (!Exists(edge)) continue;
    auto st = StartProgram(edge,
                           {"--app=" + url, "--user-data-dir=" + profile, "--window-size=1320,860", "--no-first-run",
                            "--no-default-browser-check", "--disable-features=Translate"},
                           false);
    if (st) return Ok();
  }
  return StartProgram(systemProgram("rundll32.exe", "launchrec"), {"url.dll,FileProtocolHandler", url}, true);
}

}  // namespace vw::app

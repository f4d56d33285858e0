// The service control manager and the service dispatcher.
//
// A small mirror of the Windows calls the program makes: connect to the
// manager with an access mask, open or create a service, read and change its
// configuration (with the description, the delayed automatic start and the
// recovery actions), set its access list, start it, send it a control, query
// its status, delete it; and, inside the service's own process, the
// dispatcher that runs a handler and carries its status reports to the
// manager. Results and errors are the Windows ones (5 access denied, 1056
// already running, 1060 no such service, 1062 not started, 1063 not started
// by the service manager, 1072 marked for deletion, 1073 exists).
//
// On Linux the manager is simulated on the machine (machine.h): every
// service lives in the state folder's "scm" folder ("services.json", guarded
// by a file lock, since the programs that change it are separate processes).
// StartService really starts the program of the service's command line (a
// Windows path, mapped by the path map) as a process of its own, with
// VW_SCM_SERVICE naming the service, and waits until its dispatcher has
// connected (at most 30 seconds, else 1053). Controls reach that process over
// a local socket. Every status the service reports is also appended to
// "scm/<name>.status.jsonl" and its output goes to "scm/<name>.out", for
// tests. A service whose process has ended without reporting "stopped" is
// found stopped by the next query (exit code 1067); the simulated manager
// does not restart it by its recovery actions.
//
// Who asks: a process whose token is elevated (elevation.h) or that runs as
// a service holds the administrators' rights; any other one only the
// interactive user's. A service's access list decides what each may open.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace vw::platform {

// Access rights of the manager.
inline constexpr uint32_t SC_MANAGER_CONNECT = 0x0001;
inline constexpr uint32_t SC_MANAGER_CREATE_SERVICE = 0x0002;
inline constexpr uint32_t SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
inline constexpr uint32_t SC_MANAGER_ALL_ACCESS = 0xF003F;

// Access rights of a service.
inline constexpr uint32_t SERVICE_QUERY_CONFIG = 0x0001;
inline constexpr uint32_t SERVICE_CHANGE_CONFIG = 0x0002;
inline constexpr uint32_t SERVICE_QUERY_STATUS = 0x0004;
inline constexpr uint32_t SERVICE_ENUMERATE_DEPENDENTS = 0x0008;
inline constexpr uint32_t SERVICE_START = 0x0010;
inline constexpr uint32_t SERVICE_STOP = 0x0020;
inline constexpr uint32_t SERVICE_PAUSE_CONTINUE = 0x0040;
inline constexpr uint32_t SERVICE_INTERROGATE = 0x0080;
inline constexpr uint32_t SERVICE_USER_DEFINED_CONTROL = 0x0100;
inline constexpr uint32_t SERVICE_DELETE = 0x10000;
inline constexpr uint32_t SERVICE_READ_CONTROL = 0x20000;
inline constexpr uint32_t SERVICE_WRITE_DAC = 0x40000;
inline constexpr uint32_t SERVICE_WRITE_OWNER = 0x80000;
inline constexpr uint32_t SERVICE_ALL_ACCESS = 0xF01FF;

inline constexpr uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr uint32_t SERVICE_AUTO_START = 2;
inline constexpr uint32_t SERVICE_DEMAND_START = 3;
inline constexpr uint32_t SERVICE_ERROR_IGNORE = 0;

// Controls.
inline constexpr uint32_t SERVICE_CONTROL_STOP = 1;
inline constexpr uint32_t SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr uint32_t SERVICE_CONTROL_SHUTDOWN = 5;
// Controls a service accepts.
inline constexpr uint32_t SERVICE_ACCEPT_STOP = 0x1;
inline constexpr uint32_t SERVICE_ACCEPT_SHUTDOWN = 0x4;

inline constexpr int kErrServiceAlreadyRunning = 1056;
inline constexpr int kErrServiceNoResponse = 1053;
inline constexpr int kErrServiceDoesNotExist = 1060;
inline constexpr int kErrServiceCannotAcceptCtrl = 1061;
inline constexpr int kErrServiceNotActive = 1062;
inline constexpr int kErrNotAServiceProcess = 1063;
inline constexpr int kErrServiceMarkedForDelete = 1072;
inline constexpr int kErrServiceExists = 1073;

enum class ServiceState : uint32_t {
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
};
// "stopped", "start pending", "stop pending", "running".
const char* StateName(ServiceState s);

struct ServiceStatus {
  ServiceState state = ServiceState::Stopped;
  uint32_t accepts = 0;         // SERVICE_ACCEPT_* bits
  uint32_t exitCode = 0;        // Win32 exit code
  uint32_t specificExitCode = 0;
  uint32_t checkPoint = 0;
  uint32_t waitHintMs = 0;
};

struct ServiceConfig {
  std::string binaryPath;   // the command line: program and arguments
  std::string displayName;
  std::string description;
  uint32_t serviceType = SERVICE_WIN32_OWN_PROCESS;
  uint32_t startType = SERVICE_DEMAND_START;
  uint32_t errorControl = SERVICE_ERROR_IGNORE;
  std::string account;      // "" = LocalSystem
  bool delayedAutoStart = false;
};

// One recovery action: 1 = restart the service, after delayMs.
struct RecoveryAction {
  uint32_t type = 0;
  uint32_t delayMs = 0;
};
struct RecoveryActions {
  uint32_t resetPeriodSec = 0;
  std::vector<RecoveryAction> actions;
};

class Service {
 public:
  virtual ~Service() = default;
  virtual Status Start(const std::vector<std::string>& args = {}) = 0;
  // Sends a control; the status the service reported last.
  virtual Result<ServiceStatus> Control(uint32_t control) = 0;
  virtual Result<ServiceStatus> Query() = 0;
  virtual Result<ServiceConfig> QueryConfig() = 0;
  // Writes the whole configuration back.
  virtual Status ChangeConfig(const ServiceConfig& cfg) = 0;
  virtual Status SetRecoveryActions(const RecoveryActions& ra) = 0;
  virtual Result<RecoveryActions> QueryRecoveryActions() = 0;
  // The DACL of an SDDL text (an unparsable text is 1336/1337).
  virtual Status SetSecurity(const std::string& sddl) = 0;
  virtual Result<std::string> QuerySecurity() = 0;
  virtual Status Delete() = 0;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual Result<std::unique_ptr<Service>> Open(const std::string& name, uint32_t access) = 0;
  virtual Result<std::unique_ptr<Service>> Create(const std::string& name, const ServiceConfig& cfg,
                                                  uint32_t access) = 0;
};

// Connects to the manager of this computer.
Result<std::unique_ptr<ServiceManager>> ConnectServiceManager(uint32_t access);

// Inside the service's process. The handler gets the requests that arrive
// (stop, shutdown, interrogate; each with the status reported last) and
// reports through the reporter; it returns when the service has ended.
struct ControlRequest {
  uint32_t control = 0;
  ServiceStatus current;
};
class ControlSource {
 public:
  virtual ~ControlSource() = default;
  // Waits up to `wait` for the next request; nullopt when none came.
  virtual std::optional<ControlRequest> Next(std::chrono::milliseconds wait) = 0;
};
class StatusReporter {
 public:
  virtual ~StatusReporter() = default;
  virtual void Report(const ServiceStatus& s) = 0;
};
using ServiceMain = std::function<uint32_t(ControlSource&, StatusReporter&)>;

// Whether this process was started by the service manager.
bool IsServiceProcess();
// Runs main as the service name and reports it stopped with main's exit
// code when it returns. Fails with 1063 when this process is no service.
Status RunServiceDispatcher(const std::string& name, const ServiceMain& main);

// For tests: the statuses the service reported, oldest first.
std::vector<ServiceStatus> ReportedStatuses(const std::string& name);

}  // namespace vw::platform

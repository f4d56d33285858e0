// The simulated service manager (see scm.h). One record per service in
// "scm/services.json":
//   {"<name>": {"config": {...}, "recovery": {...}, "sddl": "D:...",
//               "status": {...}, "pid": 123, "pid_start": "...",
//               "dispatcher": true, "deleted": false}}
#include "platform/scm.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "base/text.h"
#include "platform/fs.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "platform/statefile.h"
#include "platform/winsys.h"

namespace vw::platform {

const char* StateName(ServiceState s) {
  switch (s) {
    case ServiceState::Stopped: return "stopped";
    case ServiceState::StartPending: return "start pending";
    case ServiceState::StopPending: return "stop pending";
    case ServiceState::Running: return "running";
  }
  // Reachable, because statusFrom casts whatever number the file holds to ServiceState.
  return "unknown";
}

namespace {

using namespace std::chrono_literals;

const char* const kServicesFile = "scm/services.json";
// The exit code that refreshLocked stores for a service whose process ended without reporting that
// it stopped.
constexpr int kErrProcessAborted = 1067;
// How long Start waits for the new program to reach RunServiceDispatcher before it kills it.
constexpr auto kStartLimit = 30s;

// What a service gets when nobody set its access list: the system's default
// (the interactive user may look but not start).
const char* const kDefaultServiceSDDL =
    "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;CCLCSWLOCRRC;;;IU)"
    "(A;;CCLCSWLOCRRC;;;SU)";

// ---- who asks, and what an access list grants them ----

std::set<std::string> tokenSids() {
  // The short names stand beside the full SIDs because granted compares an entry's sid as text.
  // LocalSystem matches its own entries only, not those for administrators: by the default list it
  // may start and stop a service but not reconfigure or delete it.
  if (IsLocalSystem()) return {"SY", kSidSystem};
  std::set<std::string> s = {"IU", "AU", "WD", "S-1-5-4", "S-1-5-11", "S-1-1-0"};
  if (IsElevated()) {
    s.insert("BA");
    s.insert(kSidAdministrators);
  }
  return s;
}

// Turns the rights field of an entry into access bits, either from a hexadecimal number or from
// two-letter codes: "RPWP" gives SERVICE_START | SERVICE_STOP. Codes not listed here add nothing.
uint32_t rightsMask(const std::string& r) {
  if (HasPrefix(r, "0x") || HasPrefix(r, "0X")) return static_cast<uint32_t>(std::stoul(r.substr(2), nullptr, 16));
  uint32_t m = 0;
  for (size_t i = 0; i + 1 < r.size(); i += 2) {
    std::string t = r.substr(i, 2);
    if (t == "CC") m |= SERVICE_QUERY_CONFIG;
    else if (t == "DC") m |= SERVICE_CHANGE_CONFIG;
    else if (t == "LC") m |= SERVICE_QUERY_STATUS;
    else if (t == "SW") m |= SERVICE_ENUMERATE_DEPENDENTS;
    else if (t == "RP") m |= SERVICE_START;
    else if (t == "WP") m |= SERVICE_STOP;
    else if (t == "DT") m |= SERVICE_PAUSE_CONTINUE;
    else if (t == "LO") m |= SERVICE_INTERROGATE;
    else if (t == "CR") m |= SERVICE_USER_DEFINED_CONTROL;
    else if (t == "SD") m |= SERVICE_DELETE;
    else if (t == "RC") m |= SERVICE_READ_CONTROL;
    else if (t == "WD") m |= SERVICE_WRITE_DAC;
    else if (t == "WO") m |= SERVICE_WRITE_OWNER;
    else if (t == "GA" || t == "FA") m |= SERVICE_ALL_ACCESS;
    else if (t == "GR") m |= SERVICE_READ_CONTROL | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS |
                           SERVICE_INTERROGATE | SERVICE_ENUMERATE_DEPENDENTS;
    else if (t == "GW") m |= SERVICE_READ_CONTROL | SERVICE_CHANGE_CONFIG;
    else if (t == "GX") m |= SERVICE_READ_CONTROL | SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE |
                           SERVICE_USER_DEFINED_CONTROL;
  }
  return m;
}

// The rights the access list grants this process (deny entries win).
uint32_t granted(const std::string& sddl) {
  auto sd = ParseSDDL(sddl);
  if (!sd || !sd->dacl) return SERVICE_ALL_ACCESS;  // no DACL: everyone
  const auto sids = tokenSids();
  // Both masks are collected over the whole list before they are combined, so the order of the
  // entries does not matter.
  uint32_t allow = 0, deny = 0;
  for (const auto& ace : sd->dacl->aces) {
    if (!sids.count(ace.sid)) continue;
    if (ace.type == "A") allow |= rightsMask(ace.rights);
    if (ace.type == "D") deny |= rightsMask(ace.rights);
  }
  return allow & ~deny;
}

// ---- records ----

Json statusJSON(const ServiceStatus& s) {
  // The same shape serves the service's record, the reply on the control channel and the lines of
  // the status log; statusFrom reads all three, so a member renamed here must be renamed there
  // too.
  return {{"state", static_cast<uint32_t>(s.state)}, {"accepts", s.accepts},     {"exit", s.exitCode},
          {"specific", s.specificExitCode},           {"checkpoint", s.checkPoint}, {"wait_hint", s.waitHintMs}};
}

// Tolerates older or partial records: a value that is no object gives a default status, and a
// missing member takes the default written here.
ServiceStatus statusFrom(const Json& j) {
  ServiceStatus s;
  if (!j.is_object()) return s;
  s.state = static_cast<ServiceState>(j.value("state", 1u));
  s.accepts = j.value("accepts", 0u);
  s.exitCode = j.value("exit", 0u);
  s.specificExitCode = j.value("specific", 0u);
  s.checkPoint = j.value("checkpoint", 0u);
  s.waitHintMs = j.value("wait_hint", 0u);
  return s;
}

Json configJSON(const ServiceConfig& c) {
  return {{"binary_path", c.binaryPath}, {"display_name", c.displayName}, {"description", c.description},
          {"type", c.serviceType},       {"start", c.startType},          {"error_control", c.errorControl},
          {"account", c.account},        {"delayed_auto_start", c.delayedAutoStart}};
}

// The counterpart of configJSON, with the same member names. A record without a start type reads
// as demand start, while seedServices fills in automatic start for a service the machine describes
// without one.
ServiceConfig configFrom(const Json& j) {
  ServiceConfig c;
  if (!j.is_object()) return c;
  c.binaryPath = j.value("binary_path", "");
  c.displayName = j.value("display_name", "");
  c.description = j.value("description", "");
  c.serviceType = j.value("type", SERVICE_WIN32_OWN_PROCESS);
  c.startType = j.value("start", SERVICE_DEMAND_START);
  c.errorControl = j.value("error_control", 0u);
  c.account = j.value("account", "");
  c.delayedAutoStart = j.value("delayed_auto_start", false);
  return c;
}

// Records of services described by the machine (an older installation).
Json seedServices() {
  // Passed as the seed wherever the services file is read or updated. A described service whose
  // entry is no object still gets a record, but with an empty command line, so Start answers it
  // with file not found.
  Json out = Json::object();
  const Json* s = FindMember(CurrentMachine()->raw, "services");
  if (!s || !s->is_object()) return out;
  for (const auto& [name, desc] : s->items()) {
    ServiceConfig c;
    if (desc.is_object()) {
      c.binaryPath = desc.value("binary_path", "");
      c.displayName = desc.value("display_name", name);
      c.startType = desc.value("start", SERVICE_AUTO_START);
    }
    out[name] = {{"config", configJSON(c)}, {"sddl", kDefaultServiceSDDL}, {"status", statusJSON({})}};
  }
  return out;
}

// The key of a service in the file, compared without regard to case.
std::string findKey(const Json& all, const std::string& name) {
  // Gives the spelling stored in the file, which callers must use from then on as the index into
  // all; "" means there is no such service.
  for (const auto& [k, v] : all.items())
    if (EqualFoldAscii(k, name)) return k;
  return "";
}

// A record whose process has gone is stopped (and, when deleted, removed).
void refreshLocked(Json& all, const std::string& key) {
  // May erase the record, so a caller must look the key up again afterwards or not touch it any
  // more: all[key] would create an empty record in its place.
  Json& rec = all[key];
  ServiceStatus st = statusFrom(rec["status"]);
  if (st.state != ServiceState::Stopped) {
    bool alive = false;
    if (rec.contains("pid")) {
      auto probe = ProbeProcess(rec["pid"].get<int64_t>());
      // A pid alone is not enough, since the system hands it out again. The start recorded with it
      // must match too, so a later process with the same pid does not pass for the service.
      alive = probe && probe->running && probe->start == rec.value("pid_start", "");
    }
    if (!alive) {
      // Replaces the whole status, so accepted controls, checkpoint and wait hint of the dead
      // process do not linger.
      st = ServiceStatus{};
      st.exitCode = kErrProcessAborted;
      rec["status"] = statusJSON(st);
      rec.erase("pid");
      rec["dispatcher"] = false;
    }
  }
  // Reads the status again rather than using st from above, because a service found dead a moment
  // ago must also go when it is marked deleted.
  if (statusFrom(rec["status"]).state == ServiceState::Stopped && rec.value("deleted", false)) all.erase(key);
}

// Runs change on the service's record; 1060 when there is none.
Status withRecord(const std::string& name, const std::function<Status(Json& all, const std::string& key)>& change) {
  // The common way to a record: what change sees has been checked against the process table, so it
  // never works on a service that is shown as running although its process died earlier. The
  // second findKey is needed because refreshLocked may just have removed the record.
  return UpdateStateJSON(
      kServicesFile,
      [&](Json& all) -> Status {
        std::string key = findKey(all, name);
        if (!key.empty()) refreshLocked(all, key);
        key = findKey(all, name);
        if (key.empty()) return Fail(WinErr(kErrServiceDoesNotExist));
        return change(all, key);
      },
      seedServices);
}

// ---- the control channel between the manager and the service's process ----

std::string socketName(const std::string& service) {
  // Manager and service each work out this name for themselves, so both must arrive at the same
  // text. The hash of the state folder keeps simulated computers on one host apart, and the lower
  // case makes the spelling of the service's name irrelevant.
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : CurrentMachine()->stateDir) h = (h ^ c) * 1099511628211ull;
  std::ostringstream ss;
  ss << "vw-scm-" << std::hex << h << "-" << ToLowerAscii(service);
  return ss.str();
}

socklen_t socketAddr(const std::string& service, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // Long names are cut to fit sun_path, with room left for the leading NUL.
  std::string n = socketName(service).substr(0, sizeof(addr.sun_path) - 2);
  std::memcpy(addr.sun_path + 1, n.data(), n.size());  // abstract: leading NUL
  // In an abstract address every byte within the length belongs to the name, so the length must
  // end exactly after the text; passing sizeof addr would name a different socket.
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n.size());
}

// One connection carries one request: the control as a decimal number and a line feed, answered by
// "ok " with a status as JSON or by "err " with a Windows error number. The status is the one from
// before the service handled the control, so after a stop it can still say running, and the caller
// has to query again to see the outcome.
Result<ServiceStatus> sendControl(const std::string& service, uint32_t control) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(WinErr(kErrServiceNotActive));
  sockaddr_un addr;
  socklen_t len = socketAddr(service, addr);
  // Limits each wait for the reply to 30 seconds; a service that stays silent then ends the read
  // loop and gives kErrServiceNoResponse.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    ::close(fd);
    return Fail(WinErr(kErrServiceCannotAcceptCtrl));
  }
  std::string req = std::to_string(control) + "\n";
  (void)!::write(fd, req.data(), req.size());
  std::string reply;
  char buf[512];
  // A stream may deliver the reply in pieces, so they are gathered up to the line feed, the end of
  // the connection or an error.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
    if (reply.find('\n') != std::string::npos) break;
  }
  ::close(fd);
  if (HasPrefix(reply, "err ")) return Fail(WinErr(std::atoi(reply.c_str() + 4)));
  if (!HasPrefix(reply, "ok ")) return Fail(WinErr(kErrServiceNoResponse));
  auto j = ParseJSON(reply.substr(3));
  if (!j) return Fail(WinErr(kErrServiceNoResponse));
  return statusFrom(*j);
}

// An open handle to one service. Its rights are fixed when it is created and tested by need at the
// head of the methods; the access list is not consulted again. Nothing of the record is kept here,
// so the calls see the file as it is now and fail with 1060 once the service has been removed.
class ScmService final : public Service {
 public:
  ScmService(std::string name, uint32_t access) : name_(std::move(name)), access_(access) {}

  Status Start(const std::vector<std::string>& /*args*/) override {
    VW_TRY(need(SERVICE_START));
    // Testing the state, starting the program and recording its pid happen in one update of the
    // file. The recorded pid and start are what refreshLocked later uses to tell whether the
    // service is alive.
    VW_TRY(withRecord(name_, [&](Json& all, const std::string& key) -> Status {
      Json& rec = all[key];
      if (rec.value("deleted", false)) return Fail(WinErr(kErrServiceMarkedForDelete));
      if (statusFrom(rec["status"]).state != ServiceState::Stopped) return Fail(WinErr(kErrServiceAlreadyRunning));
      ServiceConfig cfg = configFrom(rec["config"]);
      // The first element is the program and the rest are its arguments: "C:\a b\s.exe" -k x gives
      // the program C:\a b\s.exe and the arguments -k and x.
      auto parts = SplitCommandLine(cfg.binaryPath);
      if (parts.empty()) return Fail(WinErr(kErrFileNotFound));
      ProcessSpec proc;
      proc.program = parts[0];
      proc.args.assign(parts.begin() + 1, parts.end());
      // Tells the child which record is its own; IsServiceProcess and RunServiceDispatcher read
      // it.
      proc.env = {"VW_SCM_SERVICE=" + key};
      VW_ASSIGN(int64_t pid, StartDetached(proc, StatePath("scm/" + key + ".out")));
      auto probe = ProbeProcess(pid);
      ServiceStatus st;
      st.state = ServiceState::StartPending;
      rec["status"] = statusJSON(st);
      rec["pid"] = pid;
      // Without a successful probe the start stays empty, which matches no running process, so the
      // next refresh treats the service as gone.
      rec["pid_start"] = probe ? probe->start : "";
      rec["dispatcher"] = false;
      return Ok();
    }));
    // As on Windows, the start returns once the program has connected to
    // the manager; a program that never does is ended.
    auto until = std::chrono::steady_clock::now() + kStartLimit;
    for (;;) {
      // This read does not go through withRecord and so refreshes nothing, which is why the loop
      // tests the process itself.
      Json all = ReadStateJSON(kServicesFile, seedServices);
      std::string key = findKey(all, name_);
      if (key.empty()) return Fail(WinErr(kErrServiceNoResponse));
      const Json& rec = all[key];
      // Success means only that the control channel is open; the service may still be start
      // pending.
      if (rec.value("dispatcher", false)) return Ok();
      bool alive = false;
      if (rec.contains("pid")) {
        auto probe = ProbeProcess(rec["pid"].get<int64_t>());
        alive = probe && probe->running && probe->start == rec.value("pid_start", "");
      }
      if (!alive || std::chrono::steady_clock::now() >= until) {
        if (alive) ::kill(static_cast<pid_t>(rec["pid"].get<int64_t>()), SIGKILL);
        (void)withRecord(name_, [](Json&, const std::string&) { return Ok(); });
        return Fail(WinErr(kErrServiceNoResponse));
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  Result<ServiceStatus> Control(uint32_t control) override {
    uint32_t right = control == SERVICE_CONTROL_STOP ? SERVICE_STOP : control == SERVICE_CONTROL_INTERROGATE
                                                                          ? SERVICE_INTERROGATE
                                                                          : SERVICE_USER_DEFINED_CONTROL;
    VW_TRY(need(right));
    // Query refreshes the record first, so a service whose process died is answered as not active
    // instead of being contacted. It also tests SERVICE_QUERY_STATUS, which the handle therefore
    // needs besides the right for the control itself.
    VW_ASSIGN(ServiceStatus st, Query());
    if (st.state == ServiceState::Stopped) return Fail(WinErr(kErrServiceNotActive));
    return sendControl(name_, control);
  }

  Result<ServiceStatus> Query() override {
    VW_TRY(need(SERVICE_QUERY_STATUS));
    ServiceStatus out;
    VW_TRY(withRecord(name_, [&](Json& all, const std::string& key) -> Status {
      out = statusFrom(all[key]["status"]);
      return Ok();
    }));
    return out;
  }

  Result<ServiceConfig> QueryConfig() override {
    VW_TRY(need(SERVICE_QUERY_CONFIG));
    ServiceConfig out;
    VW_TRY(withRecord(name_, [&](Json& all, const std::string& key) -> Status {
      out = configFrom(all[key]["config"]);
      return Ok();
    }));
    return out;
  }

  Status ChangeConfig(const ServiceConfig& cfg) override {
    VW_TRY(need(SERVICE_CHANGE_CONFIG));
    return withRecord(name_, [&](Json& all, const std::string& key) -> Status {
      if (all[key].value("deleted", false)) return Fail(WinErr(kErrServiceMarkedForDelete));
      // Replaces the whole configuration, so a caller that wants to change one field starts from
      // what QueryConfig gave.
      all[key]["config"] = configJSON(cfg);
      return Ok();
    });
  }

  Status SetRecoveryActions(const RecoveryActions& ra) override {
    uint32_t want = SERVICE_CHANGE_CONFIG;
    for (const auto& a : ra.actions)
      if (a.type == 1) want |= SERVICE_START;  // restart actions need the right to start
    VW_TRY(need(want));
    return withRecord(name_, [&](Json& all, const std::string& key) -> Status {
      Json acts = Json::array();
      for (const auto& a : ra.actions) acts.push_back({{"type", a.type}, {"delay_ms", a.delayMs}});
      all[key]["recovery"] = {{"reset_period_s", ra.resetPeriodSec}, {"actions", acts}};
      return Ok();
    });
  }

  Result<RecoveryActions> QueryRecoveryActions() override {
    VW_TRY(need(SERVICE_QUERY_CONFIG));
    RecoveryActions out;
    VW_TRY(withRecord(name_, [&](Json& all, const std::string& key) -> Status {
      // Tested with contains so that a mere query adds no empty member to the record. The
      // conditional yields a temporary, which the const reference keeps alive to the end of the
      // lambda.
      const Json& r = all[key].contains("recovery") ? all[key]["recovery"] : Json::object();
      out.resetPeriodSec = r.value("reset_period_s", 0u);
      for (const auto& a : ListOrEmpty(r, "actions"))
        out.actions.push_back({a.value("type", 0u), a.value("delay_ms", 0u)});
      return Ok();
    }));
    return out;
  }

  Status SetSecurity(const std::string& sddl) override {
    VW_TRY(need(SERVICE_WRITE_DAC));
    VW_ASSIGN(SecurityDescriptor sd, ParseSDDL(sddl));
    // A descriptor without a DACL is refused, as granted would read it as full access for
    // everyone.
    if (!sd.dacl) return Fail(WinErr(1336));
    return withRecord(name_, [&](Json& all, const std::string& key) -> Status {
      // Takes effect at the next Open; handles that are already open keep the rights they have.
      all[key]["sddl"] = sddl;
      return Ok();
    });
  }

  Result<std::string> QuerySecurity() override {
    VW_TRY(need(SERVICE_READ_CONTROL));
    std::string out;
    VW_TRY(withRecord(name_, [&](Json& all, const std::string& key) -> Status {
      out = all[key].value("sddl", kDefaultServiceSDDL);
      return Ok();
    }));
    return out;
  }

  Status Delete() override {
    VW_TRY(need(SERVICE_DELETE));
    return withRecord(name_, [&](Json& all, const std::string& key) -> Status {
      if (all[key].value("deleted", false)) return Fail(WinErr(kErrServiceMarkedForDelete));
      // The mark has to be set before the refresh, which removes only marked records. While the
      // service still runs, the mark makes Start, ChangeConfig and a second Delete fail.
      all[key]["deleted"] = true;
      // A stopped service goes at once; a running one when it stops.
      refreshLocked(all, key);
      return Ok();
    });
  }

 private:
  Status need(uint32_t rights) const {
    // All the requested bits must be present, not just one of them.
    if ((access_ & rights) != rights) return Fail(WinErr(kErrAccessDenied));
    return Ok();
  }

  std::string name_;
  uint32_t access_;
};

// Hands out ScmService objects. Its own access_ counts only for Create; what a service permits is
// decided by that service's access list in Open.
class ScmManager final : public ServiceManager {
 public:
  explicit ScmManager(uint32_t access) : access_(access) {}

  Result<std::unique_ptr<Service>> Open(const std::string& name, uint32_t access) override {
    std::string key;
    VW_TRY(withRecord(name, [&](Json& all, const std::string& k) -> Status {
      // The request is granted whole or not at all: asking for query and start where only query is
      // allowed fails and gives no reduced handle.
      if ((granted(all[k].value("sddl", kDefaultServiceSDDL)) & access) != access) {
        return Fail(WinErr(kErrAccessDenied));
      }
      // The handle keeps the spelling from the file, not the caller's.
      key = k;
      return Ok();
    }));
    return std::unique_ptr<Service>(new ScmService(key, access));
  }

  Result<std::unique_ptr<Service>> Create(const std::string& name, const ServiceConfig& cfg,
                                          uint32_t access) override {
    if (!(access_ & SC_MANAGER_CREATE_SERVICE)) return Fail(WinErr(kErrAccessDenied));
    // Does the look-up and refresh of withRecord by hand, because here a missing record is the
    // good case. The refresh matters: it removes a deleted service whose process has ended, and so
    // frees its name for the new one.
    VW_TRY(UpdateStateJSON(
        kServicesFile,
        [&](Json& all) -> Status {
          std::string key = findKey(all, name);
          if (!key.empty()) refreshLocked(all, key);
          key = findKey(all, name);
          if (!key.empty()) {
            return Fail(WinErr(all[key].value("deleted", false) ? kErrServiceMarkedForDelete : kErrServiceExists));
          }
          all[name] = {{"config", configJSON(cfg)}, {"sddl", kDefaultServiceSDDL}, {"status", statusJSON({})}};
          return Ok();
        },
        seedServices));
    // The creator's handle carries the requested access as it stands; the access list counts from
    // the next Open.
    return std::unique_ptr<Service>(new ScmService(name, access));
  }

 private:
  uint32_t access_;
};

// ---- inside the service's process ----

class Queue final : public ControlSource {
 public:
  // Waits at most the given time and then gives nullopt, so that the service's main loop can do
  // other work between controls. The condition covers both a request that was queued before the
  // call and a wake-up without one.
  std::optional<ControlRequest> Next(std::chrono::milliseconds wait) override {
    std::unique_lock<std::mutex> lk(mu_);
    if (!cv_.wait_for(lk, wait, [&] { return !q_.empty(); })) return std::nullopt;
    ControlRequest r = q_.front();
    q_.pop_front();
    return r;
  }
  void Push(ControlRequest r) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      q_.push_back(r);
    }
    // Notified after the lock is released, so the woken thread does not run straight into a held
    // mutex.
    cv_.notify_one();
  }

 private:
  std::mutex mu_;  // guards q_
  std::condition_variable cv_;
  std::deque<ControlRequest> q_;
};

// Keeps the service's latest status in memory for the control thread and writes it to the record
// and the log for everyone else. Report runs on the service's side while Last is called from the
// control thread, hence the mutex.
class Reporter final : public StatusReporter {
 public:
  explicit Reporter(std::string name) : name_(std::move(name)) {}
  void Report(const ServiceStatus& s) override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      // Set before the file is updated, so the control thread already answers by the new state
      // while the update is still under way.
      last_ = s;
    }
    (void)withRecord(name_, [&](Json& all, const std::string& key) -> Status {
      all[key]["status"] = statusJSON(s);
      // With stopped on record, refreshLocked no longer probes the process, so the service's own
      // exit code is not overwritten by 1067 when the process ends. A service marked deleted is
      // not removed by this update but by the next refresh.
      if (s.state == ServiceState::Stopped) {
        all[key].erase("pid");
        all[key]["dispatcher"] = false;
      }
      return Ok();
    });
    Json line = statusJSON(s);
    line["state_name"] = StateName(s.state);
    // Written even when the record could not be updated, so the log holds the whole sequence of
    // reports, while the record shows the latest one only.
    AppendStateLine("scm/" + name_ + ".status.jsonl", line);
  }
  ServiceStatus Last() {
    std::lock_guard<std::mutex> lk(mu_);
    return last_;
  }

 private:
  std::string name_;
  std::mutex mu_;  // guards last_
  // A control that arrives before the first report must find the service starting, not stopped, or
  // it would be refused as not active.
  ServiceStatus last_{ServiceState::StartPending};
};

}  // namespace

Result<std::unique_ptr<ServiceManager>> ConnectServiceManager(uint32_t access) {
  const uint32_t userRights = SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | 0x10 /*lock status*/ | 0x20000;
  // Without elevation, one bit outside userRights refuses the whole request: asking for
  // SC_MANAGER_CREATE_SERVICE fails here, before Create is ever reached.
  if (!IsElevated() && (access & ~userRights) != 0) return Fail(WinErr(kErrAccessDenied));
  return std::unique_ptr<ServiceManager>(new ScmManager(access));
}

bool IsServiceProcess() {
  const char* s = std::getenv("VW_SCM_SERVICE");
  return s && *s;
}

// Turns the calling process into the service that Start launched: opens the control channel,
// announces itself in the record, and runs main on the calling thread while a second thread takes
// controls. It returns after main has ended and the stop has been reported.
Status RunServiceDispatcher(const std::string& name, const ServiceMain& main) {
  const char* s = std::getenv("VW_SCM_SERVICE");
  if (!s || !EqualFoldAscii(s, name)) return Fail(WinErr(kErrNotAServiceProcess));
  const std::string key = s;

  int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr;
  socklen_t len = socketAddr(key, addr);
  // The socket must listen before the record says "dispatcher", since Start returns on that flag
  // and its caller may send a control at once; until the thread accepts, the connection waits in
  // the backlog. An abstract address vanishes with its last socket, so no file is left behind to
  // block the next start.
  if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(lfd, 8) != 0) {
    // Saved first, because close may change errno.
    int e = errno;
    if (lfd >= 0) ::close(lfd);
    return Fail("the service's control channel cannot be opened: " + std::string(std::strerror(e)));
  }
  // Shared with the detached thread, which goes on using both after this function has returned.
  auto queue = std::make_shared<Queue>();
  auto reporter = std::make_shared<Reporter>(key);
  VW_TRY(withRecord(key, [](Json& all, const std::string& k) -> Status {
    all[k]["dispatcher"] = true;
    return Ok();
  }));

  // The control thread lives as long as the process: a request that comes
  // after the handler returned finds the service stopped.
  std::thread([lfd, queue, reporter] {
    for (;;) {
      int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Zeroed and read one byte short, so the text is always terminated for strtoul.
      char buf[64] = {};
      ssize_t n = ::read(fd, buf, sizeof buf - 1);
      uint32_t control = n > 0 ? static_cast<uint32_t>(std::strtoul(buf, nullptr, 10)) : 0;
      ServiceStatus cur = reporter->Last();
      std::string reply;
      bool stopLike = control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN;
      // Only stop and shutdown are held against what the service said it accepts; other controls
      // go to the queue in any state but stopped. A service that accepts just SERVICE_ACCEPT_STOP
      // refuses a shutdown.
      if (cur.state == ServiceState::Stopped) {
        reply = "err " + std::to_string(kErrServiceNotActive);
      } else if (stopLike && !(cur.accepts & (control == SERVICE_CONTROL_STOP ? SERVICE_ACCEPT_STOP
                                                                              : SERVICE_ACCEPT_SHUTDOWN))) {
        reply = "err " + std::to_string(kErrServiceCannotAcceptCtrl);
      } else {
        // The reply does not wait for the service to act, so a slow handler cannot hold up the
        // sender. The status at the time of the request travels with the control and is also what
        // the sender gets back.
        queue->Push({control, cur});
        reply = "ok " + DumpJSON(statusJSON(cur));
      }
      reply += "\n";
      (void)!::write(fd, reply.data(), reply.size());
      ::close(fd);
    }
  }).detach();

  // Blocks for the whole life of the service; its result becomes the exit code of the final
  // stopped status.
  uint32_t exitCode = main(*queue, *reporter);
  ServiceStatus stopped;
  stopped.exitCode = exitCode;
  reporter->Report(stopped);
  return Ok();
}

// Gives the reports in the order they were written, over all runs found in the log, and skips
// lines that do not parse. The name goes into the path as given, while Reporter writes under the
// record's spelling, so the two should agree in case.
std::vector<ServiceStatus> ReportedStatuses(const std::string& name) {
  std::vector<ServiceStatus> out;
  std::ifstream in(StatePath("scm/" + name + ".status.jsonl"));
  std::string line;
  while (std::getline(in, line)) {
    auto j = ParseJSON(line);
    if (j) out.push_back(statusFrom(*j));
  }
  return out;
}

}  // namespace vw::platform

// The central-console role: the HTTPS listener on which agents enrol and
// sync, the records of every joined computer ("agents.json"), the run log
// of what they reported ("runs.jsonl"), and the views of all computers.
//
// One Central lives in the console server. Nothing listens until Apply (or
// Loop, which calls it) finds the role switched on; Apply follows every
// change of the central settings, and switching the role off closes the
// listener and removes the firewall rule.
//
// Trust: an enrolment must carry the join key. It rebinds an existing
// record only when it also proves, with the X-VW-Agent and X-VW-Token
// headers, that it holds that record's current token; otherwise it makes a
// new record, so a join code never hands one computer's managed jobs or
// passwords to another. Tokens are kept only as their SHA-256.
//
// Runs reach the run log once each: a run is stored when the log holds no
// run of that agent with the same id, whatever its finish time.
//
// Lock: mu_ guards st_, runs_, seen_, hs_, port_, fp_ and err_. The
// settings are read before it is taken; it is never held while the
// settings store's, the agent's or a lock of the manager's parts is awaited, nor while
// the listener is stopped (its handlers take mu_). applyMu_ serialises
// Apply and Close and is taken before mu_.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "base/context.h"
#include "central/identity.h"
#include "central/protocol.h"
#include "central/report.h"
#include "engine/email.h"
#include "console/http.h"

namespace vw::console {

class Server;

// What the central takes from its surroundings; tests replace them.
struct CentralOptions {
  // The wait before a refused enrolment is answered (one second).
  std::function<void(std::chrono::milliseconds)> sleep;
  // The firewall rule for the listener's port, and its removal.
  std::function<void(int port)> allowPort;
  std::function<void()> removePort;
  // This computer's IPv4 addresses for the join code.
  std::function<std::vector<std::string>()> localIPv4s;
  // Called after a sync was answered with the new backup runs of that sync
  // that ended "error" or "missed" (one call per sync, so a burst of
  // failures makes one alert), while failure alerts are switched on. The
  // central's own sendFailAlert when empty.
  std::function<void(const std::vector<centralRun>&)> failAlert;
  // The mail sender's limits and trust roots for the reports.
  engine::MailOptions mail;
  // How often the loop checks whether a report is due.
  std::chrono::milliseconds reportEvery{std::chrono::seconds(60)};
  // Changes the listener's HTTP options (tests: its limits and clock).
  std::function<void(HttpOptions&)> adjustHttp;
};

// A computer as the console and the reports see it.
struct agentStatus {
  bool online = false;
  std::string state;  // "offline", "running", "error", "new", "ok"
  int ok = 0;
  int failed = 0;
  std::optional<engine::RunRecord> last;
};

// The central folder: the data folder's "central", created when missing.
std::string centralDir();

class Central {
 public:
  Central(Server& srv, CentralOptions opts = {});
  Central(const Central&) = delete;
  Central& operator=(const Central&) = delete;
  // Closes the listener.
  ~Central();

  // The background loop: Apply at its start, then a report check every
  // reportEvery (the first one reportEvery after start) until stop, then
  // closes the listener.
  void Loop(const Context& stop);
  // Brings the listener in line with the settings (on, port).
  void Apply();
  // Closes the listener when one runs.
  void Close();

  // The join code of the running listener; empty while the role is off or
  // before a listener has started.
  std::string JoinCode();
  int port();
  std::string fingerprint();
  std::string err();

  // This computer as a record ("local"), and a copy of every record, the
  // local one first. Copies carry no token hash and no stored password.
  agentRec localAgent();
  std::vector<agentRec> agentsCopy();
  static agentStatus agentState(const agentRec& rec, const Time& now);
  // A copy of one joined computer's record (no token hash, no stored
  // password), or nothing.
  std::optional<agentRec> agentCopy(const std::string& agentID);
  // The managed job jobID of a computer, stored passwords included (the
  // caller says only whether they are set); "Computer not found" or the
  // refusal for a job made on the computer itself.
  Result<managedJob> managedOf(const std::string& agentID, const std::string& jobID);
  // The runs of one computer, newest first, at most n.
  std::vector<engine::RunRecord> runsOf(const std::string& agentID, size_t n);

  // Managed jobs, commands and removal. Every refusal is a sentence for
  // the user and changes nothing.
  struct managedSave {
    std::vector<std::string> agents;
    engine::Job job;
    std::string password;  // clear; empty keeps the stored one
    std::string netUser;
    std::string netPass;   // clear; empty keeps the stored one
  };
  Status saveManaged(managedSave req);
  // Queues a "run" for every enabled reported job of the agent whose id is
  // jobID (every job when empty). "*" queues for every computer.
  Status queueRun(const std::string& agentID, const std::string& jobID);
  Status toggleManaged(const std::string& agentID, const std::string& jobID, bool enabled);
  Status deleteManaged(const std::string& agentID, const std::string& jobID);
  Status removeAgent(const std::string& agentID);

  // Reports (report.cpp). checkSummary sends the summary when the settings'
  // mode makes one due at now; the round or day is marked before sending,
  // so a summary that fails is not tried again for it.
  void checkSummary(const Time& now);
  // The latest slot of the daily and monthly jobs of every computer, and
  // how many of those within 20 hours of it have not run since their slot.
  std::pair<Time, int> roundStatus(const Time& now);
  std::vector<reportRow> reportRows(const Time& now);
  // The company name and the e-mail settings for the central's mail, with
  // the central's own recipients; refused while mail is not set up.
  Result<std::pair<std::string, engine::EmailSettings>> emailSettings();
  // Builds and sends the summary; a failure of the sending itself is kept
  // as the summary error, a success as the time of the last summary.
  Status sendSummary(const std::string& title);
  // One alert for the failed runs of one sync; a failure is dropped.
  void sendFailAlert(const std::vector<centralRun>& runs);
  // When the last summary went out (zero when never) and the failure of the
  // last one that did not.
  std::pair<Time, std::string> summaryOutcome();

  // The listener's two handlers.
  void hEnroll(const httplib::Request& r, httplib::Response& w);
  void hSync(const httplib::Request& r, httplib::Response& w);

  // Makes the listener look at its time limits now (tests that move its
  // clock).
  void wakeListenerForTest();

 private:
  void loadRuns();
  Status rewriteRuns();
  void appendRunsLocked(const std::vector<centralRun>& runs);
  void saveLocked();
  // The record the request's headers prove, or nullptr; mu_ held.
  agentRec* authLocked(const httplib::Request& r);
  void stopServer(std::unique_ptr<HttpServer> hs, std::thread t);

  Server& srv_;
  CentralOptions opts_;

  std::mutex applyMu_;  // serialises Apply and Close; taken before mu_
  std::mutex mu_;       // guards everything below
  centralState st_;
  std::vector<centralRun> runs_;
  std::map<std::string, std::set<std::string>> seen_;  // agent -> run keys in the log
  std::unique_ptr<HttpServer> hs_;
  std::thread serving_;
  int port_ = 0;
  std::string fp_;
  std::string err_;
};

// Run-log trimming at start: more than kRunsTrimAbove runs keep the newest
// kRunsKeep.
inline constexpr size_t kRunsTrimAbove = 20000;
inline constexpr size_t kRunsKeep = 15000;
// The listener's default port.
inline constexpr int kCentralPort = 47815;

}  // namespace vw::console

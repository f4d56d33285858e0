// The agent role: this computer joined to a central console.
//
// Join enrols with a join code and keeps the connection in the settings
// ("agent": addresses, pinned fingerprint, id, token in stored form, the
// central's name, the run cursor). Loop syncs in the background: 5 seconds
// after start, at once after a join, then at the central's interval (30
// seconds, 10 while commands wait) or 60 seconds after a failed round. A
// sync reports this computer's facts, jobs, running tasks and new runs,
// saves the managed jobs it receives through the console's job saver, starts
// the backups the central asks for, and leaves when the central answers
// that it was removed.
//
// What a central may not do: it can't define disk-image jobs, jobs with SQL
// Server options or jobs with commands before or after the backup (refused
// as the job's error), can't replace one of this computer's own jobs, and
// can't replace a share logon that this computer's own jobs use.
//
// Runs: the cursor is the id of the last history record the central has
// taken (in the order the history was written), so a run written late (a
// crash record, a parallel job, a clock set back) still goes once. Until the
// first sync after a join, runs finished in the last seven days go.
//
// Lock: mu_ guards lastOK_, lastErr_, url_, done_, hashes_ and jobErrs_.
// It is never held during a request to the central, a settings update, a
// job save or a backup start.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>

#include "base/context.h"
#include "base/error.h"
#include "central/protocol.h"
#include "console/server.h"

namespace vw::console {

class Server;

inline constexpr const char* kConnectionDamaged = "the saved connection is damaged \xE2\x80\x93 join again";
inline constexpr const char* kCentralOnlyJob =
    "Disk image, SQL Server and command backups are set up on the computer itself.";

class Agent {
 public:
  explicit Agent(Server& srv);
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Joins the central of the code; its host name on success.
  Result<std::string> Join(std::string_view code);
  // Forgets the connection; managed jobs stay as ordinary jobs.
  void Leave();
  // Wakes the loop (dropped when a wake-up already waits).
  void Kick();
  // The background loop until stop; second is the length of one second of
  // its waits (tests shorten it).
  void Loop(const Context& stop, std::chrono::milliseconds second = std::chrono::seconds(1));

  // This computer's report. cursorAfter, when given, receives the id of the
  // last history record the report covers (the cursor once it arrived).
  syncIn collect(const engine::Settings& s, std::string* cursorAfter);
  // One sync round; the interval the central named (0 after a removal).
  Result<int> sync();
  void applyManaged(const std::vector<syncJob>& list);
  void runCommands(const std::vector<agentCmd>& list);

  // The status route's object.
  Json status();
  // The agent's console routes: GET /api/agent/status, POST /api/agent/join
  // and POST /api/agent/leave, all behind login.
  void hStatus(const httplib::Request& r, httplib::Response& w);
  void hJoin(const httplib::Request& r, httplib::Response& w);
  void hLeave(const httplib::Request& r, httplib::Response& w);

 private:
  agentInfo info(const engine::Settings& s);
  // The saved share logon for a managed job's network destination.
  void saveShareLogon(const syncJob& sj);

  Server& srv_;

  std::mutex mu_;  // guards the fields below
  Time lastOK_;
  std::string lastErr_;
  std::string url_;
  std::set<std::string> done_;
  std::map<std::string, std::string> hashes_;
  std::map<std::string, std::string> jobErrs_;

  std::mutex kickMu_;  // guards kicked_
  std::condition_variable kickCv_;
  bool kicked_ = false;
};

// Runs from the newest kHistoryWindow of the history go to the central,
// at most kMaxSyncRuns per sync.
inline constexpr int kHistoryWindow = 1000;

}  // namespace vw::console

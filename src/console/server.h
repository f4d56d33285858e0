// The local web console: the object that owns the console's state, the route
// table, the guard in front of every API route, and login and sessions.
//
// One Server lives in the process from start-up to the end. Handler()
// returns the function that answers every request; the service body puts it
// behind the console listener on 127.0.0.1 (installHandler). Every path that
// no route names exactly, also one under "/api/" or with a trailing "/", goes
// to the static route (static.h).
//
// Guard, for every API route: the Host header must be "127.0.0.1" or
// "localhost" with a port, and any method but GET must carry "X-QMB: 1";
// otherwise the answer is 403 with the plain text "forbidden". Routes that
// need login then ask loggedIn after applying a pending password reset.
//
// Locks: mu_ guards sessions_, fails_ and failAt_; destMu guards the
// destination-status cache.
// The two are never held together, and neither is held while the settings
// store's lock is taken or a password is hashed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>

#include "base/clock.h"
#include "base/timeval.h"
#include "base/version.h"
#include "engine/config.h"
#include "engine/manager.h"

namespace vw::console {

class Central;
class Agent;
struct CentralOptions;

using HandlerFn = std::function<void(const httplib::Request&, httplib::Response&)>;

// One entry of the route table.
struct Route {
  std::string path;  // matched exactly, case included; the query takes no part
  bool login;        // the route needs a logged-in session
  HandlerFn handler;
};

// What the console takes from its surroundings. Tests replace the clock,
// the wait after a wrong password and the computer name.
struct ServerOptions {
  const Clock* clock = nullptr;  // the manager's clock when null
  // The central console's surroundings (central/central.h); defaults when
  // null.
  std::shared_ptr<const CentralOptions> central;
  // Waits after a wrong login (700 ms); tests record the wait instead.
  std::function<void(std::chrono::milliseconds)> sleep;
  // The computer's host name ("" when it cannot be read).
  std::function<std::string()> computerName;
};

// The cached status of one destination (the job list's reachability).
struct destStat {
  bool ok = false;
  int64_t free = -1;
  Time at;
};

// The destination-status cache. Shared with the background checks, which
// run on past the request that started them; the server waits for them
// up to kDestCheckWait before it goes.
inline constexpr std::chrono::milliseconds kDestCheckWait{500};
struct destCache {
  std::mutex destMu;  // guards destOK, checking and running
  std::map<std::string, destStat> destOK;
  std::set<std::string> checking;  // paths whose check is under way
  int running = 0;                // checks under way
  std::condition_variable ended;  // signalled when a check ends
};

// A job as a save request carries it: the job's members plus the passwords
// to set in clear (empty: keep the stored one).
struct jobIn {
  engine::Job job;
  std::string password;
  std::string sqlPass;
};

// A refusal of saveJob: the HTTP status and the message for the user.
struct saveErr {
  int status;
  std::string message;
  // The job member the refusal is about, when the editor should open it:
  // "dest" for the destination; empty otherwise.
  std::string field = {};
};

class Server {
 public:
  Server(std::shared_ptr<engine::Manager> m, ServerOptions opts);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // The route table (each API route wrapped by guard with its login flag)
  // and the function that dispatches every request through it.
  std::vector<Route> routes();
  HandlerFn Handler();

  // Wraps h with the Host / anti-forgery check and, when login is true, the
  // pending-reset and session check.
  HandlerFn guard(HandlerFn h, bool login);

  // Login and sessions.
  // Creates a session and sets its cookie on w. Fails only when the secure
  // random source fails; then no session exists and no cookie is set.
  Status newSession(httplib::Response& w);
  // Whether the request may use routes that need login.
  bool loggedIn(const httplib::Request& r);
  // Applies a pending password reset (the reset flag file).
  void checkReset();

  // Route handlers of login and sessions.
  void hSession(const httplib::Request& r, httplib::Response& w);
  void hSetup(const httplib::Request& r, httplib::Response& w);
  void hLogin(const httplib::Request& r, httplib::Response& w);
  void hLogout(const httplib::Request& r, httplib::Response& w);
  void hPassword(const httplib::Request& r, httplib::Response& w);

  // Task, run, history and tool routes.
  void hPing(const httplib::Request& r, httplib::Response& w);
  void hHistory(const httplib::Request& r, httplib::Response& w);
  void hRunLog(const httplib::Request& r, httplib::Response& w);
  void hTask(const httplib::Request& r, httplib::Response& w);
  void hTaskCancel(const httplib::Request& r, httplib::Response& w);
  void hJobToggle(const httplib::Request& r, httplib::Response& w);
  void hMkdir(const httplib::Request& r, httplib::Response& w);
  void hJobRun(const httplib::Request& r, httplib::Response& w);
  void hJobVerify(const httplib::Request& r, httplib::Response& w);
  void hDetect(const httplib::Request& r, httplib::Response& w);
  void hSQLTest(const httplib::Request& r, httplib::Response& w);

  // Restore routes.
  void hRestorePoints(const httplib::Request& r, httplib::Response& w);
  void hRestoreBrowse(const httplib::Request& r, httplib::Response& w);
  void hRestoreSearch(const httplib::Request& r, httplib::Response& w);
  void hRestoreVersions(const httplib::Request& r, httplib::Response& w);
  void hRestoreStart(const httplib::Request& r, httplib::Response& w);
  void hRestoreOpenExt(const httplib::Request& r, httplib::Response& w);
  void hImageVersions(const httplib::Request& r, httplib::Response& w);

  // Job views and job saving.
  // One view per job of s, in order: the job without its stored passwords,
  // with its state, next run, schedule text, active task, size, destination
  // status and backup folder.
  Json views(const engine::Settings& s);
  // The cached status of a destination (ok, free bytes); refreshed in the
  // background when missing or older than 20 seconds, never waited for.
  std::pair<bool, int64_t> destStatus(const std::string& path);
  // Validates, merges and stores one job; the job's id on success.
  tl::expected<std::string, saveErr> saveJob(jobIn in);
  void hDashboard(const httplib::Request& r, httplib::Response& w);
  void hJobGet(const httplib::Request& r, httplib::Response& w);
  void hJobSave(const httplib::Request& r, httplib::Response& w);
  void hJobDelete(const httplib::Request& r, httplib::Response& w);

  // Folder browser, destination check, settings and network routes.
  void hFsList(const httplib::Request& r, httplib::Response& w);
  void hDestCheck(const httplib::Request& r, httplib::Response& w);
  void hEmailTest(const httplib::Request& r, httplib::Response& w);
  void hSettings(const httplib::Request& r, httplib::Response& w);
  void hSettingsSave(const httplib::Request& r, httplib::Response& w);
  void hNetConnect(const httplib::Request& r, httplib::Response& w);

  // Central management: this installation's central console and agent.
  Central& central() { return *central_; }
  Agent& agent() { return *agent_; }

  const std::shared_ptr<engine::Manager>& manager() const { return m_; }
  const std::shared_ptr<engine::Store>& store() const { return store_; }
  const Clock& clock() const { return *clock_; }
  std::string computerName() const;

  // Number of live entries of the session table (expired ones included);
  // for tests.
  size_t sessionCountForTest();

 private:
  // Removes every session; the caller holds mu_.
  void clearSessionsLocked() { sessions_.clear(); }

  // The folder name of a new job in its destination ("repo_sub").
  Result<std::string> newRepoSub(const engine::Job& job, const engine::Settings& s);

  std::shared_ptr<engine::Manager> m_;    // the job manager
  std::shared_ptr<engine::Store> store_;  // the settings store, the manager's own
  const Clock* clock_;
  ServerOptions opts_;

  std::mutex mu_;  // guards sessions_, fails_, failAt_
  std::map<std::string, Time> sessions_;  // token -> expiry
  int fails_ = 0;                         // wrong logins since the last right one
  Time failAt_;                           // time of the last wrong login

  std::shared_ptr<destCache> dest_ = std::make_shared<destCache>();

  std::shared_ptr<Central> central_;  // the central console of this installation
  std::shared_ptr<Agent> agent_;      // the agent side of central management
};

// Creates the console server over the job manager and its settings store.
std::unique_ptr<Server> NewServer(std::shared_ptr<engine::Manager> m, ServerOptions opts = {});

// Request bodies that the HTTP layer reads at most; readJSON looks only at
// the first kMaxBodyBytes of them.
inline constexpr size_t kMaxRequestBytes = 32u << 20;

// Puts handler behind an HTTP server for every method, with a thread pool of
// its own (requests run side by side; a slow login or database test holds
// only its own thread), the body limit above and a 20-second limit for
// reading a request.
void installHandler(httplib::Server& http, HandlerFn handler);

// An HTTP server (httplib::Server or SSLServer) whose listen backlog can be
// raised after binding. cpp-httplib 0.11.4 listens with a backlog of 5: a
// burst of connections (a browser loading the page while it polls, several
// tabs) overflows it, and the kernel then resets some of them. Call
// raiseBacklog after bind_to_port / bind_to_any_port, before
// listen_after_bind.
template <class S>
class Listener : public S {
 public:
  using S::S;
  bool raiseBacklog(int backlog = 128) {
    return ::listen(this->svr_sock_, backlog) == 0;
  }
};

}  // namespace vw::console

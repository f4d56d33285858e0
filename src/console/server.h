// The local web console: the object that owns the console's state, the route
// table, the guard in front of every API route, and login and sessions.
//
// One Server lives in the process from start-up to the end. Handler()
// returns the function that answers every request; the service body puts it
// behind the console listener on 127.0.0.1 (consoleHttp). Every path that
// no route names exactly, also one under "/api/" or with a trailing "/", goes
// to the static route (static.h).
//
// Guard, for every API route: the Host header must be "127.0.0.1" or
// "localhost" with a port, and any method but GET must carry "X-QMB: 1";
// otherwise the answer is 403 with the plain text "forbidden". Routes that
// need login then ask loggedIn after applying a pending password reset.
//
// The handlers live in route groups (routes.h), each over only what it
// needs; routes() in server.cpp is the one table of every path.
//
// Locks: the sessions' lock and the destination-status cache's lock are
// never held together (auth.h, jobs.h).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <httplib.h>

#include "base/clock.h"
#include "base/version.h"
#include "console/auth.h"
#include "console/browse.h"
#include "console/central_routes.h"
#include "console/http.h"
#include "console/jobs.h"
#include "console/recovery.h"
#include "console/restore.h"
#include "console/routes.h"
#include "console/settings.h"
#include "console/tasks.h"
#include "engine/config.h"
#include "engine/manager.h"

namespace vw::console {

class Central;
class Agent;
struct CentralOptions;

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

  // The job views and the job saver (jobs.h), for the agent.
  Json views(const engine::Settings& s) { return jobs_.views(s); }
  tl::expected<std::string, saveErr> saveJob(jobIn in) { return jobs_.saveJob(std::move(in)); }

  // Central management: this installation's central console and agent.
  Central& central() { return *central_; }
  Agent& agent() { return *agent_; }

  const std::shared_ptr<engine::Manager>& manager() const { return m_; }
  const std::shared_ptr<engine::Store>& store() const { return store_; }
  const Clock& clock() const { return *clock_; }
  std::string computerName() const;

  // Number of live entries of the session table (expired ones included);
  // for tests.
  size_t sessionCountForTest() { return sessions_.countForTest(); }

 private:
  std::shared_ptr<engine::Manager> m_;    // the job manager
  std::shared_ptr<engine::Store> store_;  // the settings store, the manager's own
  const Clock* clock_;
  ServerOptions opts_;

  // The route groups; each holds references to the members above.
  Sessions sessions_;
  TaskRoutes tasks_;
  RestoreRoutes restore_;
  JobRoutes jobs_;
  FolderRoutes folders_;
  SettingsRoutes settings_;
  RecoveryRoutes recovery_;

  std::shared_ptr<Central> central_;  // the central console of this installation
  std::shared_ptr<Agent> agent_;      // the agent side of central management
  std::unique_ptr<CentralRoutes> centralRoutes_;  // the central's console routes, over central_
};

// Creates the console server over the job manager and its settings store.
std::unique_ptr<Server> NewServer(std::shared_ptr<engine::Manager> m, ServerOptions opts = {});

// Request bodies that the HTTP layer reads at most; readJSON looks only at
// the first kMaxBodyBytes of them.
inline constexpr size_t kMaxRequestBytes = 32u << 20;

// The console's HTTP server around handler (console/http.h): every method
// reaches it, 64 connections at most with as many requests answered side by
// side (a slow login or database test holds only its own thread), bodies up
// to kMaxRequestBytes, and the checks that run before a body is read. The
// answers the server gives by itself come in the JSON envelope.
HttpOptions consoleHttp(HandlerFn handler);

}  // namespace vw::console

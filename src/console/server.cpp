/*
 * Assembles the console: the constructor builds the route groups on one manager, store and clock,
 * routes() lists their paths, and Handler() turns the list into a lookup by path. A request meets
 * the beforeBody check of consoleHttp first, then the lookup, then guard(), which tests the
 * headers and, where the route asks for it, the session before the group's method runs. The
 * handlers refer back to the server and its groups, so the server must outlive them.
 */
#include "console/server.h"

#include <exception>
#include <thread>

#include "base/text.h"
#include "central/agent.h"
#include "central/central.h"
#include "console/central_routes.h"
#include "console/envelope.h"
#include "console/static.h"
#include "platform/winsys.h"

namespace vw::console {

namespace {

// The host part of a Host header that carries a port ("127.0.0.1:47820",
// "[::1]:47820"); empty when the header has no port or is malformed.
std::string_view hostWithPort(std::string_view h) {
  std::string_view host, port;
  if (!h.empty() && h.front() == '[') {
    auto end = h.find(']');
    // For "[::1]:47820" the bracket closes at index 4, so the host is the three characters "::1"
    // and the port starts at index 6. The size test comes before h[end + 1], which keeps "[::1]"
    // without a port from being read past its end.
    if (end == std::string_view::npos || end + 1 >= h.size() || h[end + 1] != ':') return {};
    host = h.substr(1, end - 1);
    port = h.substr(end + 2);
  } else {
    auto colon = h.rfind(':');
    if (colon == std::string_view::npos) return {};
    host = h.substr(0, colon);
    port = h.substr(colon + 1);
    // An IPv6 address without brackets is ambiguous: "::1:80" would split into "::1" and "80", and
    // the colon left in the host refuses it.
    if (host.find(':') != std::string_view::npos) return {};
  }
  if (port.empty()) return {};
  if (host.find_first_of("[]") != std::string_view::npos ||
      port.find_first_of("[]") != std::string_view::npos) {
    return {};
  }
  return host;
}

// The guard's own test: the Host header names this computer's loopback with
// a port, and any method but GET carries the anti-forgery header.
bool guardPasses(const httplib::Request& r) {
  // The header value must stay in this local string, because host is a view into it.
  const std::string hostHeader = r.get_header_value("Host");
  std::string_view host = hostWithPort(hostHeader);
  bool hostOK = host == "127.0.0.1" || host == "localhost";
  // A plain HTML form on another site cannot set a custom header, so its POST fails here. GET
  // requests are let through without it.
  bool methodOK = r.method == "GET" || r.get_header_value("X-QMB") == "1";
  return hostOK && methodOK;
}

void forbid(httplib::Response& w) {
  w.status = 403;
  w.set_header("X-Content-Type-Options", "nosniff");
  w.set_content("forbidden\n", "text/plain; charset=utf-8");
}

}  // namespace

// Members are initialised in the order the class declares them, not the order written here, so m_
// must be declared before store_ and clock_, and those before the groups that take them. The
// choice of clock reads opts, which is moved from in this list, while sessions_ reads the stored
// opts_.
Server::Server(std::shared_ptr<engine::Manager> m, ServerOptions opts)
    : m_(std::move(m)),
      store_(m_->store()),
      clock_(opts.clock ? opts.clock : &m_->clock()),
      opts_(std::move(opts)),
      sessions_(*store_, *clock_,
                opts_.sleep ? opts_.sleep
                            : [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
                [this] { return computerName(); }),
      tasks_(*m_, *store_),
      restore_(*m_, *store_),
      jobs_(*m_, *store_, *clock_, [this] { return computerName(); }),
      folders_(*store_),
      settings_(*store_, [this] { return computerName(); }),
      recovery_(m_) {
  // These are created in the body because they take the whole server, whose route groups exist by
  // now. central_ must be set before centralRoutes_, which dereferences it.
  agent_ = std::make_shared<Agent>(*this);
  central_ = std::make_shared<Central>(*this, opts_.central ? *opts_.central : CentralOptions{});
  centralRoutes_ = std::make_unique<CentralRoutes>(*central_, *m_, *store_, *clock_, [this] { return computerName(); });
}

Server::~Server() {
  // The central's listener answers with this server's settings and views,
  // so it goes before the route groups.
  central_.reset();
}

std::string Server::computerName() const {
  if (opts_.computerName) return opts_.computerName();
  return platform::computerName();
}

// The second value says whether a login is needed. It is false for the start page, the ping and
// the session routes that must work before anyone is logged in; a new route that shows or changes
// data needs true. Each handler keeps a reference to its group.
std::vector<Route> Server::routes() {
  const HandlerFn ping = [](const httplib::Request&, httplib::Response& w) {
    writeJSON(w, Json{{"app", "qmb"}, {"version", kVersion}});
  };
  return {
      {"/", false, serveStatic},
      {"/api/ping", false, ping},
      // Login and sessions.
      {"/api/session", false, on(sessions_, &Sessions::hSession)},
      {"/api/setup", false, on(sessions_, &Sessions::hSetup)},
      {"/api/login", false, on(sessions_, &Sessions::hLogin)},
      {"/api/logout", false, on(sessions_, &Sessions::hLogout)},
      {"/api/password", true, on(sessions_, &Sessions::hPassword)},
      // Jobs.
      {"/api/dashboard", true, on(jobs_, &JobRoutes::hDashboard)},
      {"/api/job/get", true, on(jobs_, &JobRoutes::hJobGet)},
      {"/api/job/save", true, on(jobs_, &JobRoutes::hJobSave)},
      {"/api/job/delete", true, on(jobs_, &JobRoutes::hJobDelete)},
      {"/api/sql/test", true, on(jobs_, &JobRoutes::hSQLTest)},
      // Tasks and runs.
      {"/api/job/run", true, on(tasks_, &TaskRoutes::hJobRun)},
      {"/api/job/verify", true, on(tasks_, &TaskRoutes::hJobVerify)},
      {"/api/job/toggle", true, on(tasks_, &TaskRoutes::hJobToggle)},
      {"/api/task", true, on(tasks_, &TaskRoutes::hTask)},
      {"/api/task/cancel", true, on(tasks_, &TaskRoutes::hTaskCancel)},
      {"/api/history", true, on(tasks_, &TaskRoutes::hHistory)},
      {"/api/runlog", true, on(tasks_, &TaskRoutes::hRunLog)},
      {"/api/detect", true, on(tasks_, &TaskRoutes::hDetect)},
      // Folders.
      {"/api/fs/list", true, on(folders_, &FolderRoutes::hFsList)},
      {"/api/fs/mkdir", true, on(folders_, &FolderRoutes::hMkdir)},
      {"/api/dest/check", true, on(folders_, &FolderRoutes::hDestCheck)},
      // Settings.
      {"/api/settings", true, on(settings_, &SettingsRoutes::hSettings)},
      {"/api/settings/save", true, on(settings_, &SettingsRoutes::hSettingsSave)},
      {"/api/email/test", true, on(settings_, &SettingsRoutes::hEmailTest)},
      {"/api/net/connect", true, on(settings_, &SettingsRoutes::hNetConnect)},
      // Restore.
      {"/api/restore/points", true, on(restore_, &RestoreRoutes::hRestorePoints)},
      {"/api/restore/browse", true, on(restore_, &RestoreRoutes::hRestoreBrowse)},
      {"/api/restore/search", true, on(restore_, &RestoreRoutes::hRestoreSearch)},
      {"/api/restore/versions", true, on(restore_, &RestoreRoutes::hRestoreVersions)},
      {"/api/restore/start", true, on(restore_, &RestoreRoutes::hRestoreStart)},
      {"/api/restore/open-ext", true, on(restore_, &RestoreRoutes::hRestoreOpenExt)},
      {"/api/image/versions", true, on(restore_, &RestoreRoutes::hImageVersions)},
      // The agent side of central management.
      {"/api/agent/status", true, on(*agent_, &Agent::hStatus)},
      {"/api/agent/join", true, on(*agent_, &Agent::hJoin)},
      {"/api/agent/leave", true, on(*agent_, &Agent::hLeave)},
      // The central console.
      {"/api/central/status", true, on(*centralRoutes_, &CentralRoutes::hStatus)},
      {"/api/central/settings", true, on(*centralRoutes_, &CentralRoutes::hSettings)},
      {"/api/central/newcode", true, on(*centralRoutes_, &CentralRoutes::hNewCode)},
      {"/api/central/agent", true, on(*centralRoutes_, &CentralRoutes::hAgent)},
      {"/api/central/job/get", true, on(*centralRoutes_, &CentralRoutes::hJobGet)},
      {"/api/central/job/save", true, on(*centralRoutes_, &CentralRoutes::hJobSave)},
      {"/api/central/action", true, on(*centralRoutes_, &CentralRoutes::hJobAction)},
      {"/api/central/report", true, on(*centralRoutes_, &CentralRoutes::hSendReport)},
      // The recovery medium.
      {"/api/recovery/status", true, on(recovery_, &RecoveryRoutes::hRecoveryStatus)},
      {"/api/recovery/build", true, on(recovery_, &RecoveryRoutes::hRecoveryBuild)},
  };
}

HandlerFn Server::Handler() {
  // The table is built once and held by a shared pointer, so copies of the returned handler share
  // it instead of copying the map.
  auto table = std::make_shared<std::map<std::string, HandlerFn, std::less<>>>();
  for (auto& route : routes()) {
    (*table)[route.path] =
        route.path == "/" ? std::move(route.handler) : guard(std::move(route.handler), route.login);
  }
  return [table](const httplib::Request& r, httplib::Response& w) {
    auto it = table->find(r.path);
    // A path that is not in the table goes to the static files without passing guard(), as "/"
    // does too. The checks therefore apply to a route through its entry in the table.
    if (it == table->end()) {
      serveStatic(r, w);
      return;
    }
    it->second(r, w);
  };
}

HandlerFn Server::guard(HandlerFn h, bool login) {
  return [this, h = std::move(h), login](const httplib::Request& r, httplib::Response& w) {
    if (!guardPasses(r)) {
      forbid(w);
      return;
    }
    // Set before the login test, so that the 401 answer is not cached either.
    w.set_header("Cache-Control", "no-store");
    if (login) {
      // checkReset runs before the session is looked at, so that its effect already counts for
      // this request.
      sessions_.checkReset();
      if (!sessions_.loggedIn(r)) {
        // The front end recognises this exact text as the call to log in, so it must not be
        // reworded here alone.
        writeErr(w, 401, "Please log in.");
        return;
      }
    }
    h(r, w);
  };
}

std::unique_ptr<Server> NewServer(std::shared_ptr<engine::Manager> m, ServerOptions opts) {
  return std::make_unique<Server>(std::move(m), std::move(opts));
}

HttpOptions consoleHttp(HandlerFn handler) {
  HttpOptions o;
  o.handler = std::move(handler);
  // Runs before the body is read (and before a compressed one could be
  // expanded): the guard answers an API request that may carry a body (any
  // method but GET) at once, a compressed body is refused unread, as a small
  // one can expand to gigabytes, and so is a body announced longer than the
  // limit.
  o.beforeBody = [](const httplib::Request& r, httplib::Response& w) {
    // This is the header test alone; the session is checked later, in guard(), which repeats the
    // header test as well. Returning true means that the answer has been written and the request
    // ends here.
    if (r.method != "GET" && HasPrefix(r.path, "/api/") && !guardPasses(r)) {
      forbid(w);
      return true;
    }
    if (r.has_header("Content-Encoding")) {
      writeErr(w, 415, "Compressed request bodies are not accepted.");
      return true;
    }
    if (r.has_header("Content-Length")) {
      const std::string length = r.get_header_value("Content-Length");
      // The size test comes first, so stoull gets at most 13 digits and cannot overflow. The
      // leading "0" makes an empty or non-numeric value read as 0 instead of throwing: "abc"
      // becomes "0abc", which gives 0.
      if (length.size() > 12 || std::stoull("0" + length) > kMaxRequestBytes) {
        writeErr(w, 413, "The request is too large.");
        return true;
      }
    }
    // A body that announces no length also gets this far; maxBody below is set to the same limit.
    return false;
  };
  // Gives errors raised outside the handlers the same form that writeErr gives the routes' own
  // refusals. The default branch keeps the status it finds and changes the message alone.
  o.onError = [](httplib::Response& w) {
    switch (w.status) {
      case 400: writeErr(w, 400, "Bad request"); break;
      case 408: writeErr(w, 408, "The request took too long."); break;
      case 413: writeErr(w, 413, "The request is too large."); break;
      case 431: writeErr(w, 431, "The request is too large."); break;
      case 500: writeErr(w, 500, "Internal error"); break;
      case 503: writeErr(w, 503, "The console is busy. Try again in a moment."); break;
      default: writeErr(w, w.status, "The request could not be read."); break;
    }
  };
  // With as many workers as connections, each allowed connection can have a worker to itself;
  // raising one number without the other would end that.
  o.limits.maxConnections = 64;
  o.limits.workers = 64;
  o.limits.maxBody = kMaxRequestBytes;
  return o;
}

}  // namespace vw::console

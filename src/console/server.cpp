#include "console/server.h"

#include <exception>
#include <thread>

#include "base/text.h"
#include "central/agent.h"
#include "central/central.h"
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
    if (end == std::string_view::npos || end + 1 >= h.size() || h[end + 1] != ':') return {};
    host = h.substr(1, end - 1);
    port = h.substr(end + 2);
  } else {
    auto colon = h.rfind(':');
    if (colon == std::string_view::npos) return {};
    host = h.substr(0, colon);
    port = h.substr(colon + 1);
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
  const std::string hostHeader = r.get_header_value("Host");
  std::string_view host = hostWithPort(hostHeader);
  bool hostOK = host == "127.0.0.1" || host == "localhost";
  bool methodOK = r.method == "GET" || r.get_header_value("X-QMB") == "1";
  return hostOK && methodOK;
}

void forbid(httplib::Response& w) {
  w.status = 403;
  w.set_header("X-Content-Type-Options", "nosniff");
  w.set_content("forbidden\n", "text/plain; charset=utf-8");
}

}  // namespace

Server::Server(std::shared_ptr<engine::Manager> m, ServerOptions opts)
    : m_(std::move(m)), store_(m_->store()), opts_(std::move(opts)) {
  clock_ = opts_.clock ? opts_.clock : &m_->clock();
  if (!opts_.sleep) {
    opts_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  }
  agent_ = std::make_shared<Agent>(*this);
  central_ = std::make_shared<Central>(*this, opts_.central ? *opts_.central : CentralOptions{});
}

Server::~Server() {
  // The central's listener answers with this server's settings and views.
  central_.reset();
  // Destination checks hold only the shared cache, so a check stuck on a
  // missing drive or share never holds up the service's stop: it is given a
  // moment and then left to end on its own.
  std::unique_lock<std::mutex> lk(dest_->destMu);
  dest_->ended.wait_for(lk, kDestCheckWait, [&] { return dest_->running == 0; });
}

std::string Server::computerName() const {
  if (opts_.computerName) return opts_.computerName();
  return platform::computerName();
}

size_t Server::sessionCountForTest() {
  std::lock_guard<std::mutex> lk(mu_);
  return sessions_.size();
}

std::vector<Route> Server::routes() {
  auto bind = [this](void (Server::*h)(const httplib::Request&, httplib::Response&)) {
    return [this, h](const httplib::Request& r, httplib::Response& w) { (this->*h)(r, w); };
  };
  std::vector<Route> table{
      {"/", false, serveStatic},
      {"/api/ping", false, bind(&Server::hPing)},
      {"/api/session", false, bind(&Server::hSession)},
      {"/api/setup", false, bind(&Server::hSetup)},
      {"/api/login", false, bind(&Server::hLogin)},
      {"/api/logout", false, bind(&Server::hLogout)},
      {"/api/password", true, bind(&Server::hPassword)},
      {"/api/dashboard", true, bind(&Server::hDashboard)},
      {"/api/job/get", true, bind(&Server::hJobGet)},
      {"/api/job/save", true, bind(&Server::hJobSave)},
      {"/api/job/delete", true, bind(&Server::hJobDelete)},
      {"/api/job/run", true, bind(&Server::hJobRun)},
      {"/api/job/verify", true, bind(&Server::hJobVerify)},
      {"/api/job/toggle", true, bind(&Server::hJobToggle)},
      {"/api/task", true, bind(&Server::hTask)},
      {"/api/task/cancel", true, bind(&Server::hTaskCancel)},
      {"/api/history", true, bind(&Server::hHistory)},
      {"/api/runlog", true, bind(&Server::hRunLog)},
      {"/api/fs/list", true, bind(&Server::hFsList)},
      {"/api/fs/mkdir", true, bind(&Server::hMkdir)},
      {"/api/dest/check", true, bind(&Server::hDestCheck)},
      {"/api/detect", true, bind(&Server::hDetect)},
      {"/api/sql/test", true, bind(&Server::hSQLTest)},
      {"/api/settings", true, bind(&Server::hSettings)},
      {"/api/settings/save", true, bind(&Server::hSettingsSave)},
      {"/api/email/test", true, bind(&Server::hEmailTest)},
      {"/api/net/connect", true, bind(&Server::hNetConnect)},
      {"/api/restore/points", true, bind(&Server::hRestorePoints)},
      {"/api/restore/browse", true, bind(&Server::hRestoreBrowse)},
      {"/api/restore/search", true, bind(&Server::hRestoreSearch)},
      {"/api/restore/versions", true, bind(&Server::hRestoreVersions)},
      {"/api/restore/start", true, bind(&Server::hRestoreStart)},
      {"/api/restore/open-ext", true, bind(&Server::hRestoreOpenExt)},
      {"/api/image/versions", true, bind(&Server::hImageVersions)},
  };
  for (auto& r : agentRoutes(*agent_)) table.push_back(std::move(r));
  return table;
}

HandlerFn Server::Handler() {
  auto table = std::make_shared<std::map<std::string, HandlerFn, std::less<>>>();
  for (auto& route : routes()) {
    (*table)[route.path] =
        route.path == "/" ? std::move(route.handler) : guard(std::move(route.handler), route.login);
  }
  return [table](const httplib::Request& r, httplib::Response& w) {
    auto it = table->find(r.path);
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
    w.set_header("Cache-Control", "no-store");
    if (login) {
      checkReset();
      if (!loggedIn(r)) {
        writeErr(w, 401, "Please log in.");
        return;
      }
    }
    h(r, w);
  };
}

void Server::hPing(const httplib::Request&, httplib::Response& w) {
  writeJSON(w, Json{{"app", "qmb"}, {"version", kVersion}});
}

std::unique_ptr<Server> NewServer(std::shared_ptr<engine::Manager> m, ServerOptions opts) {
  return std::make_unique<Server>(std::move(m), std::move(opts));
}

void installHandler(httplib::Server& http, HandlerFn handler) {
  // Every method reaches the same handler: the routes themselves never
  // look at the method, the guard alone does.
  const std::string any = R"([\s\S]*)";
  auto h = [handler = std::move(handler)](const httplib::Request& r, httplib::Response& w) {
    handler(r, w);
  };
  http.Get(any, h).Post(any, h).Put(any, h).Patch(any, h).Delete(any, h).Options(any, h);
  // Runs before the HTTP layer reads (and would inflate) the body: the
  // guard answers an API request that may carry a body (any method but GET)
  // at once, a compressed body is refused unread, as a small one can expand
  // to gigabytes, and so is a body announced longer than the limit.
  http.set_pre_routing_handler([](const httplib::Request& r, httplib::Response& w) {
    if (r.method != "GET" && HasPrefix(r.path, "/api/") && !guardPasses(r)) {
      forbid(w);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (r.has_header("Content-Encoding")) {
      writeErr(w, 415, "Compressed request bodies are not accepted.");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (r.has_header("Content-Length")) {
      const std::string length = r.get_header_value("Content-Length");
      if (length.size() > 12 || std::stoull("0" + length) > kMaxRequestBytes) {
        w.set_header("Connection", "close");
        writeErr(w, 413, "The request is too large.");
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Answers the HTTP layer gives by itself (a body over the limit, a body it
  // can't read) come in the JSON envelope too.
  http.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& w) {
    if (!w.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    switch (w.status) {
      case 413: writeErr(w, 413, "The request is too large."); break;
      case 400: writeErr(w, 400, "Bad request"); break;
      default: writeErr(w, w.status, "The request could not be read."); break;
    }
    return httplib::Server::HandlerResponse::Handled;
  }));
  http.set_exception_handler([](const httplib::Request&, httplib::Response& w, std::exception_ptr) {
    // Never hand an exception's text to the browser.
    w.headers.clear();
    writeErr(w, 500, "Internal error");
  });
  http.set_payload_max_length(kMaxRequestBytes);
  http.set_read_timeout(20, 0);
  http.new_task_queue = [] { return new httplib::ThreadPool(64); };
}

}  // namespace vw::console

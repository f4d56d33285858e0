#include "app/serve.h"

#include <algorithm>
#include <cstdio>
#include <future>
#include <memory>
#include <thread>

#include "app/handoffs.h"
#include "app/winservice.h"
#include "base/version.h"
#include "central/agent.h"
#include "central/central.h"
#include "console/http.h"
#include "console/listen.h"
#include "console/server.h"
#include "engine/config.h"
#include "engine/crash.h"
#include "engine/history.h"
#include "engine/manager.h"
#include "engine/migrate.h"
#include "platform/machine.h"
#include "platform/net.h"
#include "platform/snapshot.h"
#include "platform/winsys.h"

namespace vw::app {

std::string consolePort() {
  auto p = platform::Getenv("QMB_PORT");
  if (p && !p->empty()) return *p;
  return kDefaultPort;
}

std::string consoleAddress() { return "http://127.0.0.1:" + consolePort() + "/"; }

std::string pingAddress() { return "http://127.0.0.1:" + consolePort() + "/api/ping"; }

std::string banner() {
  return std::string("Vaultwick ") + kVersion + " console on " + consoleAddress() +
         "  data: " + platform::dataDir();
}

namespace {

// The waits between listen attempts: a second, unless VW_LISTEN_RETRY_MS
// names another (tests of a port that stays busy use a short one).
console::ListenRetry listenRetry() {
  console::ListenRetry r;
  auto ms = platform::Getenv("VW_LISTEN_RETRY_MS");
  if (ms && !ms->empty() && ms->size() <= 6 &&
      std::all_of(ms->begin(), ms->end(), [](char c) { return c >= '0' && c <= '9'; }))
    r.interval = std::chrono::milliseconds(std::stol(*ms));
  return r;
}

// The length of one second of the agent loop's waits: a second, unless
// VW_AGENT_SECOND_MS names another (tests of several computers shorten
// the waits between syncs).
std::chrono::milliseconds agentSecond() {
  auto ms = platform::Getenv("VW_AGENT_SECOND_MS");
  if (ms && !ms->empty() && ms->size() <= 5 &&
      std::all_of(ms->begin(), ms->end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::chrono::milliseconds(std::stol(*ms));
  return std::chrono::seconds(1);
}

}  // namespace

bool serve(const Context& stop) {
  platform::secureDataDir();
  registerHandoffs();
  engine::startCrashCapture();
  // Shadow copies end with the process that made them; only their links
  // can be left from an earlier run.
  platform::cleanupSnapshots();
  engine::trimHistory();
  std::shared_ptr<engine::Store> store = engine::LoadStore();
  engine::migrateV1(*store, oldBuildWasInstalled());
  std::shared_ptr<engine::Manager> m = engine::NewManager(store);
  std::unique_ptr<console::Server> srv = console::NewServer(m);

  m->scheduler().Start();
  console::Server* server = srv.get();
  std::thread centralLoop([server, stop] { server->central().Loop(stop); });
  std::thread agentLoop([server, stop] { server->agent().Loop(stop, agentSecond()); });

  const platform::Listening ln =
      console::listenWithRetry(consolePort, listenRetry(), [&stop](auto d) { return stop.WaitFor(d); });

  auto http = std::make_shared<console::HttpServer>(console::consoleHttp(srv->Handler()));
  auto served = std::make_shared<std::promise<void>>();
  std::future<void> servedDone = served->get_future();
  std::thread serving;
  if (ln.fd >= 0) {
    serving = std::thread([http, served, fd = ln.fd] {
      http->Serve(fd);
      served->set_value();
    });
  } else if (!stop.Done()) {
    std::fprintf(stderr,
                 "Vaultwick: the console could not listen on 127.0.0.1:%s (%s); running without the console\n",
                 consolePort().c_str(), ln.err.c_str());
    std::fflush(stderr);
  }

  stop.Wait();

  // The scheduler ends first, so nothing starts after the tasks are told to stop.
  m->Stop(kStopTasksLimit);

  // The server ends once the requests under way are answered; one that
  // ignores its limits is left behind after kStopConsoleLimit.
  bool consoleEnded = true;
  if (serving.joinable()) {
    http->Stop();
    if (servedDone.wait_for(kStopConsoleLimit) == std::future_status::ready) {
      serving.join();
    } else {
      consoleEnded = false;
      serving.detach();
    }
  }

  centralLoop.join();
  agentLoop.join();

  bool tasksEnded = true;
  for (const auto& t : m->taskTable().Tasks()) {
    if (t.Running) tasksEnded = false;
  }
  if (!consoleEnded || !tasksEnded) {
    // Requests or tasks that ignored their limits still use the console
    // server and the manager: leave both alive for the rest of the process.
    (void)srv.release();
    (void)new std::shared_ptr<engine::Manager>(std::move(m));
    return false;
  }
  http.reset();
  srv.reset();
  m.reset();
  return true;
}

}  // namespace vw::app

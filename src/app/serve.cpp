#include "app/serve.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include <httplib.h>

#include "app/handoffs.h"
#include "console/server.h"
#include "engine/config.h"
#include "engine/crash.h"
#include "engine/history.h"
#include "engine/manager.h"
#include "platform/machine.h"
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
  return std::string("Vaultwick ") + kProductVersion + " console on " + consoleAddress() +
         "  data: " + platform::dataDir();
}

namespace {

// The console's HTTP server on a listening socket that serve opens itself.
// cpp-httplib binds with SO_REUSEPORT, which would let a second instance
// bind the same port and share its connections; our own socket takes only
// SO_REUSEADDR (a restart binds at once despite connections left in
// TIME_WAIT, while a port that another program listens on stays busy) and
// is not inherited by the programs that jobs start.
class ConsoleHTTP : public console::Listener<httplib::Server> {
 public:
  void adopt(int fd) { svr_sock_ = fd; }
};

struct listenResult {
  int fd = -1;
  std::string err;  // why it failed
};

// Opens a listening TCP socket on 127.0.0.1 and the port text.
listenResult listenLoopback(const std::string& port) {
  listenResult out;
  bool digits = !port.empty() && port.size() <= 5 &&
                std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  long value = digits ? std::stol(port) : -1;
  if (value < 0 || value > 65535) {
    out.err = "invalid port \"" + port + "\"";
    return out;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    out.err = std::strerror(errno);
    return out;
  }
  int yes = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(value));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A burst of connections (the page loading while it polls, several tabs)
  // must not overflow the queue.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    out.err = std::strerror(errno);
    ::close(fd);
    return out;
  }
  out.fd = fd;
  return out;
}

}  // namespace

bool serve(const Context& stop) {
  platform::secureDataDir();
  registerHandoffs();
  engine::startCrashCapture();
  engine::trimHistory();
  std::shared_ptr<engine::Store> store = engine::LoadStore();
  std::shared_ptr<engine::Manager> m = engine::NewManager(store);
  std::unique_ptr<console::Server> srv = console::NewServer(m);

  std::thread scheduler([m, stop] { m->Scheduler(stop); });

  listenResult ln;
  for (int attempt = 1; attempt <= kListenAttempts; ++attempt) {
    ln = listenLoopback(consolePort());
    if (ln.fd >= 0) break;
    if (attempt < kListenAttempts && stop.WaitFor(kListenRetry)) break;
  }

  auto http = std::make_shared<ConsoleHTTP>();
  console::installHandler(*http, srv->Handler());
  auto served = std::make_shared<std::promise<void>>();
  std::future<void> servedDone = served->get_future();
  std::thread serving;
  if (ln.fd >= 0) {
    http->adopt(ln.fd);
    serving = std::thread([http, served] {
      http->listen_after_bind();
      served->set_value();
    });
  } else if (!stop.Done()) {
    std::fprintf(stderr,
                 "Vaultwick: the console could not listen on 127.0.0.1:%s (%s); running without the console\n",
                 consolePort().c_str(), ln.err.c_str());
    std::fflush(stderr);
  }

  stop.Wait();

  m->StopAll(kStopTasksLimit);

  // stop() is a no-op until the server thread has entered its accept loop,
  // so it is repeated until the thread ends or the time is up.
  bool consoleEnded = true;
  if (serving.joinable()) {
    auto until = std::chrono::steady_clock::now() + kStopConsoleLimit;
    for (;;) {
      http->stop();
      if (servedDone.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready) break;
      if (std::chrono::steady_clock::now() >= until) {
        consoleEnded = false;
        break;
      }
    }
    if (consoleEnded) {
      serving.join();
    } else {
      serving.detach();
    }
  }

  scheduler.join();

  bool tasksEnded = true;
  for (const auto& t : m->Tasks()) {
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

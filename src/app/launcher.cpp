/*
 * Decides by HTTP pings alone whether the console is up, going on to start the service and then to
 * an elevated installation only while no ping is answered.
 */
#include "app/launcher.h"

#include <algorithm>
#include <string>
#include <thread>

#include <httplib.h>

#include "app/serve.h"
#include "app/winservice.h"

#ifndef VW_SUPPORT_CONTACT
#define VW_SUPPORT_CONTACT "your IT support"
#endif

namespace vw::app {

bool pingService() {
  const std::string port = consolePort();
  bool digits = !port.empty() && port.size() <= 5 &&
                std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  // One to five digits can't make std::stoi throw: 99999 still fits an int and is refused by the
  // range check below, as is 0.
  if (!digits) return false;
  int value = std::stoi(port);
  if (value <= 0 || value > 65535) return false;
  httplib::Client cli("127.0.0.1", value);
  cli.set_connection_timeout(kPingLimit);
  cli.set_read_timeout(kPingLimit);
  cli.set_write_timeout(kPingLimit);
  // The console's guard wants the port in the Host header, also for port 80.
  httplib::Headers headers{{"Host", "127.0.0.1:" + port}};
  auto res = cli.Get("/api/ping", headers);
  return res && res->status == 200;
}

namespace {

bool pingRepeatedly(int tries) {
  for (int i = 0; i < tries; ++i) {
    // No pause comes before the first try, so 40 tries sleep 39 times, 19.5 s in all, besides the
    // time the pings take.
    if (i > 0) std::this_thread::sleep_for(kPingInterval);
    if (pingService()) return true;
  }
  return false;
}

}  // namespace

void launcher() {
  bool up = pingService();
  if (!up) {
    (void)startServiceUser();
    up = pingRepeatedly(kPingsAfterStart);
  }
  if (!up) {
    (void)runElevated("--install-service");
    up = pingRepeatedly(kPingsAfterInstall);
  }
  if (up) {
    (void)openConsoleWindow(consoleAddress());
    return;
  }
  messageBox(std::string("The Vaultwick service is not running.\n\nPlease reinstall the software, or call support: ") +
                 VW_SUPPORT_CONTACT,
             BoxIcon::kError);
}

}  // namespace vw::app

// The local console's routes of the central console: its status with every
// computer, its settings, the join code, one computer's page, managed jobs,
// the actions on computers and jobs, and the report sent by hand.
//
// All of them sit behind the console's guard and login, answer with the
// JSON envelope ({"ok": true} for a success without data) and work whether
// the central role is on or off. The records themselves and their lock
// belong to the Central; these handlers only read requests, call it, and
// shape its answers.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <httplib.h>

#include "base/clock.h"
#include "base/json.h"
#include "console/routes.h"
#include "engine/config.h"
#include "engine/manager.h"

namespace vw::console {

class Central;
struct agentRec;

class CentralRoutes {
 public:
  CentralRoutes(Central& central, engine::Manager& manager, engine::Store& store, const Clock& clock,
                std::function<std::string()> computerName);

  void hStatus(const httplib::Request& r, httplib::Response& w);
  void hSettings(const httplib::Request& r, httplib::Response& w);
  void hNewCode(const httplib::Request& r, httplib::Response& w);
  void hAgent(const httplib::Request& r, httplib::Response& w);
  void hJobGet(const httplib::Request& r, httplib::Response& w);
  void hJobSave(const httplib::Request& r, httplib::Response& w);
  void hJobAction(const httplib::Request& r, httplib::Response& w);
  void hSendReport(const httplib::Request& r, httplib::Response& w);

  // What the console shows of a computer at now: the record (no token hash,
  // no stored password) with "online", "state", "ok", "failed" and "last".
  static Json agentView(const agentRec& rec, const Time& now);

 private:
  Central& central_;
  engine::Manager& m_;
  engine::Store& store_;
  const Clock& clock_;
  std::function<std::string()> computerName_;
};

}  // namespace vw::console

// Task, run and history routes: follow and cancel tasks, start a backup or
// a check, read the run history and run logs, pause or resume a job, and
// list the sources this computer suggests.
#pragma once

#include <httplib.h>

#include "engine/config.h"
#include "engine/manager.h"

namespace vw::console {

class TaskRoutes {
 public:
  // m and store must outlive the routes.
  TaskRoutes(engine::Manager& m, engine::Store& store) : m_(m), store_(store) {}

  void hHistory(const httplib::Request& r, httplib::Response& w);
  void hRunLog(const httplib::Request& r, httplib::Response& w);
  void hTask(const httplib::Request& r, httplib::Response& w);
  void hTaskCancel(const httplib::Request& r, httplib::Response& w);
  void hJobRun(const httplib::Request& r, httplib::Response& w);
  void hJobVerify(const httplib::Request& r, httplib::Response& w);
  void hJobToggle(const httplib::Request& r, httplib::Response& w);
  void hDetect(const httplib::Request& r, httplib::Response& w);

 private:
  engine::Manager& m_;
  engine::Store& store_;
};

}  // namespace vw::console

// Restore routes: pick a backup (a job, or a folder opened by path), list
// its restore points, walk and search a point, list a file's versions and
// start a restore task; and list the versions of a disk image. Each is a
// thin layer over the manager's restore orchestration (or the image chains
// behind the image hand-off); every failure is the orchestration's own text.
#pragma once

#include <httplib.h>

#include "engine/config.h"
#include "engine/manager.h"

namespace vw::console {

class RestoreRoutes {
 public:
  // m and store must outlive the routes.
  RestoreRoutes(engine::Manager& m, engine::Store& store) : m_(m), store_(store) {}

  void hRestorePoints(const httplib::Request& r, httplib::Response& w);
  void hRestoreBrowse(const httplib::Request& r, httplib::Response& w);
  void hRestoreSearch(const httplib::Request& r, httplib::Response& w);
  void hRestoreVersions(const httplib::Request& r, httplib::Response& w);
  void hRestoreStart(const httplib::Request& r, httplib::Response& w);
  void hRestoreOpenExt(const httplib::Request& r, httplib::Response& w);
  void hImageVersions(const httplib::Request& r, httplib::Response& w);

 private:
  engine::Manager& m_;
  engine::Store& store_;
};

}  // namespace vw::console

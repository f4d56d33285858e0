// Folder routes of the job editor: the folder picker, creating a folder,
// and the destination check.
#pragma once

#include <httplib.h>

#include "engine/config.h"

namespace vw::console {

class FolderRoutes {
 public:
  // store (for the saved network logins) must outlive the routes.
  explicit FolderRoutes(engine::Store& store) : store_(store) {}

  void hFsList(const httplib::Request& r, httplib::Response& w);
  void hMkdir(const httplib::Request& r, httplib::Response& w);
  void hDestCheck(const httplib::Request& r, httplib::Response& w);

 private:
  engine::Store& store_;
};

}  // namespace vw::console

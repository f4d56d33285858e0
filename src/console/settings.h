// Settings routes: read and save the settings (e-mail reports, network
// logins, catch-up, parallel runs, company), send a test e-mail, and log in
// to a network share. Stored passwords never leave the server: the browser
// learns only whether one is set.
#pragma once

#include <functional>
#include <string>

#include <httplib.h>

#include "engine/config.h"

namespace vw::console {

class SettingsRoutes {
 public:
  // store must outlive the routes.
  SettingsRoutes(engine::Store& store, std::function<std::string()> computerName)
      : store_(store), computerName_(std::move(computerName)) {}

  void hSettings(const httplib::Request& r, httplib::Response& w);
  void hSettingsSave(const httplib::Request& r, httplib::Response& w);
  void hEmailTest(const httplib::Request& r, httplib::Response& w);
  void hNetConnect(const httplib::Request& r, httplib::Response& w);

 private:
  engine::Store& store_;
  std::function<std::string()> computerName_;
};

}  // namespace vw::console

// The request bodies of the routes that change jobs and settings and that
// restore, decoded apart from acting on them, so that each decoder can be
// driven alone (the fuzz targets do) and the handler only acts.
//
// Each decoder takes the body through the JSON envelope (envelope.h) and
// answers the request's values or the error that makes the route answer
// "Bad request" (a restore request never fails: a member that does not
// decode stays empty, and the orchestration names what is missing).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <httplib.h>

#include "base/error.h"
#include "console/jobs.h"
#include "engine/config.h"

namespace vw::console {

// A job save: the job's members plus the passwords in clear. A body that is
// not an object or null, or any member of the wrong type, is an error.
Result<jobIn> decodeJobSave(const httplib::Request& r);

// One share of a settings save, as the request gives it.
struct netIn {
  std::string path;
  std::string user;
  std::string pass;
};

// A settings save: only the members given (and not null) are set.
struct settingsIn {
  std::optional<engine::EmailSettings> email;
  std::string emailPass;
  std::optional<std::vector<netIn>> network;
  std::optional<bool> catchUp;
  std::optional<int> maxParallel;
  std::optional<std::string> company;
};
// The same failures as decodeJobSave.
Result<settingsIn> decodeSettingsSave(const httplib::Request& r);

// Any restore route's request; each route takes the members it needs.
struct restoreIn {
  std::string job;  // "src": a job id,
  std::string ext;  // or the handle of a folder opened by path (wins when set)
  std::string point;
  std::string dir;
  std::string q;
  std::string path;
  std::vector<std::string> paths;
  std::string target;
  std::string conflict;
};
restoreIn decodeRestore(const httplib::Request& r);

}  // namespace vw::console

// Job routes: the job list with its live facts, the dashboard, reading one
// job for the editor, saving and deleting a job, and the SQL Server
// connection test of the editor. The job views and the one job saver serve
// the central agent too.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <httplib.h>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timeval.h"
#include "engine/config.h"
#include "engine/manager.h"

namespace vw::console {

// The cached status of one destination (the job list's reachability).
struct destStat {
  bool ok = false;
  int64_t free = -1;
  Time at;
};

// The destination-status cache. Shared with the background checks, which
// run on past the request that started them; the job routes wait for them
// up to kDestCheckWait before they go.
inline constexpr std::chrono::milliseconds kDestCheckWait{500};
struct destCache {
  std::mutex destMu;  // guards destOK, checking and running
  std::map<std::string, destStat> destOK;
  std::set<std::string> checking;  // paths whose check is under way
  int running = 0;                // checks under way
  std::condition_variable ended;  // signalled when a check ends
};

// A job as a save request carries it: the job's members plus the passwords
// to set in clear (empty: keep the stored one).
struct jobIn {
  engine::Job job;
  std::string password;
  std::string sqlPass;
};

// A refusal of saveJob: the HTTP status and the message for the user.
struct saveErr {
  int status;
  std::string message;
  // The job member the refusal is about, when the editor should open it:
  // "dest" for the destination; empty otherwise.
  std::string field = {};
};

class JobRoutes {
 public:
  // m, store and clock must outlive the routes.
  JobRoutes(engine::Manager& m, engine::Store& store, const Clock& clock,
            std::function<std::string()> computerName);
  JobRoutes(const JobRoutes&) = delete;
  JobRoutes& operator=(const JobRoutes&) = delete;
  // Destination checks hold only the shared cache, so a check stuck on a
  // missing drive or share never holds up the service's stop: it is given
  // kDestCheckWait and then left to end on its own.
  ~JobRoutes();

  // One view per job of s, in order: the job without its stored passwords,
  // with its state, next run, schedule text, active task, size, destination
  // status and backup folder.
  Json views(const engine::Settings& s);
  // The cached status of a destination (ok, free bytes); refreshed in the
  // background when missing or older than 20 seconds, never waited for.
  std::pair<bool, int64_t> destStatus(const std::string& path);
  // Validates, merges and stores one job; the job's id on success.
  tl::expected<std::string, saveErr> saveJob(jobIn in);

  void hDashboard(const httplib::Request& r, httplib::Response& w);
  void hJobGet(const httplib::Request& r, httplib::Response& w);
  void hJobSave(const httplib::Request& r, httplib::Response& w);
  void hJobDelete(const httplib::Request& r, httplib::Response& w);
  void hSQLTest(const httplib::Request& r, httplib::Response& w);

 private:
  // The members a save keeps from the stored job (id, creation, folder,
  // password, and for the console's own jobs whether it is paused), or a
  // new job's: id, creation time, a free folder, switched on.
  tl::expected<void, saveErr> mergeStored(engine::Job& job, const std::optional<engine::Job>& existing,
                                          bool destChanged, const engine::Settings& s);
  // The folder name of a new job in its destination ("repo_sub").
  Result<std::string> newRepoSub(const engine::Job& job, const engine::Settings& s);

  engine::Manager& m_;
  engine::Store& store_;
  const Clock& clock_;
  std::function<std::string()> computerName_;
  std::shared_ptr<destCache> dest_ = std::make_shared<destCache>();
};

}  // namespace vw::console

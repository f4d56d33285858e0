/*
 * Turns console requests about tasks, runs and jobs into calls on the manager, the run history and
 * the settings store, and answers with JSON or a bare 204. Lookups take their key from the query
 * string; actions take it from a JSON body. The result of reading that body is dropped, so a field
 * it does not supply leaves an empty id or a false flag. Task state stays in the manager and a
 * job's on/off flag in the store.
 */
#include "console/tasks.h"

#include "base/text.h"
#include "console/envelope.h"
#include "engine/detect.h"
#include "engine/history.h"

namespace vw::console {

namespace {

Json logJSON(const std::vector<engine::LogLine>& lines) {
  // Starts as an array, so a log without lines is sent as [] and not as null.
  Json out = Json::array();
  for (const auto& l : lines) out.push_back(l.ToJSON());
  return out;
}

}  // namespace

void TaskRoutes::hHistory(const httplib::Request& r, httplib::Response& w) {
  Json runs = Json::array();
  for (const auto& rec : engine::ReadHistory(r.get_param_value("job"), 500)) {
    runs.push_back(rec.ToJSON());
  }
  writeJSON(w, Json{{"runs", std::move(runs)}});
}

void TaskRoutes::hRunLog(const httplib::Request& r, httplib::Response& w) {
  std::string id = r.get_param_value("id");
  // A task the manager still holds has the live log; a finished run that
  // it has dropped has its stored one.
  if (auto t = m_.taskTable().Task(id)) {
    writeJSON(w, Json{{"log", logJSON(t->Log)}});
    return;
  }
  writeJSON(w, Json{{"log", logJSON(engine::ReadRunLog(id))}});
}

void TaskRoutes::hTask(const httplib::Request& r, httplib::Response& w) {
  auto t = m_.taskTable().Task(r.get_param_value("id"));
  if (!t) {
    writeErr(w, 404, "Task not found");
    return;
  }
  writeJSON(w, t->ToJSON());
}

void TaskRoutes::hTaskCancel(const httplib::Request& r, httplib::Response& w) {
  std::string id;
  (void)readJSON(r, [&](LooseDecoder& d) { d.Get("id", id); });
  m_.taskTable().Cancel(id);
  // The answer is 204 whatever the id was, so the page learns the outcome by asking for the task.
  w.status = 204;
}

void TaskRoutes::hJobRun(const httplib::Request& r, httplib::Response& w) {
  std::string id;
  (void)readJSON(r, [&](LooseDecoder& d) { d.Get("id", id); });
  auto task = m_.StartBackup(id, "manual");
  if (!task) {
    // Every refusal to start becomes a 409 with the manager's own text.
    writeErr(w, 409, task.error().message());
    return;
  }
  writeJSON(w, Json{{"task", *task}});
}

void TaskRoutes::hJobVerify(const httplib::Request& r, httplib::Response& w) {
  std::string id;
  bool full = false;
  (void)readJSON(r, [&](LooseDecoder& d) {
    d.Get("id", id);
    d.Get("full", full);
  });
  // Without "full" in the body the check is the quick one.
  auto task = m_.StartVerify(id, full ? engine::CheckDepth::Full : engine::CheckDepth::Quick);
  if (!task) {
    writeErr(w, 409, task.error().message());
    return;
  }
  writeJSON(w, Json{{"task", *task}});
}

void TaskRoutes::hDetect(const httplib::Request&, httplib::Response& w) {
  Json items = Json::array();
  for (const auto& s : engine::DetectSources()) items.push_back(s.ToJSON());
  writeJSON(w, Json{{"items", std::move(items)}});
}

void TaskRoutes::hJobToggle(const httplib::Request& r, httplib::Response& w) {
  std::string id;
  bool enabled = false;
  (void)readJSON(r, [&](LooseDecoder& d) {
    d.Get("id", id);
    d.Get("enabled", enabled);
  });
  // This copy serves only the check for a managed job, which must come before Update so that a
  // refused request changes nothing. An unknown id passes the check, matches no job in the loop
  // and still gets 204.
  engine::Settings s = store_.Get();
  if (const engine::Job* j = s.FindJob(id); j && j->Managed) {
    writeErr(w, 403, "This backup is managed by the Vaultwick Central Console. Pause it there.");
    return;
  }
  (void)store_.Update([&](engine::Settings& live) {
    for (auto& j : live.Jobs) {
      if (j.ID == id) j.Enabled = enabled;
    }
    return Ok();
  });
  w.status = 204;
}

}  // namespace vw::console

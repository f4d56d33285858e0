/*
 * Turns one task's fields into a JSON object; it takes no lock itself, so a caller outside the
 * table's lock should hand it a copy, not the live task.
 */
#include "engine/task.h"

namespace vw::engine {

Json Task::ToJSON() const {
  Json j;
  j["id"] = ID;
  j["kind"] = Kind;
  j["job_id"] = JobID;
  j["job_name"] = JobName;
  j["started"] = TimeToJSON(Started);
  j["finished"] = TimeToJSON(Finished);
  j["running"] = Running;
  j["status"] = Status;
  j["message"] = Message;
  j["progress"] = Progress.ToJSON();
  if (Result) j["result"] = *Result;
  if (!Log.empty()) {
    Json log = Json::array();
    for (const auto& l : Log) log.push_back(l.ToJSON());
    j["log"] = std::move(log);
  }
  return j;
}

}  // namespace vw::engine

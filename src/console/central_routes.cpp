/*
 * Turns HTTP requests from the console into calls on the central object, the settings store and
 * the backup manager, and writes the outcome back as JSON. Reads work on copies taken at the start
 * of a request, so one answer describes one moment. Writes go through the store's update callback
 * or the central object, whose refusals become 400 or 404 answers. Settings are checked and stored
 * first and applied afterwards. Stored passwords are reported only as present or absent, and token
 * hashes are blanked before a record leaves.
 */
#include "console/central_routes.h"

#include <algorithm>

#include "base/random.h"
#include "base/text.h"
#include "central/central.h"
#include "console/envelope.h"
#include "engine/history.h"
#include "engine/schedule.h"

namespace vw::console {

namespace {

// Also compared with error texts in answerRefusal, so rewording it on one side only would turn
// those 404 answers into 400.
constexpr const char* kNotFound = "Computer not found";
constexpr int kAgentRuns = 200;

void answerOK(httplib::Response& w) { writeJSON(w, Json{{"ok", true}}); }

// A refusal of the Central: an unknown computer is 404, anything else 400.
void answerRefusal(httplib::Response& w, const Error& e) {
  writeErr(w, e.message() == kNotFound ? 404 : 400, e.message());
}

// The body of a managed-job save. Any member of the wrong type refuses it.
Result<Central::managedSave> decodeManagedSave(const httplib::Request& r) {
  VW_ASSIGN(Json body, readBody(r));
  if (!body.is_object()) return Fail("the request is not an object");
  Central::managedSave req;
  std::vector<std::string> errors;
  // A missing or null job leaves a default job and is no error at this point; judging it is left
  // to saveManaged.
  if (const Json* job = FindMember(body, "job"); job && !job->is_null()) req.job.DecodeJSON(*job, errors);
  // Passwords come only in the clear, to be protected here.
  req.job.PassEnc.clear();
  // Decoding goes on past a bad member. Job errors were added first, so they are the ones returned
  // when both kinds occur.
  LooseDecoder d(body);
  d.Get("agents", req.agents);
  d.Get("password", req.password);
  d.Get("net_user", req.netUser);
  d.Get("net_pass", req.netPass);
  for (const auto& e : d.errors()) errors.push_back(e);
  if (!errors.empty()) return Fail(errors.front());
  return req;
}

}  // namespace

// Everything but computerName is kept by reference, so those four objects must outlive the routes.
CentralRoutes::CentralRoutes(Central& central, engine::Manager& manager, engine::Store& store, const Clock& clock,
                             std::function<std::string()> computerName)
    : central_(central),
      m_(manager),
      store_(store),
      clock_(clock),
      computerName_(std::move(computerName)) {}

// The token_hash member stays in the answer, but empty. "last" is null when the state carries no
// last run.
Json CentralRoutes::agentView(const agentRec& rec, const Time& now) {
  Json v = rec.ToJSON();
  v["token_hash"] = "";
  const agentStatus st = Central::agentState(rec, now);
  v["online"] = st.online;
  v["state"] = st.state;
  v["ok"] = st.ok;
  v["failed"] = st.failed;
  v["last"] = st.last ? st.last->ToJSON() : Json(nullptr);
  return v;
}

void CentralRoutes::hStatus(const httplib::Request&, httplib::Response& w) {
  const engine::Settings s = store_.Get();
  // Read once, so every computer's online state is judged against the same moment.
  const Time now = clock_.Now();
  // The sort below starts at the second entry, so this list must never be empty.
  std::vector<agentRec> agents = central_.agentsCopy();
  // The local computer stays first; the others by name in lower case.
  std::stable_sort(agents.begin() + 1, agents.end(), [](const agentRec& a, const agentRec& b) {
    return ToLowerAscii(a.Info.Computer) < ToLowerAscii(b.Info.Computer);
  });
  Json views = Json::array();
  for (const auto& a : agents) views.push_back(agentView(a, now));
  Json settings = s.Central.ToJSON();
  settings.erase("join_key");
  // Only the answer shows the default port; the stored 0 is left as it is.
  if (s.Central.Port == 0) settings["port"] = kCentralPort;
  const auto [lastSummary, summaryErr] = central_.summaryOutcome();
  Json out = Json::object();
  out["settings"] = settings;
  out["agents"] = views;
  out["join_code"] = central_.JoinCode();
  out["error"] = central_.err();
  out["port"] = central_.port();
  out["email_on"] = s.Email.Enabled;
  out["email_to"] = s.Email.To;
  out["last_summary"] = TimeToJSON(lastSummary);
  out["summary_err"] = summaryErr;
  out["computer"] = computerName_();
  writeJSON(w, out);
}

void CentralRoutes::hSettings(const httplib::Request& r, httplib::Response& w) {
  auto body = readBody(r);
  if (!body || !body->is_object()) {
    writeErr(w, 400, "Bad request");
    return;
  }
  // Starts from defaults, not from the stored settings: apart from the join key, a member left out
  // of the request does not keep its stored value.
  engine::CentralSettings c;
  std::vector<std::string> errors;
  c.DecodeJSON(*body, errors);
  if (!errors.empty()) {
    writeErr(w, 400, "Bad request");
    return;
  }
  // Must come before the range check, which would refuse 0.
  if (c.Port == 0) c.Port = kCentralPort;
  if (c.Port < 1024 || c.Port > 65535) {
    writeErr(w, 400, "Choose a port between 1024 and 65535.");
    return;
  }
  // The time is checked for daily reports only; in other modes it is stored as sent.
  if (c.ReportMode == "daily" && !engine::parseHM(c.ReportTime)) {
    writeErr(w, 400, "Enter the report time like 09:00.");
    return;
  }
  // Corrected silently, not refused: 0 or -5 becomes 3, while 1 stays 1.
  if (c.GraceHours < 1) c.GraceHours = 3;
  // Drawn before the update whether needed or not. A failed draw matters only when no join key is
  // stored yet.
  auto fresh = RandHex(16);
  auto saved = store_.Update([&](engine::Settings& s) -> Status {
    // The join key is never taken from a request.
    c.JoinKey = s.Central.JoinKey;
    if (c.JoinKey.empty()) {
      if (!fresh) return tl::unexpected(fresh.error());
      c.JoinKey = *fresh;
    }
    s.Central = c;
    return Ok();
  });
  // A settings file that could not be written leaves the new settings in
  // force until the next save: the listener follows them either way, and
  // the user is told that they were not saved.
  central_.Apply();
  if (!saved) {
    writeErr(w, 500, saved.error().message());
    return;
  }
  answerOK(w);
}

void CentralRoutes::hNewCode(const httplib::Request&, httplib::Response& w) {
  auto fresh = RandHex(16);
  if (!fresh) {
    writeErr(w, 500, fresh.error().message());
    return;
  }
  auto saved = store_.Update([&](engine::Settings& s) {
    s.Central.JoinKey = *fresh;
    return Ok();
  });
  if (!saved) {
    writeErr(w, 500, saved.error().message());
    return;
  }
  // Read after the update, so the answer carries the code that belongs to the new key.
  writeJSON(w, Json{{"join_code", central_.JoinCode()}});
}

void CentralRoutes::hAgent(const httplib::Request& r, httplib::Response& w) {
  const std::string id = r.get_param_value("id");
  const Time now = clock_.Now();
  Json out = Json::object();
  std::vector<engine::RunRecord> runs;
  if (id == "local") {
    out["agent"] = agentView(central_.localAgent(), now);
    runs = engine::ReadHistory("", kAgentRuns);
    out["managed"] = Json::object();
    out["local"] = true;
  } else {
    auto rec = central_.agentCopy(id);
    if (!rec) {
      writeErr(w, 404, kNotFound);
      return;
    }
    out["agent"] = agentView(*rec, now);
    runs = central_.runsOf(id, kAgentRuns);
    Json managed = Json::object();
    // The object serves as a set of job IDs: jobs a and b give {"a": true, "b": true}.
    for (const auto& m : rec->Managed) managed[m.Job.ID] = true;
    out["managed"] = managed;
  }
  Json list = Json::array();
  for (const auto& run : runs) list.push_back(run.ToJSON());
  out["runs"] = list;
  writeJSON(w, out);
}

void CentralRoutes::hJobGet(const httplib::Request& r, httplib::Response& w) {
  auto m = central_.managedOf(r.get_param_value("agent"), r.get_param_value("job"));
  if (!m) {
    writeErr(w, 404, m.error().message());
    return;
  }
  // A copy, so the job's own password field can be blanked. has_password below looks at the
  // managed record's field, which this does not touch.
  engine::Job job = m->Job;
  job.PassEnc.clear();
  writeJSON(w, Json{{"job", job.ToJSON()},
                    {"has_password", !m->PassEnc.empty()},
                    {"net_user", m->NetUser},
                    {"has_net_pass", !m->NetPassEnc.empty()}});
}

void CentralRoutes::hJobSave(const httplib::Request& r, httplib::Response& w) {
  auto req = decodeManagedSave(r);
  if (!req) {
    // The decoding error is dropped here, whereas a refusal by saveManaged reaches the user in its
    // own words.
    writeErr(w, 400, "Bad request");
    return;
  }
  if (auto st = central_.saveManaged(std::move(*req)); !st) {
    writeErr(w, 400, st.error().message());
    return;
  }
  answerOK(w);
}

void CentralRoutes::hJobAction(const httplib::Request& r, httplib::Response& w) {
  std::string agent, job, action;
  // A toggle request without "enabled" therefore passes false.
  bool enabled = false;
  // A member that does not decode stays empty.
  (void)readJSON(r, [&](LooseDecoder& d) {
    d.Get("agent", agent);
    d.Get("job", job);
    d.Get("action", action);
    d.Get("enabled", enabled);
  });

  if (action == "run" && (agent == "local" || agent == "*")) {
    const engine::Settings s = store_.Get();
    for (const auto& j : s.Jobs) {
      // An empty job means every enabled job; a disabled one is not started even when named. Start
      // results are dropped, so the answer does not tell whether a backup began.
      if (j.Enabled && (job.empty() || j.ID == job)) (void)m_.StartBackup(j.ID, "central");
    }
    // "local" ends here, while "*" goes on to queue the run for the other computers: "*" with an
    // empty job starts all enabled local jobs, then calls queueRun("*", "").
    if (agent == "local") {
      answerOK(w);
      return;
    }
  }
  // "*" names every computer only where an action can take them all; pause,
  // resume and delete act on one named computer.
  const bool all = agent == "*";
  // For "*" only the action is checked; any other name must be a known computer. This precedes the
  // check of the action's name, so an unknown computer with an unknown action gets 404, not 400.
  if (all ? (action == "toggle" || action == "delete") : !central_.agentCopy(agent)) {
    writeErr(w, 404, kNotFound);
    return;
  }
  Status st = Ok();
  if (action == "run") {
    st = central_.queueRun(agent, job);
  } else if (action == "delete") {
    st = central_.deleteManaged(agent, job);
  } else if (action == "toggle") {
    st = central_.toggleManaged(agent, job, enabled);
  } else if (action == "remove") {
    st = central_.removeAgent(agent);
  } else {
    writeErr(w, 400, "unknown action");
    return;
  }
  if (!st) {
    answerRefusal(w, st.error());
    return;
  }
  answerOK(w);
}

void CentralRoutes::hSendReport(const httplib::Request&, httplib::Response& w) {
  if (auto st = central_.sendSummary("Backup report (sent by hand)"); !st) {
    writeErr(w, 400, st.error().message());
    return;
  }
  answerOK(w);
}

}  // namespace vw::console

#include "central/protocol.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "base/encoding.h"

namespace vw::console {

namespace {

// The wire's decoding: the console's loose member rule, but a member of the
// wrong type refuses the whole record.
Status finish(const LooseDecoder& d, std::string_view what) {
  if (d.ok()) return Ok();
  return Fail(std::string(what) + ": " + d.errors().front());
}

Status finishErrors(const std::vector<std::string>& errors, std::string_view what) {
  if (errors.empty()) return Ok();
  return Fail(std::string(what) + ": " + errors.front());
}

// A list member that may be missing or null; each element decoded by fill.
template <typename T, typename F>
Status getList(const LooseDecoder& d, std::string_view name, std::vector<T>& out, size_t cap, F fill) {
  out.clear();
  const Json* m = d.Raw(name);
  if (!m || m->is_null()) return Ok();
  if (!m->is_array()) return Fail(std::string(name) + ": not a list");
  if (m->size() > cap) return Fail(std::string(name) + ": too many entries");
  out.reserve(m->size());
  for (const auto& e : *m) {
    T v;
    if (auto st = fill(e, v); !st) return st;
    out.push_back(std::move(v));
  }
  return Ok();
}

template <typename T>
Status getRecords(const LooseDecoder& d, std::string_view name, std::vector<T>& out, size_t cap) {
  return getList(d, name, out, cap, [](const Json& e, T& v) { return v.FromJSON(e); });
}

Status getRuns(const LooseDecoder& d, std::string_view name, std::vector<engine::RunRecord>& out,
               size_t cap) {
  return getList(d, name, out, cap, [name](const Json& e, engine::RunRecord& v) -> Status {
    if (!engine::RunRecord::FromJSON(e, v)) return Fail(std::string(name) + ": not a run record");
    return Ok();
  });
}

Status getTable(const LooseDecoder& d, std::string_view name, std::map<std::string, std::string>& out,
                size_t cap) {
  out.clear();
  const Json* m = d.Raw(name);
  if (!m || m->is_null()) return Ok();
  if (!m->is_object()) return Fail(std::string(name) + ": not an object");
  if (m->size() > cap) return Fail(std::string(name) + ": too many entries");
  for (auto it = m->begin(); it != m->end(); ++it) {
    if (!it->is_string()) return Fail(std::string(name) + ": not text");
    out[it.key()] = it->get<std::string>();
  }
  return Ok();
}

Json tableJSON(const std::map<std::string, std::string>& t) {
  Json j = Json::object();
  for (const auto& [k, v] : t) j[k] = v;
  return j;
}

template <typename T>
Json listJSON(const std::vector<T>& v) {
  Json j = Json::array();
  for (const auto& e : v) j.push_back(e.ToJSON());
  return j;
}

Status requireObject(const Json& j, std::string_view what) {
  if (!j.is_object()) return Fail(std::string(what) + ": not an object");
  return Ok();
}

Status getJob(const LooseDecoder& d, std::string_view name, engine::Job& out) {
  const Json* m = d.Raw(name);
  if (!m || m->is_null()) return Ok();
  if (!m->is_object()) return Fail(std::string(name) + ": not an object");
  std::vector<std::string> errors;
  out = engine::Job::FromJSON(*m, &errors);
  return finishErrors(errors, name);
}

Status getRecord(const LooseDecoder& d, std::string_view name, auto& out) {
  const Json* m = d.Raw(name);
  if (!m || m->is_null()) return Ok();
  return out.FromJSON(*m);
}

}  // namespace

Result<Json> ParseBounded(std::string_view text) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return Fail("invalid JSON: nested too deeply");
    } else if (c == ']' || c == '}') {
      depth--;
    }
  }
  return ParseJSON(text);
}

// ---- agentInfo ----------------------------------------------------------

Json agentInfo::ToJSON() const {
  return Json{{"computer", Computer}, {"os", OS}, {"version", Version}, {"server_os", ServerOS},
              {"company", Company}};
}

Status agentInfo::FromJSON(const Json& j) {
  if (auto st = requireObject(j, "info"); !st) return st;
  LooseDecoder d(j);
  d.Get("computer", Computer);
  d.Get("os", OS);
  d.Get("version", Version);
  d.Get("server_os", ServerOS);
  d.Get("company", Company);
  return finish(d, "info");
}

// ---- agentJob -----------------------------------------------------------

Json agentJob::ToJSON() const {
  Json j = Json::object();
  j["id"] = ID;
  j["name"] = Name;
  j["type"] = Type;
  j["enabled"] = Enabled;
  j["managed"] = Managed;
  j["sources"] = Sources;
  j["dest"] = Dest;
  j["schedule"] = Sched.ToJSON();
  j["schedule_text"] = ScheduleText;
  if (LastRun) j["last_run"] = LastRun->ToJSON();
  j["last_good"] = TimeToJSON(LastGood);
  if (NextRun) j["next_run"] = TimeToJSON(*NextRun);
  j["dest_ok"] = DestOK;
  j["size"] = Size;
  return j;
}

Status agentJob::FromJSON(const Json& j) {
  if (auto st = requireObject(j, "job"); !st) return st;
  LooseDecoder d(j);
  d.Get("id", ID);
  d.Get("name", Name);
  d.Get("type", Type);
  d.Get("enabled", Enabled);
  d.Get("managed", Managed);
  d.Get("sources", Sources);
  d.Get("dest", Dest);
  d.Get("schedule_text", ScheduleText);
  d.Get("last_good", LastGood);
  d.Get("dest_ok", DestOK);
  d.Get("size", Size);
  if (auto st = finish(d, "job"); !st) return st;
  if (const Json* s = d.Raw("schedule"); s && !s->is_null()) {
    if (!s->is_object()) return Fail("job: schedule is not an object");
    std::vector<std::string> errors;
    Sched.DecodeJSON(*s, errors);
    if (auto st = finishErrors(errors, "schedule"); !st) return st;
  }
  LastRun.reset();
  if (const Json* r = d.Raw("last_run"); r && !r->is_null()) {
    engine::RunRecord rec;
    if (!engine::RunRecord::FromJSON(*r, rec)) return Fail("job: last_run is not a run record");
    LastRun = std::move(rec);
  }
  NextRun.reset();
  if (const Json* n = d.Raw("next_run"); n && !n->is_null()) {
    auto t = TimeFromJSON(*n);
    if (!t) return Fail("job: next_run: " + t.error().message());
    NextRun = *t;
  }
  return Ok();
}

// ---- agentTask, agentCmd --------------------------------------------------

Json agentTask::ToJSON() const {
  return Json{{"id", ID},           {"kind", Kind},   {"job_id", JobID},
              {"job_name", JobName}, {"phase", Phase}, {"pct", Pct}};
}

Status agentTask::FromJSON(const Json& j) {
  if (auto st = requireObject(j, "task"); !st) return st;
  LooseDecoder d(j);
  d.Get("id", ID);
  d.Get("kind", Kind);
  d.Get("job_id", JobID);
  d.Get("job_name", JobName);
  d.Get("phase", Phase);
  d.Get("pct", Pct);
  return finish(d, "task");
}

Json agentCmd::ToJSON() const {
  return Json{{"id", ID}, {"type", Type}, {"job_id", JobID}, {"time", TimeToJSON(At)}};
}

Status agentCmd::FromJSON(const Json& j) {
  if (auto st = requireObject(j, "command"); !st) return st;
  LooseDecoder d(j);
  d.Get("id", ID);
  d.Get("type", Type);
  d.Get("job_id", JobID);
  d.Get("time", At);
  return finish(d, "command");
}

// ---- syncIn, syncJob, syncOut ---------------------------------------------

Json syncIn::ToJSON() const {
  Json j = Json::object();
  j["info"] = Info.ToJSON();
  j["jobs"] = listJSON(Jobs);
  j["tasks"] = listJSON(Tasks);
  j["runs"] = listJSON(Runs);
  j["job_errors"] = tableJSON(JobErrors);
  j["done_cmds"] = DoneCmds.empty() ? Json(nullptr) : Json(DoneCmds);
  return j;
}

Status syncIn::FromJSON(const Json& j) {
  if (auto st = requireObject(j, "sync"); !st) return st;
  LooseDecoder d(j);
  d.Get("done_cmds", DoneCmds);
  if (auto st = finish(d, "sync"); !st) return st;
  if (DoneCmds.size() > kMaxSyncItems) return Fail("done_cmds: too many entries");
  if (auto st = getRecord(d, "info", Info); !st) return st;
  if (auto st = getRecords(d, "jobs", Jobs, kMaxSyncItems); !st) return st;
  if (auto st = getRecords(d, "tasks", Tasks, kMaxSyncItems); !st) return st;
  if (auto st = getRuns(d, "runs", Runs, kMaxSyncRuns); !st) return st;
  return getTable(d, "job_errors", JobErrors, kMaxSyncItems);
}

Json syncJob::ToJSON() const {
  Json j = Json::object();
  j["job"] = Job.ToJSON();
  if (!Password.empty()) j["password"] = Password;
  if (!NetUser.empty()) j["net_user"] = NetUser;
  if (!NetPass.empty()) j["net_pass"] = NetPass;
  j["hash"] = Hash;
  return j;
}

Status syncJob::FromJSON(const Json& j) {
  if (auto st = requireObject(j, "managed job"); !st) return st;
  LooseDecoder d(j);
  d.Get("password", Password);
  d.Get("net_user", NetUser);
  d.Get("net_pass", NetPass);
  d.Get("hash", Hash);
  if (auto st = finish(d, "managed job"); !st) return st;
  return getJob(d, "job", Job);
}

Json syncOut::ToJSON() const {
  Json j = Json::object();
  j["central"] = Central;
  j["managed"] = listJSON(Managed);
  j["cmds"] = Cmds.empty() ? Json(nullptr) : listJSON(Cmds);
  j["ack"] = TimeToJSON(Ack);
  j["interval"] = Interval;
  if (Removed) {
    j["removed"] = true;
    j["message"] = Message;
  }
  return j;
}

Status syncOut::FromJSON(const Json& j) {
  if (auto st = requireObject(j, "answer"); !st) return st;
  LooseDecoder d(j);
  d.Get("central", Central);
  d.Get("ack", Ack);
  d.Get("interval", Interval);
  d.Get("removed", Removed);
  d.Get("message", Message);
  if (auto st = finish(d, "answer"); !st) return st;
  if (auto st = getRecords(d, "managed", Managed, kMaxSyncItems); !st) return st;
  return getRecords(d, "cmds", Cmds, kMaxSyncItems);
}

syncOut syncOut::RemovedAnswer() {
  syncOut o;
  o.Removed = true;
  o.Message = kRemovedMessage;
  return o;
}

// ---- enrolment ------------------------------------------------------------

Json enrollIn::ToJSON() const { return Json{{"key", Key}, {"info", Info.ToJSON()}, {"id", ID}}; }

Status enrollIn::FromJSON(const Json& j) {
  if (auto st = requireObject(j, "enrolment"); !st) return st;
  LooseDecoder d(j);
  d.Get("key", Key);
  d.Get("id", ID);
  if (auto st = finish(d, "enrolment"); !st) return st;
  return getRecord(d, "info", Info);
}

Json enrollOut::ToJSON() const {
  return Json{{"agent_id", AgentID}, {"token", Token}, {"central", Central}};
}

Status enrollOut::FromJSON(const Json& j) {
  if (auto st = requireObject(j, "enrolment answer"); !st) return st;
  LooseDecoder d(j);
  d.Get("agent_id", AgentID);
  d.Get("token", Token);
  d.Get("central", Central);
  return finish(d, "enrolment answer");
}

// ---- the central's records ------------------------------------------------

Json managedJob::ToJSON() const {
  Json j = Json::object();
  j["job"] = Job.ToJSON();
  if (!PassEnc.empty()) j["pass_enc"] = PassEnc;
  if (!NetUser.empty()) j["net_user"] = NetUser;
  if (!NetPassEnc.empty()) j["net_pass_enc"] = NetPassEnc;
  j["updated"] = TimeToJSON(Updated);
  return j;
}

Status managedJob::FromJSON(const Json& j) {
  if (auto st = requireObject(j, "managed job"); !st) return st;
  LooseDecoder d(j);
  d.Get("pass_enc", PassEnc);
  d.Get("net_user", NetUser);
  d.Get("net_pass_enc", NetPassEnc);
  d.Get("updated", Updated);
  if (auto st = finish(d, "managed job"); !st) return st;
  return getJob(d, "job", Job);
}

Json centralRun::ToJSON() const {
  return Json{{"agent", Agent}, {"computer", Computer}, {"rec", Rec.ToJSON()}};
}

Status centralRun::FromJSON(const Json& j) {
  if (auto st = requireObject(j, "run"); !st) return st;
  LooseDecoder d(j);
  d.Get("agent", Agent);
  d.Get("computer", Computer);
  if (auto st = finish(d, "run"); !st) return st;
  const Json* r = d.Raw("rec");
  if (r && !r->is_null() && !engine::RunRecord::FromJSON(*r, Rec)) return Fail("run: rec is not a run record");
  return Ok();
}

Json agentRec::ToJSON() const {
  Json j = Json::object();
  j["id"] = ID;
  j["token_hash"] = TokenHash;
  j["joined"] = TimeToJSON(Joined);
  j["last_seen"] = TimeToJSON(LastSeen);
  j["ip"] = IP;
  j["info"] = Info.ToJSON();
  j["jobs"] = listJSON(Jobs);
  j["tasks"] = listJSON(Tasks);
  if (!JobErrors.empty()) j["job_errors"] = tableJSON(JobErrors);
  j["managed"] = listJSON(Managed);
  j["cmds"] = listJSON(Cmds);
  j["ack"] = TimeToJSON(Ack);
  return j;
}

Status agentRec::FromJSON(const Json& j) {
  if (auto st = requireObject(j, "agent"); !st) return st;
  LooseDecoder d(j);
  d.Get("id", ID);
  d.Get("token_hash", TokenHash);
  d.Get("joined", Joined);
  d.Get("last_seen", LastSeen);
  d.Get("ip", IP);
  d.Get("ack", Ack);
  if (auto st = finish(d, "agent"); !st) return st;
  if (auto st = getRecord(d, "info", Info); !st) return st;
  // The file is our own: its lists are not capped like a request's.
  constexpr size_t any = SIZE_MAX;
  if (auto st = getRecords(d, "jobs", Jobs, any); !st) return st;
  if (auto st = getRecords(d, "tasks", Tasks, any); !st) return st;
  if (auto st = getTable(d, "job_errors", JobErrors, any); !st) return st;
  if (auto st = getRecords(d, "managed", Managed, any); !st) return st;
  return getRecords(d, "cmds", Cmds, any);
}

Json centralState::ToJSON() const {
  Json j = Json::object();
  Json agents = Json::object();
  for (const auto& [id, rec] : Agents) agents[id] = rec.ToJSON();
  j["agents"] = std::move(agents);
  j["last_round"] = TimeToJSON(LastRound);
  j["last_daily"] = TimeToJSON(LastDaily);
  j["last_summary"] = TimeToJSON(LastSummary);
  if (!SummaryErr.empty()) j["summary_err"] = SummaryErr;
  return j;
}

Status centralState::FromJSON(const Json& j) {
  if (auto st = requireObject(j, "agents file"); !st) return st;
  LooseDecoder d(j);
  d.Get("last_round", LastRound);
  d.Get("last_daily", LastDaily);
  d.Get("last_summary", LastSummary);
  d.Get("summary_err", SummaryErr);
  if (auto st = finish(d, "agents file"); !st) return st;
  Agents.clear();
  const Json* a = d.Raw("agents");
  if (!a || a->is_null()) return Ok();
  if (!a->is_object()) return Fail("agents: not an object");
  for (auto it = a->begin(); it != a->end(); ++it) {
    agentRec rec;
    if (auto st = rec.FromJSON(it.value()); !st) return st;
    if (rec.ID.empty()) rec.ID = it.key();
    Agents[rec.ID] = std::move(rec);
  }
  return Ok();
}

// ---- join code ------------------------------------------------------------

std::string EncodeJoinCode(const joinCode& c) {
  Json j = Json::object();
  j["u"] = c.URLs;
  j["f"] = c.Fingerprint;
  j["k"] = c.Key;
  j["n"] = c.Name;
  return "VW1-" + Base64URLEncode(DumpJSON(j));
}

Result<joinCode> parseJoinCode(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (unsigned char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') continue;
    s.push_back(static_cast<char>(c));
  }
  // Pasted codes also carry the blanks a mail or a chat puts in: no-break
  // spaces and the Unicode line and paragraph separators.
  for (std::string_view ws : {"\xC2\xA0", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
    for (size_t p; (p = s.find(ws)) != std::string::npos;) s.erase(p, ws.size());
  }
  if (s.size() < 4 || s.compare(0, 4, "VW1-") != 0) return Fail(kNotJoinCode);
  auto raw = Base64URLDecode(std::string_view(s).substr(4));
  if (!raw) return Fail(kIncompleteJoinCode);
  auto j = ParseBounded(*raw);
  if (!j || !j->is_object()) return Fail(kIncompleteJoinCode);
  joinCode c;
  LooseDecoder d(*j);
  d.Get("u", c.URLs);
  d.Get("f", c.Fingerprint);
  d.Get("k", c.Key);
  d.Get("n", c.Name);
  if (!d.ok() || c.URLs.empty() || c.Fingerprint.empty() || c.Key.empty()) {
    return Fail(kIncompleteJoinCode);
  }
  return c;
}

// ---- secrets and marks ----------------------------------------------------

namespace {
std::string sha256(std::string_view text) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), md);
  return std::string(reinterpret_cast<const char*>(md), sizeof md);
}
}  // namespace

std::string hashToken(std::string_view token) { return HexEncode(sha256(token)); }

std::string changeMark(const Time& updated, std::string_view jobID) {
  std::string text = std::to_string(updated.UnixNano());
  text.append(jobID);
  return HexEncode(sha256(text).substr(0, 8));
}

bool equalSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string runKey(const engine::RunRecord& r) {
  if (!r.ID.empty()) return r.ID;
  return r.JobID + "|" + r.Started.RFC3339() + "|" + r.Finished.RFC3339();
}

}  // namespace vw::console

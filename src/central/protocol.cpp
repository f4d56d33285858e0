/*
 * Turns the messages between central and agent, and the central's stored records, into JSON and
 * back, and makes the join codes, hashes and keys that go with them. One field list per record
 * serves both directions: WriteFields walks it for output, ReadFields walks it for the plain
 * members on input, and the record's FromJSON then takes the nested members from the same decoder.
 * Reading stops at the first failure and can leave the record partly filled, so a caller has to
 * drop the target when the status is a failure. No state is kept between calls.
 */
#include "central/protocol.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <type_traits>

#include "base/encoding.h"

namespace vw::console {

namespace {

// The wire's decoding: the console's loose member rule, but a member of the
// wrong type refuses the whole record.
Status finish(const LooseDecoder& d, std::string_view what) {
  // The decoder gathers its errors while members are read, so this check has to come after the
  // plain members have been read. Just the first error is passed on, with the record's name in
  // front.
  if (d.ok()) return Ok();
  return Fail(std::string(what) + ": " + d.errors().front());
}

// The same rule for the engine's decoders, which report into a vector of their own instead of a
// LooseDecoder.
Status finishErrors(const std::vector<std::string>& errors, std::string_view what) {
  if (errors.empty()) return Ok();
  return Fail(std::string(what) + ": " + errors.front());
}

// A list member that may be missing or null; each element decoded by fill.
template <typename T, typename F>
Status getList(const LooseDecoder& d, std::string_view name, std::vector<T>& out, size_t cap, F fill) {
  // Cleared before the lookup, so a missing or null list gives an empty one and not the entries
  // the target held before.
  out.clear();
  const Json* m = d.Raw(name);
  if (!m || m->is_null()) return Ok();
  if (!m->is_array()) return Fail(std::string(name) + ": not a list");
  // Checked before the reserve, so a count from outside can't size the allocation. Exactly cap
  // entries are still accepted.
  if (m->size() > cap) return Fail(std::string(name) + ": too many entries");
  out.reserve(m->size());
  for (const auto& e : *m) {
    // A new element each time: members missing from one entry keep their defaults and can't
    // inherit values from the entry before.
    T v;
    if (auto st = fill(e, v); !st) return st;
    out.push_back(std::move(v));
  }
  return Ok();
}

// For element types whose FromJSON is a member returning Status. Run records have a static one
// returning bool, so getRuns adapts them.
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
  // As with lists, a missing or null table ends up empty.
  out.clear();
  const Json* m = d.Raw(name);
  if (!m || m->is_null()) return Ok();
  if (!m->is_object()) return Fail(std::string(name) + ": not an object");
  if (m->size() > cap) return Fail(std::string(name) + ": too many entries");
  for (auto it = m->begin(); it != m->end(); ++it) {
    // A null value inside the table is refused, although null for the whole table is accepted.
    if (!it->is_string()) return Fail(std::string(name) + ": not text");
    out[it.key()] = it->get<std::string>();
  }
  return Ok();
}

// The FromJSON methods run this before they build a LooseDecoder, so the decoder is given nothing
// but objects.
Status requireObject(const Json& j, std::string_view what) {
  if (!j.is_object()) return Fail(std::string(what) + ": not an object");
  return Ok();
}

// A missing or null job leaves out as it was, unlike the list readers, which empty their target.
// When the job has errors, out has already been overwritten by the time they are returned.
Status getJob(const LooseDecoder& d, std::string_view name, engine::Job& out) {
  const Json* m = d.Raw(name);
  if (!m || m->is_null()) return Ok();
  if (!m->is_object()) return Fail(std::string(name) + ": not an object");
  std::vector<std::string> errors;
  out = engine::Job::FromJSON(*m, &errors);
  return finishErrors(errors, name);
}

// Works for a record with a Status FromJSON. When the member is missing or null the target keeps
// its values, so callers that want defaults must pass a fresh record.
Status getRecord(const LooseDecoder& d, std::string_view name, auto& out) {
  const Json* m = d.Raw(name);
  if (!m || m->is_null()) return Ok();
  return out.FromJSON(*m);
}

}  // namespace

// Counts open brackets in one pass over the bytes: 32 levels pass and the 33rd opening bracket is
// refused. Going byte by byte is sound for UTF-8, because the bytes of a multi-byte character
// can't equal a quote, a backslash or a bracket.
Result<Json> ParseBounded(std::string_view text) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      // The character after a backslash is skipped whatever it is. An escaped quote therefore
      // doesn't end the string, while in "a\\" the second backslash uses up the escape and the
      // quote after it does end it. Without this, brackets inside text would be counted.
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
      // Stray closing brackets can take the count below zero. Balance and syntax are left to
      // ParseJSON, which refuses such text.
      depth--;
    }
  }
  return ParseJSON(text);
}

// ---- field lists ------------------------------------------------------------
//
// Each record's members in their written order. Nested records, lists of
// them, the run records and the tables are read by the record's FromJSON
// after the plain members, with the caps of their place.

namespace {

// True while a field list writes its record (it is const then).
template <class R>
constexpr bool writing(R&) {
  // Field lists take their record as auto&, so constness is part of R: ToJSON is const and passes
  // a const record, FromJSON passes one that can be changed.
  return std::is_const_v<R>;
}

// These names are both wire and file format, since agentInfo travels in requests and is also kept
// inside agentRec. Renaming one loses the value in data written under the old name.
constexpr auto infoFields = [](auto& r, auto&& f) {
  f("computer", r.Computer);
  f("os", r.OS);
  f("version", r.Version);
  f("server_os", r.ServerOS);
  f("company", r.Company);
};

// The schedule, last_run and next_run entries serve the writing side. On input agentJob::FromJSON
// decodes these three itself, so a change to one of them has to be made in both places.
constexpr auto jobFields = [](auto& r, auto&& f) {
  f("id", r.ID);
  f("name", r.Name);
  f("type", r.Type);
  f("enabled", r.Enabled);
  f("managed", r.Managed);
  f("sources", r.Sources);
  f("dest", r.Dest);
  f("schedule", r.Sched);
  f("schedule_text", r.ScheduleText);
  f("last_run", r.LastRun, Put::kUnlessEmpty);
  f("last_good", r.LastGood);
  f("next_run", r.NextRun, Put::kUnlessEmpty);
  f("dest_ok", r.DestOK);
  f("size", r.Size);
};

constexpr auto taskFields = [](auto& r, auto&& f) {
  f("id", r.ID);
  f("kind", r.Kind);
  f("job_id", r.JobID);
  f("job_name", r.JobName);
  f("phase", r.Phase);
  f("pct", r.Pct);
};

constexpr auto cmdFields = [](auto& r, auto&& f) {
  f("id", r.ID);
  f("type", r.Type);
  f("job_id", r.JobID);
  f("time", r.At);
};

// An empty done_cmds goes out as null, which the reader takes as an empty list.
constexpr auto syncInFields = [](auto& r, auto&& f) {
  f("info", r.Info);
  f("jobs", r.Jobs);
  f("tasks", r.Tasks);
  f("runs", r.Runs);
  f("job_errors", r.JobErrors);
  f("done_cmds", r.DoneCmds, Put::kNullIfEmpty);
};

// The form sent to an agent, with its secrets under "password" and "net_pass". managedJobFields
// writes the stored form under other names, so the two can't be read in place of each other.
constexpr auto syncJobFields = [](auto& r, auto&& f) {
  f("job", r.Job);
  f("password", r.Password, Put::kUnlessEmpty);
  f("net_user", r.NetUser, Put::kUnlessEmpty);
  f("net_pass", r.NetPass, Put::kUnlessEmpty);
  f("hash", r.Hash);
};

constexpr auto syncOutFields = [](auto& r, auto&& f) {
  f("central", r.Central);
  f("managed", r.Managed);
  f("cmds", r.Cmds, Put::kNullIfEmpty);
  f("ack", r.Ack);
  f("interval", r.Interval);
  f("removed", r.Removed, Put::kUnlessEmpty);
  // The message goes out only with a removal; it is read whenever present.
  if (!writing(r) || r.Removed) f("message", r.Message);
};

constexpr auto enrollInFields = [](auto& r, auto&& f) {
  f("key", r.Key);
  f("info", r.Info);
  f("id", r.ID);
};

constexpr auto enrollOutFields = [](auto& r, auto&& f) {
  f("agent_id", r.AgentID);
  f("token", r.Token);
  f("central", r.Central);
};

constexpr auto managedJobFields = [](auto& r, auto&& f) {
  f("job", r.Job);
  f("pass_enc", r.PassEnc, Put::kUnlessEmpty);
  f("net_user", r.NetUser, Put::kUnlessEmpty);
  f("net_pass_enc", r.NetPassEnc, Put::kUnlessEmpty);
  f("updated", r.Updated);
};

constexpr auto centralRunFields = [](auto& r, auto&& f) {
  f("agent", r.Agent);
  f("computer", r.Computer);
  f("rec", r.Rec);
};

// The token itself has no place in this record: what is written is its hash, in the form hashToken
// makes.
constexpr auto agentRecFields = [](auto& r, auto&& f) {
  f("id", r.ID);
  f("token_hash", r.TokenHash);
  f("joined", r.Joined);
  f("last_seen", r.LastSeen);
  f("ip", r.IP);
  f("info", r.Info);
  f("jobs", r.Jobs);
  f("tasks", r.Tasks);
  f("job_errors", r.JobErrors, Put::kUnlessEmpty);
  f("managed", r.Managed);
  f("cmds", r.Cmds);
  f("ack", r.Ack);
};

constexpr auto centralStateFields = [](auto& r, auto&& f) {
  f("agents", r.Agents);
  f("last_round", r.LastRound);
  f("last_daily", r.LastDaily);
  f("last_summary", r.LastSummary);
  f("summary_err", r.SummaryErr, Put::kUnlessEmpty);
};

constexpr auto joinCodeFields = [](auto& r, auto&& f) {
  f("u", r.URLs);
  f("f", r.Fingerprint);
  f("k", r.Key);
  f("n", r.Name);
};

// Reads the plain members of one object by its field list into d; a member
// of the wrong type refuses the record.
template <class R, class Fields>
Status readPlain(R& rec, LooseDecoder& d, std::string_view what, Fields&& fields) {
  // The decoder belongs to the caller and stays usable afterwards, so the caller can fetch nested
  // members from it with Raw.
  ReadFields(rec, d, fields);
  return finish(d, what);
}

// A record with nothing but plain members.
template <class R, class Fields>
Status decodePlain(R& rec, const Json& j, std::string_view what, Fields&& fields) {
  if (auto st = requireObject(j, what); !st) return st;
  LooseDecoder d(j);
  return readPlain(rec, d, what, fields);
}

}  // namespace

// ---- agentInfo ----------------------------------------------------------

Json agentInfo::ToJSON() const { return WriteFields(*this, infoFields); }
Status agentInfo::FromJSON(const Json& j) { return decodePlain(*this, j, "info", infoFields); }

// ---- agentJob -----------------------------------------------------------

Json agentJob::ToJSON() const { return WriteFields(*this, jobFields); }

// Plain members come first, then the three that need decoders of their own. A missing schedule
// keeps the current Sched, while a missing last_run or next_run clears the optional.
Status agentJob::FromJSON(const Json& j) {
  if (auto st = requireObject(j, "job"); !st) return st;
  LooseDecoder d(j);
  if (auto st = readPlain(*this, d, "job", jobFields); !st) return st;
  if (const Json* s = d.Raw("schedule"); s && !s->is_null()) {
    if (!s->is_object()) return Fail("job: schedule is not an object");
    std::vector<std::string> errors;
    Sched.DecodeJSON(*s, errors);
    if (auto st = finishErrors(errors, "schedule"); !st) return st;
  }
  // Reset before the lookup, because the writer leaves the member out when there is no run;
  // absence has to read back as none.
  LastRun.reset();
  if (const Json* r = d.Raw("last_run"); r && !r->is_null()) {
    // Decoded into a local first, so LastRun stays empty when the record is refused.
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

Json agentTask::ToJSON() const { return WriteFields(*this, taskFields); }
Status agentTask::FromJSON(const Json& j) { return decodePlain(*this, j, "task", taskFields); }

Json agentCmd::ToJSON() const { return WriteFields(*this, cmdFields); }
Status agentCmd::FromJSON(const Json& j) { return decodePlain(*this, j, "command", cmdFields); }

// ---- syncIn, syncJob, syncOut ---------------------------------------------

Json syncIn::ToJSON() const { return WriteFields(*this, syncInFields); }

Status syncIn::FromJSON(const Json& j) {
  if (auto st = requireObject(j, "sync"); !st) return st;
  LooseDecoder d(j);
  if (auto st = readPlain(*this, d, "sync", syncInFields); !st) return st;
  // done_cmds is read as a plain member, without going through getList and its cap, so its length
  // is checked here afterwards.
  if (DoneCmds.size() > kMaxSyncItems) return Fail("done_cmds: too many entries");
  if (auto st = getRecord(d, "info", Info); !st) return st;
  if (auto st = getRecords(d, "jobs", Jobs, kMaxSyncItems); !st) return st;
  if (auto st = getRecords(d, "tasks", Tasks, kMaxSyncItems); !st) return st;
  // Runs have their own, lower cap of 300; the other lists may hold 2000 entries.
  if (auto st = getRuns(d, "runs", Runs, kMaxSyncRuns); !st) return st;
  return getTable(d, "job_errors", JobErrors, kMaxSyncItems);
}

Json syncJob::ToJSON() const { return WriteFields(*this, syncJobFields); }

Status syncJob::FromJSON(const Json& j) {
  if (auto st = requireObject(j, "managed job"); !st) return st;
  LooseDecoder d(j);
  if (auto st = readPlain(*this, d, "managed job", syncJobFields); !st) return st;
  return getJob(d, "job", Job);
}

Json syncOut::ToJSON() const { return WriteFields(*this, syncOutFields); }

// The agent applies the same caps to the central's answer that the central applies to a request.
Status syncOut::FromJSON(const Json& j) {
  if (auto st = requireObject(j, "answer"); !st) return st;
  LooseDecoder d(j);
  if (auto st = readPlain(*this, d, "answer", syncOutFields); !st) return st;
  if (auto st = getRecords(d, "managed", Managed, kMaxSyncItems); !st) return st;
  return getRecords(d, "cmds", Cmds, kMaxSyncItems);
}

syncOut syncOut::RemovedAnswer() {
  syncOut o;
  // Must be set along with the message: syncOutFields leaves the message out of the JSON while
  // Removed is false.
  o.Removed = true;
  o.Message = kRemovedMessage;
  return o;
}

// ---- enrolment ------------------------------------------------------------

Json enrollIn::ToJSON() const { return WriteFields(*this, enrollInFields); }

Status enrollIn::FromJSON(const Json& j) {
  if (auto st = requireObject(j, "enrolment"); !st) return st;
  LooseDecoder d(j);
  if (auto st = readPlain(*this, d, "enrolment", enrollInFields); !st) return st;
  return getRecord(d, "info", Info);
}

Json enrollOut::ToJSON() const { return WriteFields(*this, enrollOutFields); }
Status enrollOut::FromJSON(const Json& j) {
  return decodePlain(*this, j, "enrolment answer", enrollOutFields);
}

// ---- the central's records ------------------------------------------------

Json managedJob::ToJSON() const { return WriteFields(*this, managedJobFields); }

Status managedJob::FromJSON(const Json& j) {
  if (auto st = requireObject(j, "managed job"); !st) return st;
  LooseDecoder d(j);
  if (auto st = readPlain(*this, d, "managed job", managedJobFields); !st) return st;
  return getJob(d, "job", Job);
}

Json centralRun::ToJSON() const { return WriteFields(*this, centralRunFields); }

Status centralRun::FromJSON(const Json& j) {
  if (auto st = requireObject(j, "run"); !st) return st;
  LooseDecoder d(j);
  if (auto st = readPlain(*this, d, "run", centralRunFields); !st) return st;
  const Json* r = d.Raw("rec");
  // A missing or null rec is accepted and leaves Rec unchanged; just a rec that is present and
  // can't be decoded refuses the line.
  if (r && !r->is_null() && !engine::RunRecord::FromJSON(*r, Rec)) return Fail("run: rec is not a run record");
  return Ok();
}

Json agentRec::ToJSON() const { return WriteFields(*this, agentRecFields); }

Status agentRec::FromJSON(const Json& j) {
  if (auto st = requireObject(j, "agent"); !st) return st;
  LooseDecoder d(j);
  if (auto st = readPlain(*this, d, "agent", agentRecFields); !st) return st;
  if (auto st = getRecord(d, "info", Info); !st) return st;
  // The file is our own: its lists are not capped like a request's.
  constexpr size_t any = SIZE_MAX;
  if (auto st = getRecords(d, "jobs", Jobs, any); !st) return st;
  if (auto st = getRecords(d, "tasks", Tasks, any); !st) return st;
  if (auto st = getTable(d, "job_errors", JobErrors, any); !st) return st;
  if (auto st = getRecords(d, "managed", Managed, any); !st) return st;
  return getRecords(d, "cmds", Cmds, any);
}

Json centralState::ToJSON() const { return WriteFields(*this, centralStateFields); }

Status centralState::FromJSON(const Json& j) {
  if (auto st = requireObject(j, "agents file"); !st) return st;
  LooseDecoder d(j);
  if (auto st = readPlain(*this, d, "agents file", centralStateFields); !st) return st;
  // Emptied first, so reading into a used state replaces its agents instead of merging with them.
  Agents.clear();
  const Json* a = d.Raw("agents");
  if (!a || a->is_null()) return Ok();
  if (!a->is_object()) return Fail("agents: not an object");
  for (auto it = a->begin(); it != a->end(); ++it) {
    agentRec rec;
    // One agent that can't be read refuses the whole state; it isn't skipped, so a caller can't
    // mistake a partial list for a full one.
    if (auto st = rec.FromJSON(it.value()); !st) return st;
    // The object's key stands in for an id missing from the record. Otherwise the record's own id
    // decides the place in the map, and of two entries with the same id the later one stays.
    if (rec.ID.empty()) rec.ID = it.key();
    // std::move is just a cast, so rec.ID is still intact when it is used as the key; the record
    // is emptied afterwards, by the assignment.
    Agents[rec.ID] = std::move(rec);
  }
  return Ok();
}

// ---- join code ------------------------------------------------------------

std::string EncodeJoinCode(const joinCode& c) {
  return "VW1-" + Base64URLEncode(DumpJSON(WriteFields(c, joinCodeFields)));
}

// Blanks go first, so a code broken over several lines still matches the prefix. Text without the
// prefix is called no join code. After the prefix every failure is reported as an incomplete code,
// so "VW1-" alone gives that message too.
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
    // The removed bytes are outside the base64url alphabet, so this can't damage a code.
    for (size_t p; (p = s.find(ws)) != std::string::npos;) s.erase(p, ws.size());
  }
  if (s.size() < 4 || s.compare(0, 4, "VW1-") != 0) return Fail(kNotJoinCode);
  auto raw = Base64URLDecode(std::string_view(s).substr(4));
  if (!raw) return Fail(kIncompleteJoinCode);
  // A pasted code is outside input like a request body, so it gets the same depth limit.
  auto j = ParseBounded(*raw);
  if (!j || !j->is_object()) return Fail(kIncompleteJoinCode);
  joinCode c;
  LooseDecoder d(*j);
  ReadFields(c, d, joinCodeFields);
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
  // Returns 32 raw bytes, not text. The length is passed because the digest may contain zero
  // bytes, which would cut a string built from the pointer alone.
  return std::string(reinterpret_cast<const char*>(md), sizeof md);
}
}  // namespace

std::string hashToken(std::string_view token) { return HexEncode(sha256(token)); }

// For a job "a7" updated one second after the Unix epoch, the hashed text is "1000000000a7". The
// job's content isn't part of it, so an edit shows in the mark just when updated changes with it.
std::string changeMark(const Time& updated, std::string_view jobID) {
  std::string text = std::to_string(updated.UnixNano());
  text.append(jobID);
  // Cut while still raw bytes: 8 bytes become 16 hex characters. Cutting after HexEncode would
  // keep half as much of the hash.
  return HexEncode(sha256(text).substr(0, 8));
}

bool equalSecret(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads a.size() bytes from both sides, so equal lengths are a precondition. The
  // early return tells no more than that the lengths differ.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Records without an id that share job, start and finish get the same key and so count as one run.
std::string runKey(const engine::RunRecord& r) {
  if (!r.ID.empty()) return r.ID;
  return r.JobID + "|" + r.Started.RFC3339() + "|" + r.Finished.RFC3339();
}

}  // namespace vw::console

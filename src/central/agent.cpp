/*
 * Keeps this computer connected to a central console: it enrols with a join code, then a
 * background loop reports to the central and carries out the answer. Each round builds a report
 * from settings, job states, running tasks and run history, posts it to the known addresses until
 * one gives a readable answer, applies managed jobs and then run commands, and moves the history
 * cursor last. The connection is kept in the settings, while command ids, job hashes and job
 * errors live in memory under mu_ and start empty with the process.
 */
#include "central/agent.h"

#include <algorithm>

#include "base/text.h"
#include "base/winpath.h"
#include "central/client.h"
#include "console/envelope.h"
#include "console/server.h"
#include "engine/history.h"
#include "platform/drives.h"
#include "platform/winsys.h"

namespace vw::console {

namespace {

constexpr auto kJoinTimeout = std::chrono::seconds(15);
constexpr auto kSyncTimeout = std::chrono::seconds(60);

constexpr const char* kUnreachable =
    "The Central Console could not be reached. Check that the server is on, in the same network and "
    "that Windows Firewall allows Vaultwick on the server.";

// Taken from bytes when their total is known, else from files, else -1 for unknown. The division
// cuts off: 2 of 3 files give 200 / 3 = 66.
int percent(const repo::Progress& p) {
  if (p.BytesTotal >= 1) return static_cast<int>(p.BytesDone * 100 / p.BytesTotal);
  if (p.FilesTotal >= 1) return static_cast<int>(p.FilesDone * 100 / p.FilesTotal);
  return -1;
}

std::string trimBackslashes(std::string s) {
  while (!s.empty() && s.back() == '\\') s.pop_back();
  return s;
}

}  // namespace

Agent::Agent(Server& srv) : srv_(srv) {}

agentInfo Agent::info(const engine::Settings& s) {
  agentInfo i;
  i.Computer = srv_.computerName();
  i.OS = platform::osName();
  i.Version = kVersion;
  i.ServerOS = platform::isServerOS();
  i.Company = s.Company;
  return i;
}

// ---- joining and leaving --------------------------------------------------

Result<std::string> Agent::Join(std::string_view text) {
  auto code = parseJoinCode(text);
  if (!code) return tl::unexpected(code.error());
  pinnedClient client(code->Fingerprint, kJoinTimeout);

  const engine::Settings s = srv_.store()->Get();
  enrollIn req;
  req.Key = code->Key;
  req.Info = info(s);
  // A known id goes along even when its token can't be shown below; the central then makes a new
  // record instead of reusing the old one.
  req.ID = s.Agent.AgentID;
  // This computer keeps its record at the central only by proving it holds
  // the record's token; the token goes only to the central it was made by.
  std::map<std::string, std::string> headers;
  if (!s.Agent.AgentID.empty() && !s.Agent.TokenEnc.empty() &&
      EqualFoldAscii(s.Agent.Fingerprint, code->Fingerprint)) {
    if (auto token = platform::unprotect(s.Agent.TokenEnc); token && !token->empty()) {
      headers = {{"X-VW-Agent", s.Agent.AgentID}, {"X-VW-Token", *token}};
    }
  }

  std::vector<std::string> failures;
  std::optional<enrollOut> answer;
  std::string winner;
  for (const auto& url : code->URLs) {
    auto j = client.postJSON(url + "/agent/enroll", headers, req.ToJSON());
    Status st = j ? Ok() : Status(tl::unexpected(j.error()));
    enrollOut out;
    if (j) {
      if (auto dec = out.FromJSON(*j); !dec) st = Fail("Post \"" + url + "/agent/enroll\": " + dec.error().message());
    }
    if (st) {
      answer = std::move(out);
      winner = url;
      break;
    }
    const std::string why = st.error().message();
    failures.push_back(url + ": " + why);
    // A failure text with "join code" in it is taken as the central's verdict on the code. The
    // other addresses lead to the same server, so trying them would only repeat it.
    if (why.find("join code") != std::string::npos) return Fail(why);
  }
  if (!answer) {
    std::string msg = kUnreachable;
    for (const auto& f : failures) msg += "\n" + f;
    return Fail(msg);
  }

  // The address that worked goes first and the rest keep their order: {A, B, C} with B answering
  // is saved as {B, A, C}.
  engine::AgentSettings a;
  a.URLs.push_back(winner);
  for (const auto& url : code->URLs) {
    if (url != winner) a.URLs.push_back(url);
  }
  a.Fingerprint = code->Fingerprint;
  a.AgentID = answer->AgentID;
  a.Central = answer->Central;
  // CursorRun is left unset, so the first collect picks runs by this time instead of by record id.
  a.Cursor = srv_.clock().Now().Add(-std::chrono::hours(24 * 7));
  auto tokenEnc = platform::protect(answer->Token);
  if (!tokenEnc) return tl::unexpected(tokenEnc.error());
  a.TokenEnc = *tokenEnc;
  if (auto st = srv_.store()->Update([&](engine::Settings& live) {
        live.Agent = a;
        return Ok();
      });
      !st) {
    return tl::unexpected(st.error());
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    lastErr_.clear();
    url_ = winner;
  }
  Kick();
  return answer->Central;
}

// Clearing Managed hands the jobs to this computer: applyManaged will then neither replace nor
// delete them. The central is not told; it shows the computer as offline once 180 seconds pass
// without a sync.
void Agent::Leave() {
  (void)srv_.store()->Update([](engine::Settings& s) {
    s.Agent = engine::AgentSettings{};
    for (auto& job : s.Jobs) job.Managed = false;
    return Ok();
  });
  std::lock_guard<std::mutex> lk(mu_);
  hashes_.clear();
  jobErrs_.clear();
  done_.clear();
  lastErr_.clear();
}

// The flag makes a kick during a running round count: the next wait sees kicked_ and returns at
// once. Several kicks before that merge into one round.
void Agent::Kick() {
  std::lock_guard<std::mutex> lk(kickMu_);
  kicked_ = true;
  kickCv_.notify_all();
}

// ---- the loop -------------------------------------------------------------

void Agent::Loop(const Context& stop, std::chrono::milliseconds second) {
  // Taking kickMu_ before notifying keeps the stop signal from falling between the loop's check of
  // stop.Done() and its sleep, where it would go unnoticed until the wait ran out.
  const uint64_t cb = stop.OnCancel([this] {
    std::lock_guard<std::mutex> lk(kickMu_);
    kickCv_.notify_all();
  });
  int waitSec = 5;
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(kickMu_);
      kickCv_.wait_for(lk, second * waitSec, [&] { return kicked_ || stop.Done(); });
      kicked_ = false;
    }
    if (stop.Done()) break;
    // Default for rounds that name no interval: not joined, just removed (sync returns 0) or ended
    // by an exception. A returned error sets 60 instead.
    waitSec = 30;
    if (srv_.store()->Get().Agent.TokenEnc.empty()) continue;
    try {
      auto r = sync();
      if (!r) {
        std::lock_guard<std::mutex> lk(mu_);
        lastErr_ = r.error().message();
        waitSec = 60;
      } else if (*r > 0) {
        waitSec = *r;
      }
    } catch (const std::exception& e) {
      std::lock_guard<std::mutex> lk(mu_);
      lastErr_ = std::string("internal error: ") + e.what();
    } catch (...) {
      std::lock_guard<std::mutex> lk(mu_);
      lastErr_ = "internal error: unknown failure";
    }
  }
  stop.RemoveCallback(cb);
}

// ---- one sync -------------------------------------------------------------

syncIn Agent::collect(const engine::Settings& s, std::string* cursorAfter) {
  syncIn in;
  in.Info = info(s);
  const Json views = srv_.views(s);
  // Views and jobs are paired by position, so both must come from the same settings; the second
  // bound covers a shorter view list.
  for (size_t i = 0; i < s.Jobs.size() && i < views.size(); i++) {
    const engine::Job& job = s.Jobs[i];
    const Json& v = views[i];
    agentJob aj;
    aj.ID = job.ID;
    aj.Name = job.Name;
    aj.Type = std::string(engine::EnumText(job.Type));
    aj.Enabled = job.Enabled;
    aj.Managed = job.Managed;
    aj.Sources = job.Sources;
    aj.Dest = job.Dest;
    aj.Sched = job.Sched;
    aj.ScheduleText = v.value("schedule_text", "");
    if (const Json* n = FindMember(v, "next_run")) {
      if (auto t = TimeFromJSON(*n)) aj.NextRun = *t;
    }
    aj.DestOK = v.value("dest_ok", false);
    aj.Size = v.value("size", int64_t{0});
    const engine::JobState st = srv_.manager()->jobStates().State(job.ID);
    if (st.LastRun) aj.LastRun = *st.LastRun;
    aj.LastGood = st.LastGood;
    in.Jobs.push_back(std::move(aj));
  }
  for (const auto& t : srv_.manager()->taskTable().Tasks()) {
    // The central shows a computer with any task in its report as running, so finished ones must
    // stay out.
    if (!t.Running) continue;
    in.Tasks.push_back(agentTask{t.ID, t.Kind, t.JobID, t.JobName, t.Progress.Phase, percent(t.Progress)});
  }

  // The newest records of the history, oldest first.
  std::vector<engine::RunRecord> recent = engine::ReadHistory("", kHistoryWindow);
  std::reverse(recent.begin(), recent.end());
  size_t from = 0;
  bool byTime = s.Agent.CursorRun.empty();
  if (!byTime) {
    // Records after the cursor's in the order they were written; when the
    // cursor's record left the window, all of it (the central keeps each
    // run once).
    for (size_t i = recent.size(); i-- > 0;) {
      // With history r1 to r5 and the cursor at r3 (index 2), from becomes 3 and r4 and r5 are
      // sent.
      if (recent[i].ID == s.Agent.CursorRun) {
        from = i + 1;
        break;
      }
    }
  }
  std::string last = s.Agent.CursorRun;
  for (size_t i = from; i < recent.size() && in.Runs.size() < kMaxSyncRuns; i++) {
    const auto& r = recent[i];
    // The cursor also passes records that the time test below skips, so later rounds don't look at
    // them again. At kMaxSyncRuns the loop stops before the next record, which goes with the next
    // round.
    if (!r.ID.empty()) last = r.ID;
    if (byTime && !r.Finished.After(s.Agent.Cursor)) continue;
    in.Runs.push_back(r);
  }
  if (cursorAfter) *cursorAfter = last;

  std::lock_guard<std::mutex> lk(mu_);
  in.JobErrors = jobErrs_;
  in.DoneCmds.assign(done_.begin(), done_.end());
  return in;
}

Result<int> Agent::sync() {
  const engine::Settings s = srv_.store()->Get();
  auto token = platform::unprotect(s.Agent.TokenEnc);
  if (!token || token->empty()) return Fail(kConnectionDamaged);
  std::string cursorAfter;
  const syncIn body = collect(s, &cursorAfter);
  pinnedClient client(s.Agent.Fingerprint, kSyncTimeout);
  const std::map<std::string, std::string> headers{{"X-VW-Agent", s.Agent.AgentID}, {"X-VW-Token", *token}};

  std::vector<std::string> urls;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!url_.empty()) urls.push_back(url_);
  }
  urls.insert(urls.end(), s.Agent.URLs.begin(), s.Agent.URLs.end());
  const Json bodyJSON = body.ToJSON();
  std::optional<syncOut> answer;
  std::string winner, lastFailure = "no address";
  for (const auto& url : urls) {
    auto j = client.postJSON(url + "/agent/sync", headers, bodyJSON);
    if (!j) {
      lastFailure = j.error().message();
      continue;
    }
    syncOut out;
    if (auto st = out.FromJSON(*j); !st) {
      lastFailure = "Post \"" + url + "/agent/sync\": " + st.error().message();
      continue;
    }
    answer = std::move(out);
    winner = url;
    break;
  }
  if (!answer) return Fail("Central Console not reachable: " + lastFailure);
  {
    std::lock_guard<std::mutex> lk(mu_);
    url_ = winner;
    lastOK_ = srv_.clock().Now();
    lastErr_.clear();
  }
  // Leave clears lastErr_, so the central's message is stored after it; the other way round it
  // would be lost. mu_ must be free here because Leave locks it itself.
  if (answer->Removed) {
    Leave();
    std::lock_guard<std::mutex> lk(mu_);
    lastErr_ = answer->Message;
    return 0;
  }
  // Jobs come before commands, so a run command can name a job that arrived in the same answer.
  applyManaged(answer->Managed);
  runCommands(answer->Cmds);

  // The cursor moves only after an answer. A round that fails before this sends the same runs
  // again, and the central drops those it already has by their key.
  const bool moveCursor = !cursorAfter.empty() && cursorAfter != s.Agent.CursorRun;
  const bool newAck = !answer->Ack.IsZero() && !answer->Ack.Equal(s.Agent.Cursor);
  const bool newName = !answer->Central.empty() && answer->Central != s.Agent.Central;
  if (moveCursor || newAck || newName) {
    const std::string id = s.Agent.AgentID;
    (void)srv_.store()->Update([&](engine::Settings& live) {
      // A join or a leave while this round ran owns the connection now.
      if (live.Agent.AgentID != id || live.Agent.TokenEnc.empty()) return Ok();
      if (moveCursor) live.Agent.CursorRun = cursorAfter;
      if (!answer->Ack.IsZero()) live.Agent.Cursor = answer->Ack;
      if (!answer->Central.empty()) live.Agent.Central = answer->Central;
      return Ok();
    });
  }
  return answer->Interval;
}

// Applies only to a "\\" destination with a user name. With an empty password an existing logon
// keeps its stored one, and a new entry is saved without.
void Agent::saveShareLogon(const syncJob& sj) {
  if (sj.NetUser.empty() || sj.Job.Dest.rfind("\\\\", 0) != 0) return;
  const std::string root = platform::shareRoot(sj.Job.Dest);
  if (root.empty()) return;
  std::string passEnc;
  if (!sj.NetPass.empty()) {
    auto p = platform::protect(sj.NetPass);
    if (!p) return;
    passEnc = *p;
  }
  (void)srv_.store()->Update([&](engine::Settings& s) {
    auto usesRoot = [&](const std::string& path) {
      return path.rfind("\\\\", 0) == 0 && winpath::EqualFold(platform::shareRoot(path), root);
    };
    for (auto& cred : s.Network) {
      if (!winpath::EqualFold(trimBackslashes(cred.Path), root)) continue;
      // The computer's own jobs keep the logon they use.
      for (const auto& job : s.Jobs) {
        if (job.Managed) continue;
        if (usesRoot(job.Dest) || std::any_of(job.Sources.begin(), job.Sources.end(), usesRoot)) {
          return Ok();
        }
      }
      cred.Path = root;
      cred.User = sj.NetUser;
      if (!passEnc.empty()) cred.PassEnc = passEnc;
      return Ok();
    }
    s.Network.push_back(engine::NetCred{root, sj.NetUser, passEnc});
    return Ok();
  });
}

// The list is the full set of managed jobs, not a list of changes: managed jobs absent from it are
// deleted at the end. Refused and failed ids count as sent, so an earlier version of such a job
// stays.
void Agent::applyManaged(const std::vector<syncJob>& list) {
  std::set<std::string> sent;
  for (const auto& sj : list) {
    const std::string id = sj.Job.ID;
    sent.insert(id);
    // Read anew for each entry, since saving the previous one changed the settings; have points
    // into this copy.
    const engine::Settings s = srv_.store()->Get();
    const engine::Job* have = s.FindJob(id);
    {
      std::lock_guard<std::mutex> lk(mu_);
      auto h = hashes_.find(id);
      // An unchanged job is skipped only while it still exists here as managed, so one deleted
      // locally is saved again. After a restart hashes_ is empty and the jobs are saved once more.
      if (h != hashes_.end() && h->second == sj.Hash && have && have->Managed) continue;
    }
    std::string refusal;
    if (id.empty()) {
      refusal = "The Central Console sent a backup without an id.";
    } else if (have && !have->Managed) {
      refusal = "A backup of this computer already has this id.";
    } else if (sj.Job.Type == engine::JobType::Image || sj.Job.SQL || !sj.Job.PreCmd.empty() || !sj.Job.PostCmd.empty()) {
      refusal = kCentralOnlyJob;
    }
    if (!refusal.empty()) {
      std::lock_guard<std::mutex> lk(mu_);
      jobErrs_[id] = refusal;
      continue;
    }
    saveShareLogon(sj);
    jobIn in;
    in.job = sj.Job;
    in.job.Managed = true;
    in.job.PassEnc.clear();
    in.password = sj.Password;
    auto saved = srv_.saveJob(std::move(in));
    std::lock_guard<std::mutex> lk(mu_);
    if (!saved) {
      // No hash is recorded on failure, so the next round tries the save again.
      jobErrs_[id] = saved.error().message;
    } else {
      jobErrs_.erase(id);
      hashes_[id] = sj.Hash;
    }
  }
  (void)srv_.store()->Update([&](engine::Settings& s) {
    std::erase_if(s.Jobs, [&](const engine::Job& j) { return j.Managed && !sent.count(j.ID); });
    return Ok();
  });
}

// The central repeats a command until its id is reported back. The first answer with c1 starts the
// backup and records c1; the next report names c1, the central drops it, and an answer without c1
// lets the id be forgotten here.
void Agent::runCommands(const std::vector<agentCmd>& list) {
  std::set<std::string> seen;
  for (const auto& c : list) {
    seen.insert(c.ID);
    bool already;
    {
      std::lock_guard<std::mutex> lk(mu_);
      // Recorded before the start, so a command whose start fails is not retried; the failure is
      // shown as the job's error.
      already = !done_.insert(c.ID).second;
    }
    if (already || c.Type != "run") continue;
    auto started = srv_.manager()->StartBackup(c.JobID, "central");
    if (!started && !Is(started.error(), engine::errAlreadyRunning)) {
      std::lock_guard<std::mutex> lk(mu_);
      jobErrs_[c.JobID] = "Run now from the console: " + started.error().message();
    }
  }
  std::lock_guard<std::mutex> lk(mu_);
  std::erase_if(done_, [&](const std::string& id) { return !seen.count(id); });
}

// ---- console routes -------------------------------------------------------

Json Agent::status() {
  const engine::Settings s = srv_.store()->Get();
  int managed = 0;
  for (const auto& j : s.Jobs) managed += j.Managed ? 1 : 0;
  std::lock_guard<std::mutex> lk(mu_);
  Json errs = Json::object();
  for (const auto& [k, v] : jobErrs_) errs[k] = v;
  Json out = Json::object();
  out["joined"] = !s.Agent.TokenEnc.empty();
  out["central"] = s.Agent.Central;
  out["url"] = url_;
  // Null until a sync has succeeded since the process started.
  out["last_ok"] = lastOK_.IsZero() ? Json(nullptr) : TimeToJSON(lastOK_);
  out["error"] = lastErr_;
  out["managed"] = managed;
  out["job_errors"] = std::move(errs);
  return out;
}

void Agent::hStatus(const httplib::Request&, httplib::Response& w) { writeJSON(w, status()); }

void Agent::hJoin(const httplib::Request& r, httplib::Response& w) {
  std::string code;
  // An unreadable body joins with an empty code and is refused as no code.
  (void)readJSON(r, [&](LooseDecoder& d) { d.Get("code", code); });
  auto central = Join(code);
  if (!central) {
    // Every join failure, an unreachable central included, is answered with 400 and the text of
    // the error.
    writeErr(w, 400, central.error().message());
    return;
  }
  writeJSON(w, Json{{"central", *central}});
}

void Agent::hLeave(const httplib::Request&, httplib::Response& w) {
  Leave();
  writeJSON(w, Json{{"ok", true}});
}

}  // namespace vw::console

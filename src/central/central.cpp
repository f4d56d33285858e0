/*
 * Runs the central side: a TLS listener takes enrolments and syncs from agents, and console
 * methods queue commands and edit managed jobs. Nothing is pushed; an agent sees a change only in
 * the answer to its own next sync. Agent records live in st_ and are written whole to agents.json,
 * runs live in runs_ and are appended to runs.jsonl, and seen_ is rebuilt from the runs at load.
 * mu_ guards this state and the listener fields; applyMu_ serialises starting and stopping the
 * listener and is taken before mu_.
 */
#include "central/central.h"

#include <openssl/ssl.h>
#include <openssl/pem.h>

#include <algorithm>
#include <thread>

#include "base/random.h"
#include "base/text.h"
#include "base/winpath.h"
#include "central/agent.h"
#include "console/auth.h"
#include "console/envelope.h"
#include "console/server.h"
#include "engine/routines.h"
#include "platform/firewall.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "platform/winsys.h"

namespace vw::console {

namespace {

constexpr auto kCmdLife = std::chrono::hours(24);
// Agents sync every 30 seconds, or 60 after a failed round, so a computer may miss a few rounds
// before it counts as offline.
constexpr auto kOnline = std::chrono::seconds(180);

// Loads the identity into the TLS context; TLS 1.2 at least.
bool setupTLS(SSL_CTX& ctx, const tlsIdentity& id) {
  if (SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION) != 1) return false;
  BIO* cb = BIO_new_mem_buf(id.certPEM.data(), static_cast<int>(id.certPEM.size()));
  BIO* kb = BIO_new_mem_buf(id.keyPEM.data(), static_cast<int>(id.keyPEM.size()));
  X509* cert = cb ? PEM_read_bio_X509(cb, nullptr, nullptr, nullptr) : nullptr;
  EVP_PKEY* key = kb ? PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr) : nullptr;
  bool ok = cert && key && SSL_CTX_use_certificate(&ctx, cert) == 1 &&
            SSL_CTX_use_PrivateKey(&ctx, key) == 1 && SSL_CTX_check_private_key(&ctx) == 1;
  // The context holds its own references to the certificate and key, so they are freed on success
  // too; the free calls accept null.
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cb);
  BIO_free(kb);
  return ok;
}

std::string runsPath() { return winpath::Join(centralDir(), "runs.jsonl"); }
std::string agentsPath() { return winpath::Join(centralDir(), "agents.json"); }

std::string runLine(const centralRun& r) { return DumpJSON(r.ToJSON()) + "\n"; }

void badRequest(httplib::Response& w) { writeErr(w, 400, "bad request"); }

// The host part of the remote address; an IPv4 peer of the dual-stack
// listener in its own form.
std::string hostOf(const httplib::Request& r) {
  const std::string& a = r.remote_addr;
  if (a.rfind("::ffff:", 0) == 0 && a.find('.') != std::string::npos) return a.substr(7);
  return a;
}

// The "updated" time of a changed managed job: now, but always after the
// previous one, so its change mark changes even when the clock stood still
// or was set back.
Time laterThan(const Time& now, const Time& previous) {
  // With previous 10:00:00 and the clock set back to 09:00:00 the result is 10:00:00 plus 1 ns;
  // equal times also add 1 ns.
  return now.After(previous) ? now : previous.Add(std::chrono::nanoseconds(1));
}

// A record as the console and the reports may see it: no token hash, no
// stored password.
agentRec withoutSecrets(agentRec c) {
  c.TokenHash.clear();
  for (auto& m : c.Managed) {
    m.PassEnc.clear();
    m.NetPassEnc.clear();
    m.Job.PassEnc.clear();
  }
  return c;
}

// Routines the central starts (failure alerts); waited for on destruction.
engine::Routines& alertRoutines() {
  static engine::Routines r;
  return r;
}

}  // namespace

std::string centralDir() {
  std::string d = winpath::Join(platform::dataDir(), "central");
  (void)platform::fs().MkdirAll(d, 0700);
  return d;
}

Central::Central(Server& srv, CentralOptions opts) : srv_(srv), opts_(std::move(opts)) {
  if (!opts_.sleep) opts_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (!opts_.allowPort) opts_.allowPort = platform::allowFirewallPort;
  if (!opts_.removePort) opts_.removePort = platform::removeFirewallRule;
  if (!opts_.localIPv4s) opts_.localIPv4s = platform::LocalIPv4s;
  if (!opts_.failAlert) opts_.failAlert = [this](const std::vector<centralRun>& runs) { sendFailAlert(runs); };
  if (auto text = platform::ReadWholeFile(agentsPath())) {
    centralState st;
    if (auto j = ParseBounded(*text); j && st.FromJSON(*j)) st_ = std::move(st);
  }
  loadRuns();
}

// Close comes first so that no handler can start another alert; the wait then covers alerts
// already running, which use this object through the default failAlert.
Central::~Central() {
  Close();
  alertRoutines().Wait();
}

// ---- files ----------------------------------------------------------------

void Central::loadRuns() {
  std::lock_guard<std::mutex> lk(mu_);
  runs_.clear();
  seen_.clear();
  auto text = platform::ReadWholeFile(runsPath());
  if (!text) return;
  std::string_view rest(*text);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    auto j = ParseBounded(line);
    // A damaged line, such as one cut off by a crash during an append, costs only that run.
    if (!j) continue;
    centralRun r;
    if (!r.FromJSON(*j) || r.Agent.empty()) continue;
    runs_.push_back(std::move(r));
  }
  // The trim happens only at load and drops the oldest runs. kRunsKeep must not exceed
  // kRunsTrimAbove, or end() - kRunsKeep could fall before the first element.
  if (runs_.size() > kRunsTrimAbove) {
    runs_.erase(runs_.begin(), runs_.end() - kRunsKeep);
    (void)rewriteRuns();
  }
  for (const auto& r : runs_) seen_[r.Agent].insert(runKey(r.Rec));
}

Status Central::rewriteRuns() {
  std::string text;
  for (const auto& r : runs_) text += runLine(r);
  return platform::WriteFileAtomic(runsPath(), text, 0600);
}

// Needs mu_. The runs stay in memory even when the file can't be written. New runs go at the end
// in both places, and runsOf and the trim rely on that order.
void Central::appendRunsLocked(const std::vector<centralRun>& runs) {
  std::string text;
  for (const auto& r : runs) text += runLine(r);
  if (auto f = platform::fs().Create(runsPath(), platform::CreateMode::kAppend, 0600)) {
    (void)(*f)->Write(text);
    (void)(*f)->Close();
  }
  runs_.insert(runs_.end(), runs.begin(), runs.end());
}

void Central::saveLocked() {
  // A failed write leaves the records in memory in force; the next save
  // writes them again.
  (void)platform::WriteFileAtomic(agentsPath(), DumpJSON(st_.ToJSON(), 1), 0600);
}

// ---- listener -------------------------------------------------------------

void Central::Loop(const Context& stop) {
  // Exceptions are swallowed so that a failed start or report does not end the loop; Close must
  // still run after the stop.
  try {
    Apply();
  } catch (...) {
  }
  while (!stop.WaitFor(opts_.reportEvery)) {
    try {
      checkSummary(srv_.clock().Now());
    } catch (...) {
    }
  }
  Close();
}

// Stop ends Serve, the join waits for it, and only then does hs go out of scope: the thread uses
// the server through a raw pointer.
void Central::stopServer(std::unique_ptr<HttpServer> hs, std::thread t) {
  if (!hs) return;
  // The listener's handlers take mu_: it must not be held here.
  hs->Stop();
  if (t.joinable()) t.join();
}

void Central::wakeListenerForTest() {
  std::lock_guard<std::mutex> lk(mu_);
  if (hs_) hs_->Wake();
}

// The listener is moved out under mu_ and stopped after its release. hs_ is then empty, so a
// second Close does nothing; holding applyMu_ keeps Apply from starting a new listener meanwhile.
void Central::Close() {
  std::lock_guard<std::mutex> alk(applyMu_);
  std::unique_ptr<HttpServer> hs;
  std::thread t;
  {
    std::lock_guard<std::mutex> lk(mu_);
    hs = std::move(hs_);
    t = std::move(serving_);
  }
  stopServer(std::move(hs), std::move(t));
}

// Brings the listener in line with the settings and can be called repeatedly: it stops a listener
// that is switched off or on another port, leaves a matching one alone, and starts one when none
// runs. A failed start leaves its reason in err_ and no listener running.
void Central::Apply() {
  std::lock_guard<std::mutex> alk(applyMu_);
  const engine::Settings s = srv_.store()->Get();
  const bool on = s.Central.Enabled;
  const int port = s.Central.Port == 0 ? kCentralPort : s.Central.Port;

  std::unique_ptr<HttpServer> old;
  std::thread oldT;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (hs_ && (!on || port_ != port)) {
      old = std::move(hs_);
      oldT = std::move(serving_);
    }
  }
  if (old) {
    stopServer(std::move(old), std::move(oldT));
    if (!on) opts_.removePort();
  }
  if (!on) return;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (hs_) return;
  }

  auto id = certificate(centralDir(), srv_.computerName(), srv_.clock());
  if (!id) {
    std::lock_guard<std::mutex> lk(mu_);
    err_ = "certificate: " + id.error().message();
    return;
  }
  platform::Listening ln = platform::ListenAll(port);
  if (ln.fd < 0) {
    std::lock_guard<std::mutex> lk(mu_);
    err_ = "port " + std::to_string(port) + " cannot be opened: " + ln.err;
    return;
  }
  opts_.allowPort(port);

  const tlsIdentity ident = *id;
  HttpOptions ho;
  ho.tls = [ident](SSL_CTX& ctx) { return setupTLS(ctx, ident); };
  ho.beforeBody = [](const httplib::Request& r, httplib::Response& w) {
    // A compressed body is never expanded; a body over its path's limit is
    // refused before it is read.
    if (r.has_header("Content-Encoding")) {
      badRequest(w);
      return true;
    }
    const size_t limit = r.path == "/agent/enroll" ? kMaxEnrollBody : kMaxSyncBody;
    if (r.get_header_value_count("Content-Length") > 0) {
      const std::string cl = r.get_header_value("Content-Length");
      // The length cap keeps the number within 64 bits, and the leading "0" keeps std::stoull from
      // throwing on an empty or non-numeric value: "" becomes "0" and "abc" becomes "0abc", both
      // read as 0. hEnroll and hSync check the real body size again.
      if (cl.size() > 12 || std::stoull("0" + cl) > limit) {
        writeErr(w, 413, "request too large");
        return true;
      }
    }
    return false;
  };
  ho.handler = [this](const httplib::Request& r, httplib::Response& w) {
    const bool enroll = r.path == "/agent/enroll";
    if (!enroll && r.path != "/agent/sync") {
      w.status = 404;
      return;
    }
    if (r.method != "POST") {
      badRequest(w);
      return;
    }
    if (enroll) {
      hEnroll(r, w);
    } else {
      hSync(r, w);
    }
  };
  ho.onError = [](httplib::Response& w) {
    switch (w.status) {
      case 400: badRequest(w); break;
      case 408: writeErr(w, 408, "request timeout"); break;
      case 413:
      case 431: writeErr(w, w.status, "request too large"); break;
      case 503: writeErr(w, 503, "busy"); break;
      default: writeErr(w, w.status, "internal error"); break;
    }
  };
  // Agents on the network may be slower than the local console's browser.
  ho.limits.maxConnections = 128;
  ho.limits.workers = 32;
  ho.limits.head = std::chrono::seconds(20);
  ho.limits.maxBody = kMaxSyncBody;
  if (opts_.adjustHttp) opts_.adjustHttp(ho);
  auto hs = std::make_unique<HttpServer>(std::move(ho));
  // No thread has the socket yet, so it has to be closed here; otherwise it is handed to Serve.
  if (!hs->valid()) {
    ::close(ln.fd);
    std::lock_guard<std::mutex> lk(mu_);
    err_ = "certificate: the TLS context could not be made";
    return;
  }
  HttpServer* raw = hs.get();
  std::thread t([raw, fd = ln.fd] { raw->Serve(fd); });
  std::lock_guard<std::mutex> lk(mu_);
  // Port and fingerprint change together under mu_, so JoinCode can't mix the values of two
  // listeners.
  hs_ = std::move(hs);
  serving_ = std::move(t);
  port_ = port;
  fp_ = ident.fingerprint;
  err_.clear();
}

std::string Central::JoinCode() {
  const engine::Settings s = srv_.store()->Get();
  int port;
  std::string fp;
  {
    std::lock_guard<std::mutex> lk(mu_);
    port = port_;
    fp = fp_;
  }
  // An empty fingerprint means that no listener has started yet. The agent tries the addresses in
  // the order added below, so the host name is its last resort.
  if (!s.Central.Enabled || fp.empty()) return "";
  const std::string host = srv_.computerName();
  joinCode c;
  for (const auto& ip : opts_.localIPv4s()) c.URLs.push_back("https://" + ip + ":" + std::to_string(port));
  c.URLs.push_back("https://" + host + ":" + std::to_string(port));
  c.Fingerprint = fp;
  c.Key = s.Central.JoinKey;
  c.Name = host;
  return EncodeJoinCode(c);
}

int Central::port() {
  std::lock_guard<std::mutex> lk(mu_);
  return port_;
}

std::string Central::fingerprint() {
  std::lock_guard<std::mutex> lk(mu_);
  return fp_;
}

std::string Central::err() {
  std::lock_guard<std::mutex> lk(mu_);
  return err_;
}

// ---- enrolment and sync ---------------------------------------------------

agentRec* Central::authLocked(const httplib::Request& r) {
  // Needs mu_, and the returned pointer into st_.Agents is good only while it is held. Null stands
  // for missing headers, an unknown id and a wrong token alike. The record stores only the token's
  // hash, so the given token is hashed before the comparison.
  const std::string id = r.get_header_value("X-VW-Agent");
  const std::string token = r.get_header_value("X-VW-Token");
  if (id.empty() || token.empty()) return nullptr;
  auto it = st_.Agents.find(id);
  if (it == st_.Agents.end()) return nullptr;
  if (!equalSecret(hashToken(token), it->second.TokenHash)) return nullptr;
  return &it->second;
}

void Central::hEnroll(const httplib::Request& r, httplib::Response& w) {
  enrollIn in;
  if (r.method != "POST" || r.body.size() > kMaxEnrollBody) return badRequest(w);
  auto j = ParseBounded(r.body);
  if (!j || !in.FromJSON(*j)) return badRequest(w);

  const engine::Settings s = srv_.store()->Get();
  // An empty JoinKey refuses everyone; without that test an empty key in the request would match
  // it.
  if (!s.Central.Enabled || s.Central.JoinKey.empty() || !equalSecret(in.Key, s.Central.JoinKey)) {
    // The delay comes before mu_ is taken, so a wrong key does not hold up other agents' syncs.
    opts_.sleep(std::chrono::seconds(1));
    writeErr(w, 403, kJoinRefused);
    return;
  }
  auto token = RandHex(24);
  if (!token) {
    writeErr(w, 500, "internal error");
    return;
  }
  const Time now = srv_.clock().Now();
  enrollOut out;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // The record is rebound only for the computer that proves it holds
    // that record's current token; never by its name alone.
    agentRec* rec = nullptr;
    if (!in.ID.empty()) {
      agentRec* proven = authLocked(r);
      if (proven && proven->ID == in.ID) rec = proven;
    }
    if (!rec) {
      std::string id;
      // "local" is the id localAgent gives to the server itself, so no agent may have it.
      do {
        auto fresh = RandHex(8);
        if (!fresh) {
          writeErr(w, 500, "internal error");
          return;
        }
        id = *fresh;
      } while (st_.Agents.count(id) || id == "local");
      agentRec& made = st_.Agents[id];
      made.ID = id;
      made.Joined = now;
      rec = &made;
      seen_.erase(id);
    }
    // Each enrolment brings a new token and ends the old one. A rebound record keeps its managed
    // jobs, waiting commands and Ack, so the computer carries on where it was.
    rec->TokenHash = hashToken(*token);
    rec->Info = in.Info;
    rec->LastSeen = now;
    rec->IP = hostOf(r);
    saveLocked();
    out.AgentID = rec->ID;
  }
  out.Token = *token;
  out.Central = srv_.computerName();
  writeJSON(w, out.ToJSON());
}

void Central::hSync(const httplib::Request& r, httplib::Response& w) {
  syncIn in;
  if (r.method != "POST" || r.body.size() > kMaxSyncBody) return badRequest(w);
  auto j = ParseBounded(r.body);
  if (!j || !in.FromJSON(*j)) return badRequest(w);

  const engine::Settings s = srv_.store()->Get();
  // Switched off is answered as an error and not as a removal, because the removal answer makes an
  // agent drop its connection.
  if (!s.Central.Enabled) {
    writeErr(w, 503, "the central console is switched off");
    return;
  }
  const Time now = srv_.clock().Now();
  const std::string host = srv_.computerName();
  syncOut out;
  std::vector<centralRun> fresh;
  {
    std::lock_guard<std::mutex> lk(mu_);
    agentRec* rec = authLocked(r);
    if (!rec) {
      out = syncOut::RemovedAnswer();
    } else {
      rec->LastSeen = now;
      rec->IP = hostOf(r);
      rec->Info = std::move(in.Info);
      rec->Jobs = std::move(in.Jobs);
      rec->Tasks = std::move(in.Tasks);
      rec->JobErrors = std::move(in.JobErrors);
      if (!in.DoneCmds.empty()) {
        std::set<std::string> done(in.DoneCmds.begin(), in.DoneCmds.end());
        std::erase_if(rec->Cmds, [&](const agentCmd& c) {
          return done.count(c.ID) > 0 || now.Sub(c.At) >= kCmdLife;
        });
      }
      // Each run once, by its id: a run that finished before the newest
      // one stored (appended late, or under a clock set back) still counts.
      auto& seen = seen_[rec->ID];
      for (auto& run : in.Runs) {
        if (!seen.insert(runKey(run)).second) continue;
        // Ack only moves forward. Runs finished at 10:00 and then 09:00 are both stored, while Ack
        // stays at 10:00.
        if (run.Finished.After(rec->Ack)) rec->Ack = run.Finished;
        fresh.push_back(centralRun{rec->ID, rec->Info.Computer, std::move(run)});
      }
      if (!fresh.empty()) appendRunsLocked(fresh);

      out.Central = host;
      out.Ack = rec->Ack;
      out.Cmds = rec->Cmds;
      // Waiting commands shorten the interval, so the agent's acknowledgement, which clears them,
      // also comes sooner.
      out.Interval = rec->Cmds.empty() ? 30 : 10;
      // The full list goes out every time, because the agent deletes managed jobs that are missing
      // from it.
      for (const auto& m : rec->Managed) {
        syncJob sj;
        sj.Job = m.Job;
        sj.Job.Managed = true;
        sj.Job.PassEnc.clear();
        if (!m.PassEnc.empty()) sj.Password = platform::unprotect(m.PassEnc).value_or("");
        sj.NetUser = m.NetUser;
        if (!m.NetPassEnc.empty()) sj.NetPass = platform::unprotect(m.NetPassEnc).value_or("");
        // The agent skips a job whose mark it has already saved, so an edit must raise Updated or
        // it never arrives.
        sj.Hash = changeMark(m.Updated, m.Job.ID);
        out.Managed.push_back(std::move(sj));
      }
      saveLocked();
    }
  }
  writeJSON(w, out.ToJSON());

  if (fresh.empty() || !opts_.failAlert) return;
  std::vector<centralRun> failed;
  for (const auto& run : fresh) {
    if (run.Rec.Kind == "backup" && (run.Rec.Status == "error" || run.Rec.Status == "missed")) {
      failed.push_back(run);
    }
  }
  if (failed.empty() || !srv_.store()->Get().Central.FailAlert) return;
  alertRoutines().Go([alert = opts_.failAlert, failed = std::move(failed)] {
    try {
      alert(failed);
    } catch (...) {
    }
  });
}

// ---- views ----------------------------------------------------------------

agentRec Central::localAgent() {
  const engine::Settings s = srv_.store()->Get();
  // Uses the agent's own report, so the server appears like any other computer; the runs in it are
  // not taken over.
  syncIn in = srv_.agent().collect(s, nullptr);
  const Time now = srv_.clock().Now();
  agentRec rec;
  rec.ID = "local";
  rec.Joined = now;
  rec.LastSeen = now;
  rec.IP = "this server";
  rec.Info = std::move(in.Info);
  rec.Jobs = std::move(in.Jobs);
  rec.Tasks = std::move(in.Tasks);
  return rec;
}

std::vector<agentRec> Central::agentsCopy() {
  std::vector<agentRec> out;
  out.push_back(localAgent());
  std::lock_guard<std::mutex> lk(mu_);
  for (const auto& [id, rec] : st_.Agents) out.push_back(withoutSecrets(rec));
  return out;
}

// Judged by the last run of each enabled job. "warn" counts as ok and "cancelled" as neither, so
// an idle computer with only cancelled runs is "new". The first matching state wins: offline,
// running, error, new, ok. One good and one failed job give ok 1 and failed 1, hence "error".
agentStatus Central::agentState(const agentRec& rec, const Time& now) {
  agentStatus st;
  for (const auto& job : rec.Jobs) {
    if (!job.Enabled || !job.LastRun) continue;
    const auto& run = *job.LastRun;
    if (run.Status == "ok" || run.Status == "warn") {
      st.ok++;
    } else if (run.Status != "cancelled") {
      st.failed++;
    }
    if (!st.last || run.Started.After(st.last->Started)) st.last = run;
  }
  st.online = now.Sub(rec.LastSeen) < kOnline;
  if (!st.online) {
    st.state = "offline";
  } else if (!rec.Tasks.empty()) {
    st.state = "running";
  } else if (st.failed >= 1) {
    st.state = "error";
  } else if (st.ok == 0) {
    st.state = "new";
  } else {
    st.state = "ok";
  }
  return st;
}

std::optional<agentRec> Central::agentCopy(const std::string& agentID) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = st_.Agents.find(agentID);
  if (it == st_.Agents.end()) return std::nullopt;
  return withoutSecrets(it->second);
}

// The entry keeps its stored passwords, unlike the copies from agentCopy and agentsCopy, so it is
// not meant for showing as it is.
Result<managedJob> Central::managedOf(const std::string& agentID, const std::string& jobID) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = st_.Agents.find(agentID);
  if (it == st_.Agents.end()) return Fail("Computer not found");
  for (const auto& m : it->second.Managed) {
    if (m.Job.ID == jobID) return m;
  }
  return Fail("This backup was made on the computer itself and can only be changed there.");
}

// Walks backwards from the latest arrival, so the result is newest first by arrival, not by finish
// time, and stops after n matches.
std::vector<engine::RunRecord> Central::runsOf(const std::string& agentID, size_t n) {
  std::vector<engine::RunRecord> out;
  std::lock_guard<std::mutex> lk(mu_);
  for (auto it = runs_.rbegin(); it != runs_.rend() && out.size() < n; ++it) {
    if (it->Agent == agentID) out.push_back(it->Rec);
  }
  return out;
}

// ---- managed jobs, commands, removal -------------------------------------

Status Central::saveManaged(managedSave req) {
  engine::Job& job = req.job;
  job.Managed = true;
  // A central never gets to run commands or read databases on its
  // computers: those jobs are made on the computer itself.
  if (job.Type == engine::JobType::Image || job.SQL || !job.PreCmd.empty() || !job.PostCmd.empty()) {
    return Fail("Disk image, SQL Server and command backups are set up on the computer itself.");
  }
  if (auto st = job.Validate(); !st) return st;
  req.netUser = TrimSpace(req.netUser);
  // Only a new job must name the user; an edit may leave it blank.
  if (job.ID.empty() && job.Dest.rfind("\\\\", 0) == 0 && req.netUser.empty()) {
    return Fail("Enter the username and password for the network folder " + job.Dest + ".");
  }
  if (req.agents.empty()) return Fail("Choose at least one computer.");
  std::string passEnc, netPassEnc;
  if (!req.password.empty()) {
    if (req.password.size() < kMinPasswordBytes) return Fail("The backup password must be at least 6 characters.");
    auto p = platform::protect(req.password);
    if (!p) return tl::unexpected(p.error());
    passEnc = *p;
  }
  if (!req.netPass.empty()) {
    auto p = platform::protect(req.netPass);
    if (!p) return tl::unexpected(p.error());
    netPassEnc = *p;
  }

  std::lock_guard<std::mutex> lk(mu_);
  const Time now = srv_.clock().Now();
  // Every target is checked first, so a refusal leaves every computer as
  // it was.
  struct change {
    agentRec* rec;
    int at;  // index of the entry replaced, -1 to append
    managedJob entry;
  };
  std::vector<change> changes;
  for (const auto& id : req.agents) {
    auto it = st_.Agents.find(id);
    if (it == st_.Agents.end()) continue;
    agentRec& rec = it->second;
    managedJob entry;
    entry.Job = job;
    entry.Updated = now;
    entry.NetUser = req.netUser;
    int at = -1;
    if (!job.ID.empty()) {
      for (size_t i = 0; i < rec.Managed.size(); i++) {
        if (rec.Managed[i].Job.ID == job.ID) at = static_cast<int>(i);
      }
    }
    // A computer that lacks the job gets its own copy under a new id. Editing c1 for computers A,
    // which has it, and B, which does not, replaces A's entry and appends an enabled one with a
    // fresh "c" id to B.
    if (at < 0) {
      auto fresh = RandHex(6);
      if (!fresh) return tl::unexpected(fresh.error());
      entry.Job.ID = "c" + *fresh;
      entry.Job.Enabled = true;
    } else {
      const managedJob& old = rec.Managed[static_cast<size_t>(at)];
      entry.Updated = laterThan(now, old.Updated);
      // An edit keeps the on/off state, which toggleManaged changes, and the stored passwords
      // unless new ones were entered.
      entry.Job.Enabled = old.Job.Enabled;
      entry.PassEnc = old.PassEnc;
      entry.NetPassEnc = old.NetPassEnc;
    }
    entry.Job.PassEnc.clear();
    if (!passEnc.empty()) entry.PassEnc = passEnc;
    if (entry.Job.Encrypt && entry.PassEnc.empty()) {
      return Fail("Please enter a password for the encrypted backup.");
    }
    if (!netPassEnc.empty()) entry.NetPassEnc = netPassEnc;
    changes.push_back(change{&rec, at, std::move(entry)});
  }
  // The pointers and indexes from the first pass still hold, since mu_ was never released and
  // appending moves no earlier entry to another index.
  for (auto& c : changes) {
    if (c.at < 0) {
      c.rec->Managed.push_back(std::move(c.entry));
    } else {
      c.rec->Managed[static_cast<size_t>(c.at)] = std::move(c.entry);
    }
  }
  saveLocked();
  return Ok();
}

// "*" means every agent, and an empty jobID every enabled job of the target. The jobs come from
// the agent's last report. A command waits in the record for the agent to name its id in DoneCmds.
Status Central::queueRun(const std::string& agentID, const std::string& jobID) {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<agentRec*> targets;
  if (agentID == "*") {
    for (auto& [id, rec] : st_.Agents) targets.push_back(&rec);
  } else {
    auto it = st_.Agents.find(agentID);
    if (it == st_.Agents.end()) return Fail("Computer not found");
    targets.push_back(&it->second);
  }
  const Time now = srv_.clock().Now();
  for (agentRec* rec : targets) {
    for (const auto& job : rec->Jobs) {
      if (!job.Enabled || job.Type.empty() || (!jobID.empty() && job.ID != jobID)) continue;
      auto id = RandHex(6);
      if (!id) return tl::unexpected(id.error());
      rec->Cmds.push_back(agentCmd{*id, "run", job.ID, now});
    }
  }
  saveLocked();
  return Ok();
}

Status Central::toggleManaged(const std::string& agentID, const std::string& jobID, bool enabled) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = st_.Agents.find(agentID);
  if (it == st_.Agents.end()) return Fail("Computer not found");
  for (auto& m : it->second.Managed) {
    if (m.Job.ID != jobID) continue;
    m.Job.Enabled = enabled;
    // The new time changes the mark, so the agent saves the job again at its next sync.
    m.Updated = laterThan(srv_.clock().Now(), m.Updated);
    break;
  }
  saveLocked();
  return Ok();
}

// The agent deletes its copy when the next answer lacks the job. An unknown job id is no error.
Status Central::deleteManaged(const std::string& agentID, const std::string& jobID) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = st_.Agents.find(agentID);
  if (it == st_.Agents.end()) return Fail("Computer not found");
  auto& list = it->second.Managed;
  auto m = std::find_if(list.begin(), list.end(), [&](const managedJob& x) { return x.Job.ID == jobID; });
  if (m != list.end()) list.erase(m);
  saveLocked();
  return Ok();
}

// The computer learns of it at its next sync: its id matches no record, so it gets the removal
// answer and leaves. Its runs stay in runs_. "*" is accepted and removes nothing.
Status Central::removeAgent(const std::string& agentID) {
  std::lock_guard<std::mutex> lk(mu_);
  if (agentID == "*") return Ok();
  if (st_.Agents.erase(agentID) == 0) return Fail("Computer not found");
  seen_.erase(agentID);
  saveLocked();
  return Ok();
}

}  // namespace vw::console

// A central console and two computers that join it: the central runs in
// this process (its own data folder, computer name, machine key and a clock
// three hours ahead), each computer is the real program with its own data
// folder, computer name and machine key. They speak real TLS on loopback.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "central/agent.h"
#include "central/central.h"
#include "console/server.h"
#include "engine/config.h"
#include "engine/history.h"
#include "engine/manager.h"
#include "harness.h"
#include "platform/firewall.h"
#include "platform/fs.h"
#include "platform/machine.h"

namespace vw::itest {
namespace {

namespace fs = std::filesystem;
using console::Central;

constexpr const char* kConsolePassword = "agent-console-1";
constexpr const char* kBackupPassword = "office-vault-1";

// The central's clock: the system's, three hours ahead.
class AheadClock final : public Clock {
 public:
  Time Now() const override { return Time::NowLocal().Add(std::chrono::hours(3)); }
};

bool waitFor(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

std::string readHost(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

engine::RunRecord oldRun(const std::string& id, int days) {
  engine::RunRecord r;
  r.ID = id;
  r.JobID = "0123456789ab";
  r.JobName = "Old job";
  r.Kind = "backup";
  r.Trigger = "schedule";
  r.Finished = Time::NowLocal().Add(-std::chrono::hours(24 * days));
  r.Started = r.Finished.Add(-std::chrono::minutes(5));
  r.Status = "ok";
  return r;
}

// One computer that joins: the real program on its own simulated machine.
struct Office {
  Office(const std::string& name, int seed) : name(name) {
    // The harness's computer, renamed, with a history of one run ten days
    // old and one two days old.
    Json desc = ParseJSON(readHost(pc.machineFile())).value();
    desc["computer_name"] = name;
    std::ofstream(pc.machineFile()) << DumpJSON(desc, 2);
    std::string lines;
    lines += DumpJSON(oldRun("0000000000" + std::to_string(seed) + "a", 10).ToJSON()) + "\n";
    lines += DumpJSON(oldRun("0000000000" + std::to_string(seed) + "b", 2).ToJSON()) + "\n";
    pc.WriteFile(std::string(Computer::kDataDir) + "\\history.jsonl", lines);
    pc.WriteFile("C:\\Data\\notes.txt", "notes of " + name);
    pc.MakeDir("D:\\Backup");
  }
  void start() {
    svc.Launch("--console", {{"VW_AGENT_SECOND_MS", "20"}});
    ASSERT_TRUE(svc.WaitReady()) << svc.proc().Stderr();
    Client& c = svc.client();
    c.Forget();
    Answer s = c.Get("/api/session");
    Answer in = s.json.value("setup_needed", false) ? c.Post("/api/setup", {{"password", kConsolePassword}})
                                                     : c.Post("/api/login", {{"password", kConsolePassword}});
    ASSERT_LT(in.status, 300) << in.body;
    c.Keep(in);
  }
  Json status() { return svc.client().Get("/api/agent/status").json; }
  Json config() { return ParseJSON(pc.ReadFile(std::string(Computer::kDataDir) + "\\config.json")).value(); }
  // The jobs as the console lists them.
  Json jobs() { return svc.client().Get("/api/dashboard").json["jobs"]; }
  Json history() { return svc.client().Get("/api/history").json["runs"]; }

  std::string name;
  Computer pc;
  Service svc{pc};
};

class CentralInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vw-central-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("QMB_DATA", (root_ + "/data").c_str(), 1);
    auto m = platform::DefaultMachine();
    m.computerName = "CENTRAL";
    m.stateDir = root_ + "/machine";
    m.systemRootHost = m.stateDir + "/Windows";
    m.machineKey = m.stateDir + "/machine.key";
    fs::create_directories(m.stateDir);
    platform::SetMachine(std::make_shared<const platform::Machine>(m));
    port_ = FreePort();
    startCentral();
  }

  void TearDown() override {
    stopCentral();
    platform::waitFirewallIdle();
    platform::SetMachine(nullptr);
    unsetenv("QMB_DATA");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void startCentral() {
    store_ = engine::LoadStoreFrom(root_ + "/data/config.json");
    manager_ = engine::NewManager(store_, clock_);
    console::ServerOptions o;
    o.computerName = [] { return std::string("CENTRAL"); };
    auto c = std::make_shared<console::CentralOptions>();
    c->localIPv4s = [] { return std::vector<std::string>{"127.0.0.1"}; };
    o.central = c;
    srv_ = console::NewServer(manager_, o);
  }
  void stopCentral() {
    srv_.reset();
    manager_.reset();
    store_.reset();
  }
  void role(bool on) {
    ASSERT_TRUE(store_->Update([&](engine::Settings& s) {
      s.Central.Enabled = on;
      s.Central.Port = port_;
      if (s.Central.JoinKey.empty()) s.Central.JoinKey = "0123456789abcdef0123456789abcdef";
      return Ok();
    }));
    central().Apply();
  }
  Central& central() { return srv_->central(); }

  console::agentRec record(const std::string& computer) {
    for (const auto& a : central().agentsCopy()) {
      if (a.Info.Computer == computer) return a;
    }
    return {};
  }
  std::set<std::string> firewallPorts() {
    std::set<std::string> out;
    auto rules = platform::firewallRules();
    if (!rules) return out;
    for (const auto& r : (*rules)->List().value_or(std::vector<platform::FwRule>{})) {
      if (r.Name == platform::kFirewallRuleName) out.insert(r.LocalPorts);
    }
    return out;
  }
  // The job of a computer's console list with that name, or null.
  static Json jobNamed(const Json& jobs, const std::string& name) {
    for (const auto& j : jobs) {
      if (j.value("name", "") == name) return j;
    }
    return nullptr;
  }

  std::string root_;
  int port_ = 0;
  AheadClock clock_;
  std::shared_ptr<engine::Store> store_;
  std::shared_ptr<engine::Manager> manager_;
  std::unique_ptr<console::Server> srv_;
};

TEST_F(CentralInterop, TwoComputersJoinReportTakeJobsAndLeave) {
  role(true);
  ASSERT_EQ(central().err(), "");
  platform::waitFirewallIdle();
  EXPECT_EQ(firewallPorts(), (std::set<std::string>{std::to_string(port_)}));
  const std::string fingerprint = central().fingerprint();

  Office a("PC-A", 1), b("PC-B", 2);
  a.start();
  b.start();

  // Joining: A with the code as it is, B with a dead address first.
  const std::string code = central().JoinCode();
  auto parsed = console::parseJoinCode(code).value();
  const std::string dead = "https://127.0.0.1:" + std::to_string(FreePort());
  parsed.URLs.insert(parsed.URLs.begin(), dead);
  Answer ja = a.svc.client().Post("/api/agent/join", {{"code", code}});
  ASSERT_EQ(ja.status, 200) << ja.body;
  EXPECT_EQ(ja.json["central"], "CENTRAL");
  Answer jb = b.svc.client().Post("/api/agent/join", {{"code", console::EncodeJoinCode(parsed)}});
  ASSERT_EQ(jb.status, 200) << jb.body;
  EXPECT_EQ(b.config()["agent"]["urls"][0], parsed.URLs[1]);
  EXPECT_EQ(b.config()["agent"]["urls"][1], dead);
  for (Office* o : {&a, &b}) {
    const std::string text = o->pc.ReadFile(std::string(Computer::kDataDir) + "\\config.json");
    EXPECT_EQ(text.find("\"token\""), std::string::npos);
    EXPECT_NE(text.find("\"token_enc\": \"dp:"), std::string::npos) << text;
  }

  // The first sync carries only the last seven days of runs.
  ASSERT_TRUE(waitFor([&] { return !record("PC-A").ID.empty() && !record("PC-B").ID.empty(); }));
  const std::string idA = record("PC-A").ID, idB = record("PC-B").ID;
  ASSERT_TRUE(waitFor([&] { return central().runsOf(idA, 10).size() == 1 && central().runsOf(idB, 10).size() == 1; }));
  EXPECT_EQ(central().runsOf(idA, 10)[0].ID, "00000000001b");
  EXPECT_EQ(central().runsOf(idB, 10)[0].ID, "00000000002b");

  // Status listing: this computer first, then both, online and new.
  auto all = central().agentsCopy();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].ID, "local");
  for (const auto& rec : all) {
    EXPECT_EQ(rec.TokenHash, "");
    if (rec.ID == "local") continue;
    // Online by the central's own clock, whatever the computers' clocks say.
    EXPECT_EQ(Central::agentState(rec, clock_.Now()).state, "new");
  }
  Json sa = a.status();
  EXPECT_EQ(sa["joined"], true);
  EXPECT_EQ(sa["central"], "CENTRAL");
  EXPECT_EQ(sa["error"], "");

  // A managed encrypted job for both: it arrives with its password
  // protected, on each computer under its own id.
  Central::managedSave save;
  save.agents = {idA, idB};
  save.job.Name = "Office files";
  save.job.Sources = {"C:\\Data"};
  save.job.Dest = "D:\\Backup";
  save.job.Encrypt = true;
  save.job.Sched.Mode = "manual";
  save.password = kBackupPassword;
  ASSERT_TRUE(central().saveManaged(save));
  Json jobA, jobB;
  ASSERT_TRUE(waitFor([&] {
    jobA = jobNamed(a.jobs(), "Office files");
    jobB = jobNamed(b.jobs(), "Office files");
    return !jobA.is_null() && !jobB.is_null();
  }));
  for (const Json& j : {jobA, jobB}) {
    EXPECT_EQ(j["managed"], true);
    EXPECT_EQ(j["encrypt"], true);
    EXPECT_EQ(j["has_password"], true);
  }
  EXPECT_NE(jobA["id"], jobB["id"]);
  for (Office* o : {&a, &b}) {
    EXPECT_EQ(o->pc.ReadFile(std::string(Computer::kDataDir) + "\\config.json").find(kBackupPassword),
              std::string::npos);
  }
  EXPECT_EQ(readHost(root_ + "/data/central/agents.json").find(kBackupPassword), std::string::npos);
  // The console refuses to edit it there.
  Answer edit = a.svc.client().Post("/api/job/save", jobA);
  EXPECT_EQ(edit.status, 403);

  // The answer of a sync is lost: A's cursor goes back to before it. Its
  // next sync sends those runs again and the central keeps them once.
  const Json cursorBefore = a.config()["agent"];

  // A run command reaches A only; the run arrives at the central.
  const std::string idJobA = jobA["id"];
  ASSERT_TRUE(waitFor([&] {
    for (const auto& j : record("PC-A").Jobs) {
      if (j.ID == idJobA) return true;
    }
    return false;
  }));
  ASSERT_TRUE(central().queueRun(idA, idJobA));
  ASSERT_TRUE(waitFor([&] {
    for (const auto& r : central().runsOf(idA, 10)) {
      if (r.Trigger == "central") return true;
    }
    return false;
  }, std::chrono::seconds(120))) << DumpJSON(a.history()) << DumpJSON(a.status());
  auto runsA = central().runsOf(idA, 10);
  EXPECT_EQ(runsA[0].Status, "ok") << runsA[0].Message;
  EXPECT_EQ(runsA[0].JobName, "Office files");
  for (const auto& r : b.history()) EXPECT_NE(r.value("trigger", ""), "central");

  a.svc.Stop();
  {
    Json cfg = a.config();
    cfg["agent"]["cursor"] = cursorBefore["cursor"];
    if (cursorBefore.contains("cursor_run")) {
      cfg["agent"]["cursor_run"] = cursorBefore["cursor_run"];
    } else {
      cfg["agent"].erase("cursor_run");
    }
    a.pc.WriteFile(std::string(Computer::kDataDir) + "\\config.json", DumpJSON(cfg, 2));
  }
  const Time seenBefore = record("PC-A").LastSeen;
  a.start();
  ASSERT_TRUE(waitFor([&] { return record("PC-A").LastSeen.After(seenBefore); }));
  ASSERT_TRUE(waitFor([&] { return a.config()["agent"].value("cursor_run", "") != cursorBefore.value("cursor_run", ""); }));
  {
    auto runs = central().runsOf(idA, 100);
    std::set<std::string> ids;
    for (const auto& r : runs) ids.insert(r.ID);
    EXPECT_EQ(ids.size(), runs.size());
    EXPECT_EQ(runs.size(), 2u);
  }

  // Toggle on A only, delete on B only.
  ASSERT_TRUE(central().toggleManaged(idA, idJobA, false));
  ASSERT_TRUE(central().deleteManaged(idB, jobB["id"]));
  ASSERT_TRUE(waitFor([&] {
    Json ja2 = jobNamed(a.jobs(), "Office files");
    return !ja2.is_null() && ja2["enabled"] == false && jobNamed(b.jobs(), "Office files").is_null();
  }));

  // Removal: B leaves and shows the central's message.
  ASSERT_TRUE(central().removeAgent(idB));
  ASSERT_TRUE(waitFor([&] { return b.status()["joined"] == false; }));
  EXPECT_EQ(b.status()["error"], console::kRemovedMessage);

  // The role off: the listener and the firewall rule go, A can't reach it.
  role(false);
  platform::waitFirewallIdle();
  EXPECT_TRUE(firewallPorts().empty());
  EXPECT_EQ(central().JoinCode(), "");
  ASSERT_TRUE(waitFor([&] {
    return a.status()["error"].get<std::string>().rfind("Central Console not reachable: ", 0) == 0;
  }));

  // A restart of the central keeps its certificate, its computers and what
  // each has sent.
  const Time ackA = record("PC-A").Ack;
  stopCentral();
  startCentral();
  role(true);
  EXPECT_EQ(central().fingerprint(), fingerprint);
  EXPECT_EQ(central().agentsCopy().size(), 2u);
  EXPECT_TRUE(record("PC-A").Ack.Equal(ackA));
  const Time seen = record("PC-A").LastSeen;
  ASSERT_TRUE(waitFor([&] { return record("PC-A").LastSeen.After(seen) && a.status()["error"] == ""; }));
  EXPECT_EQ(central().runsOf(idA, 100).size(), 2u);
  EXPECT_EQ(jobNamed(a.jobs(), "Office files")["enabled"], false);
}

}  // namespace
}  // namespace vw::itest

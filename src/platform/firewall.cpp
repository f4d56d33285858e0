/*
 * Keeps one named firewall rule as the latest call asked, without making callers wait.
 * allowFirewallPort and removeFirewallRule hand their work to detached threads, which run one at a
 * time under workMu and skip work that a newer call has overtaken. The work edits a rule store,
 * either one set for tests or a JSON file in the machine's state folder. pendingMu guards the
 * counters and may be taken while workMu is held, not the reverse; waitFirewallIdle waits until no
 * worker is left.
 */
#include "platform/firewall.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "platform/machine.h"

namespace vw::platform {

namespace {

// The stand-in's rule store: a JSON list of rules in the machine's state
// folder, rewritten through a temporary sibling.
class StandInRules final : public FwRules {
 public:
  explicit StandInRules(std::string file) : file_(std::move(file)) {}

  // Drops every rule of that name and succeeds even if there was none. The store is read and
  // rewritten without a lock of its own; the background workers rely on workMu to keep two edits
  // apart.
  Status Remove(const std::string& name) override {
    auto rules = List();
    if (!rules) return tl::unexpected(rules.error());
    std::vector<FwRule> kept;
    for (auto& r : *rules) {
      if (r.Name != name) kept.push_back(std::move(r));
    }
    return save(kept);
  }

  Status Add(const FwRule& rule) override {
    auto rules = List();
    if (!rules) return tl::unexpected(rules.error());
    // Duplicates of a name are not looked for, which is why allowFirewallPort removes the old rule
    // first.
    rules->push_back(rule);
    return save(*rules);
  }

  Result<std::vector<FwRule>> List() override {
    std::vector<FwRule> out;
    std::ifstream in(file_, std::ios::binary);
    // A store that can't be opened, such as one not yet written, counts as having no rules.
    if (!in) return out;
    std::stringstream ss;
    ss << in.rdbuf();
    auto j = ParseJSON(ss.str());
    // Failing here, instead of returning an empty list, stops Remove and Add from overwriting a
    // store they could not read.
    if (!j || !j->is_array()) return Fail("the firewall's rule store is damaged");
    for (const auto& e : *j) {
      if (!e.is_object()) continue;
      FwRule r;
      r.Name = e.value("name", "");
      r.Description = e.value("description", "");
      r.ApplicationName = e.value("application", "");
      r.Protocol = e.value("protocol", 0);
      r.LocalPorts = e.value("local_ports", "");
      r.Direction = e.value("direction", 0);
      r.Action = e.value("action", 0);
      r.Profiles = e.value("profiles", int64_t{0});
      r.Enabled = e.value("enabled", false);
      out.push_back(std::move(r));
    }
    return out;
  }

 private:
  Status save(const std::vector<FwRule>& rules) {
    Json j = Json::array();
    for (const auto& r : rules) {
      j.push_back(Json{{"name", r.Name},
                       {"description", r.Description},
                       {"application", r.ApplicationName},
                       {"protocol", r.Protocol},
                       {"local_ports", r.LocalPorts},
                       {"direction", r.Direction},
                       {"action", r.Action},
                       {"profiles", r.Profiles},
                       {"enabled", r.Enabled}});
    }
    const std::string tmp = file_ + ".tmp";
    std::error_code ec;
    // The error is ignored because a missing folder makes the stream below fail to open, which the
    // flush check reports.
    std::filesystem::create_directories(std::filesystem::path(file_).parent_path(), ec);
    {
      // The inner scope closes the stream before the rename, which then swaps the complete file
      // in; a reader finds the old list or the new one.
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << DumpJSON(j, 1);
      if (!out.flush()) return Fail("Access is denied.");
    }
    if (::rename(tmp.c_str(), file_.c_str()) != 0) return Fail("Access is denied.");
    return Ok();
  }

  std::string file_;
};

std::mutex testMu;  // guards testRules
std::shared_ptr<FwRules> testRules;

std::mutex workMu;  // serialises every change of the rule
std::mutex pendingMu;  // guards pending
std::condition_variable idle;
int pending = 0;
uint64_t generation = 0;  // guarded by pendingMu: the latest call
bool failureLogged = false;  // guarded by workMu

std::string programPath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  // readlink adds no terminating zero, so the length comes from its result. On failure the program
  // path is empty and the rule is still made.
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Runs work on a worker of its own; failures are logged once.
void inBackground(std::function<Status()> work, std::string what) {
  // Both counters change on the caller's thread before the worker starts, so the order of calls
  // decides which is latest, and a wait right after a call can't miss its work.
  uint64_t mine;
  {
    std::lock_guard<std::mutex> lk(pendingMu);
    pending++;
    mine = ++generation;
  }
  std::thread([work = std::move(work), what = std::move(what), mine] {
    {
      std::lock_guard<std::mutex> lk(workMu);
      bool superseded;
      {
        std::lock_guard<std::mutex> plk(pendingMu);
        superseded = mine != generation;
      }
      // Workers may take the lock out of order: only the latest call's
      // work is done, so the rule ends as the last call asked.
      Status st = Ok();
      if (!superseded) {
        // An exception leaving a detached thread would end the whole process, so it is turned into
        // an ordinary failure.
        try {
          st = work();
        } catch (...) {
          st = Fail("internal error");
        }
      }
      // One flag serves both kinds of work for the life of the process: after the first message,
      // later failures are silent.
      if (!st && !failureLogged) {
        failureLogged = true;
        std::fprintf(stderr, "Vaultwick: %s: %s\n", what.c_str(), st.error().message().c_str());
        std::fflush(stderr);
      }
    }
    // Reached for skipped and failed work too; otherwise waitFirewallIdle would never return.
    std::lock_guard<std::mutex> lk(pendingMu);
    pending--;
    idle.notify_all();
  }).detach();
}

}  // namespace

Result<std::shared_ptr<FwRules>> firewallRules() {
  {
    // Looked up when the work runs, not when it is requested, so a test should keep its store set
    // until the workers are idle.
    std::lock_guard<std::mutex> lk(testMu);
    if (testRules) return testRules;
  }
  auto m = CurrentMachine();
  if (m->stateDir.empty()) return Fail("the firewall is not available");
  return std::shared_ptr<FwRules>(std::make_shared<StandInRules>(m->stateDir + "/firewall.json"));
}

void SetFirewallForTest(std::shared_ptr<FwRules> rules) {
  std::lock_guard<std::mutex> lk(testMu);
  testRules = std::move(rules);
}

void allowFirewallPort(int port) {
  inBackground(
      [port]() -> Status {
        auto rules = firewallRules();
        if (!rules) return tl::unexpected(rules.error());
        (void)(*rules)->Remove(kFirewallRuleName);
        // Fields not set here keep the defaults of FwRule.
        FwRule r;
        r.Name = kFirewallRuleName;
        r.Description = "The office's Vaultwick computers report their backups to this Central Console.";
        r.ApplicationName = programPath();
        r.LocalPorts = std::to_string(port);
        return (*rules)->Add(r);
      },
      "the firewall rule for port " + std::to_string(port) + " could not be made");
}

void removeFirewallRule() {
  inBackground(
      []() -> Status {
        auto rules = firewallRules();
        if (!rules) return tl::unexpected(rules.error());
        return (*rules)->Remove(kFirewallRuleName);
      },
      "the firewall rule could not be removed");
}

void waitFirewallIdle() {
  std::unique_lock<std::mutex> lk(pendingMu);
  // Returns at once when nothing is pending; calls made during the wait prolong it.
  idle.wait(lk, [] { return pending == 0; });
}

}  // namespace vw::platform

// The inbound firewall rule of the central console.
//
// A small mirror of the Windows Firewall's automation objects: the policy's
// rule collection (FwRules: Remove by name, Add, and a listing), and the
// rule's properties (FwRule). On Linux the collection is a stand-in rule
// store, "firewall.json" in the machine's state folder; tests install their
// own collection with SetFirewallForTest.
//
// allowFirewallPort puts exactly one rule named kFirewallRuleName in place
// for the port, scoped to this program, on a worker of its own; it returns
// at once. The work runs under one process-wide lock, so overlapping calls
// leave one rule (the last call's). A failure is written to stderr once per
// process and otherwise ignored. removeFirewallRule takes the rule away
// when the central role is switched off.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace vw::platform {

inline constexpr const char* kFirewallRuleName = "Vaultwick Central Console";

struct FwRule {
  std::string Name;
  std::string Description;
  std::string ApplicationName;  // the program the rule is for
  int Protocol = 6;             // TCP
  std::string LocalPorts;       // "47815"
  int Direction = 1;            // inbound
  int Action = 1;               // allow
  int64_t Profiles = 0x7FFFFFFF;
  bool Enabled = true;
};

// The rule collection of the firewall policy.
class FwRules {
 public:
  virtual ~FwRules() = default;
  // Removes every rule of that name; no rule is no failure.
  virtual Status Remove(const std::string& name) = 0;
  virtual Status Add(const FwRule& rule) = 0;
  virtual Result<std::vector<FwRule>> List() = 0;
};

// The policy's rule collection ("HNetCfg.FwPolicy2" and its "Rules").
Result<std::shared_ptr<FwRules>> firewallRules();
// Installs a collection for tests (nullptr: the system's again).
void SetFirewallForTest(std::shared_ptr<FwRules> rules);

// The rule for port, made in the background.
void allowFirewallPort(int port);
// Removes the rule (in the background, after any rule still being made).
void removeFirewallRule();
// Waits until no firewall work is pending; for tests and orderly stops.
void waitFirewallIdle();

}  // namespace vw::platform

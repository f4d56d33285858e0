// The central console's firewall rule through the stand-in rule store.
#include <unistd.h>

#include <thread>

#include "platform/firewall.h"
#include "platform_fixture.h"

namespace vw::platform {
namespace {

class FirewallTest : public testing::MachineFixture {
 protected:
  void TearDown() override {
    // Firewall calls finish in the background, so this has to come first: work still under way
    // could otherwise run after the store and the machine are taken down.
    waitFirewallIdle();
    SetFirewallForTest(nullptr);
    MachineFixture::TearDown();
  }
  // A failed listing fails the test but returns an empty list, so callers need no check of their
  // own.
  std::vector<FwRule> rules() {
    auto r = (*firewallRules())->List();
    EXPECT_TRUE(r);
    return r ? *r : std::vector<FwRule>{};
  }
  std::vector<FwRule> ours() {
    std::vector<FwRule> out;
    for (auto& r : rules()) {
      if (r.Name == kFirewallRuleName) out.push_back(r);
    }
    return out;
  }
};

TEST_F(FirewallTest, OverlappingCallsLeaveOneRuleForTheLastPort) {
  auto store = *firewallRules();
  FwRule other;
  other.Name = "Someone else";
  other.LocalPorts = "80";
  ASSERT_TRUE(store->Add(other));
  // A rule left from an earlier run, under the program's own name but with port 1. It must be
  // replaced, not joined by a second one.
  FwRule stale = other;
  stale.Name = kFirewallRuleName;
  stale.LocalPorts = "1";
  ASSERT_TRUE(store->Add(stale));

  // Nine requests without a wait between them, for ports 47000 to 47007 and then 47815; only the
  // last may remain.
  for (int i = 0; i < 8; i++) allowFirewallPort(47000 + i);
  allowFirewallPort(47815);
  waitFirewallIdle();

  auto mine = ours();
  ASSERT_EQ(mine.size(), 1u);
  const FwRule& r = mine[0];
  EXPECT_EQ(r.LocalPorts, "47815");
  EXPECT_EQ(r.Protocol, 6);
  EXPECT_EQ(r.Direction, 1);
  EXPECT_EQ(r.Action, 1);
  EXPECT_EQ(r.Profiles, 0x7FFFFFFF);
  EXPECT_TRUE(r.Enabled);
  char exe[4096];
  // readlink adds no terminating zero, so the text is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  EXPECT_EQ(r.ApplicationName, std::string(exe, static_cast<size_t>(n)));  // this program only
  EXPECT_EQ(rules().size(), 2u);  // the other rule stays

  removeFirewallRule();
  waitFirewallIdle();
  EXPECT_TRUE(ours().empty());
  EXPECT_EQ(rules().size(), 1u);
}

// A rule store that refuses every change.
class Refusing final : public FwRules {
 public:
  Status Remove(const std::string&) override { return Fail("Access is denied."); }
  Status Add(const FwRule&) override { return Fail("Access is denied."); }
  Result<std::vector<FwRule>> List() override { return std::vector<FwRule>{}; }
};

TEST_F(FirewallTest, AFailureIsLoggedOnce) {
  SetFirewallForTest(std::make_shared<Refusing>());
  ::testing::internal::CaptureStderr();
  allowFirewallPort(47815);
  // Waiting here makes two separate failures. Without it the calls could overlap and a single
  // message would prove nothing.
  waitFirewallIdle();
  allowFirewallPort(47816);
  waitFirewallIdle();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Vaultwick: the firewall rule for port 47815 could not be made: Access is denied.\n");
}

}  // namespace
}  // namespace vw::platform

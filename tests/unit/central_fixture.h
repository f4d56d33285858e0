// A console server ("PC1") whose central console listens on a free
// loopback port, with a raw pinned client that plays other computers.
// Waits and the firewall are recorded; failure alerts are recorded unless
// a fixture built on this one gives its own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "central/agent.h"
#include "central/central.h"
#include "central/client.h"
#include "console_fixture.h"

namespace vw::console::testing {

inline int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline const std::string kKey(32, 'a');

class CentralTest : public ConsoleFixture {
 protected:
  void adjustOptions(ServerOptions& o) override {
    auto c = std::make_shared<CentralOptions>();
    c->sleep = [this](std::chrono::milliseconds d) {
      std::lock_guard<std::mutex> lk(sleepMu_);
      sleeps_.push_back(d);
    };
    c->allowPort = [this](int p) {
      std::lock_guard<std::mutex> lk(sleepMu_);
      firewall_.push_back(p);
    };
    c->removePort = [this] {
      std::lock_guard<std::mutex> lk(sleepMu_);
      firewall_.push_back(0);
    };
    c->localIPv4s = [] { return std::vector<std::string>{"127.0.0.1"}; };
    c->failAlert = [this](const std::vector<centralRun>& runs) {
      std::lock_guard<std::mutex> lk(sleepMu_);
      alertCalls_++;
      for (const auto& r : runs) alerts_.push_back(r.Rec.ID);
    };
    adjustCentral(*c);
    c->adjustHttp = [this](HttpOptions& h) {
      h.now = steady_.fn();
      limits_ = h.limits;
    };
    o.central = c;
  }

  // Fixtures built on this one change the central's options here.
  virtual void adjustCentral(CentralOptions&) {}

  void enable(bool on = true) {
    if (!cport_) cport_ = freePort();
    ASSERT_TRUE(store_->Update([&](engine::Settings& s) {
      s.Central.Enabled = on;
      s.Central.Port = cport_;
      s.Central.JoinKey = kKey;
      return Ok();
    }));
    central().Apply();
  }

  Central& central() { return srv_->central(); }
  Agent& agent() { return srv_->agent(); }
  std::string url() { return "https://127.0.0.1:" + std::to_string(cport_); }

  // An enrolment by another computer, over the pinned client.
  Result<Json> enroll(const std::string& key, const std::string& computer, const std::string& id = "",
                      std::map<std::string, std::string> headers = {}) {
    pinnedClient c(central().fingerprint(), std::chrono::seconds(15));
    enrollIn in;
    in.Key = key;
    in.Info.Computer = computer;
    in.ID = id;
    return c.postJSON(url() + "/agent/enroll", headers, in.ToJSON());
  }
  Result<Json> sync(const std::string& id, const std::string& token, const syncIn& body) {
    pinnedClient c(central().fingerprint(), std::chrono::seconds(60));
    return c.postJSON(url() + "/agent/sync", {{"X-VW-Agent", id}, {"X-VW-Token", token}}, body.ToJSON());
  }

  engine::RunRecord run(const std::string& id, int64_t finishedSec, const std::string& status = "ok") {
    engine::RunRecord r;
    r.ID = id;
    r.JobID = "j1";
    r.JobName = "Docs";
    r.Kind = "backup";
    r.Trigger = "schedule";
    r.Started = Time::FromUnix(finishedSec - 60);
    r.Finished = Time::FromUnix(finishedSec);
    r.Status = status;
    return r;
  }

  size_t agentCount() { return central().agentsCopy().size() - 1; }

  int cport_ = 0;
  TestSteady steady_;  // the listener's clock
  HttpLimits limits_;  // the listener's limits
  std::vector<int> firewall_;  // ports allowed, 0 for a removal; under sleepMu_
  std::vector<std::string> alerts_;
  int alertCalls_ = 0;  // under sleepMu_
};

}  // namespace vw::console::testing

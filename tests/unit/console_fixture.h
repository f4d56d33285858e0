// A console server on a free loopback port, over a fresh data folder, a
// simulated computer "PC1" and a fake clock, talked to with a real HTTP
// client.
//
// Layout of the temporary folder: "data" (QMB_DATA), "machine" (the
// machine's state and key), "nas-backup" (the share \\nas\backup, user "ann",
// password "secret"), "e-drive" (drive E:, removable, serial 0A1B2C3D, 32 GiB
// free of 64).
// Every other host path under it lies on C:.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "console/auth.h"
#include "console/server.h"
#include "engine/config.h"
#include "engine/manager.h"
#include "platform/machine.h"

namespace vw::console::testing {

struct Reply {
  int status = 0;
  std::string body;
  httplib::Headers headers;

  std::string header(const std::string& k) const {
    auto it = headers.find(k);
    return it == headers.end() ? "" : it->second;
  }
  bool has(const std::string& k) const { return headers.count(k) > 0; }
  Json json() const { return Json::parse(body); }
  std::string error() const { return json().value("error", ""); }
  // The session token that a Set-Cookie header of this reply gives.
  std::string token() const {
    auto it = headers.find("Set-Cookie");
    if (it == headers.end()) return "";
    auto v = it->second;
    auto start = v.find('=') + 1;
    return v.substr(start, v.find(';') - start);
  }
};

class ConsoleFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vw-console-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/data";
    std::filesystem::create_directories(dir_);
    setenv("QMB_DATA", dir_.c_str(), 1);

    auto m = platform::DefaultMachine();
    m.computerName = "PC1";
    m.stateDir = root_ + "/machine";
    m.systemRootHost = m.stateDir + "/Windows";
    m.machineKey = m.stateDir + "/machine.key";
    std::filesystem::create_directories(m.stateDir);
    platform::DriveDesc e;
    e.letter = 'E';
    e.host = root_ + "/e-drive";
    e.type = "removable";
    e.serial = 0x0A1B2C3D;
    e.total = int64_t{64} << 30;
    e.free = int64_t{32} << 30;
    std::filesystem::create_directories(e.host);
    m.drives.push_back(e);
    platform::ShareDesc nas;
    nas.unc = "\\\\nas\\backup";
    nas.host = root_ + "/nas-backup";
    nas.user = "ann";
    nas.password = "secret";
    std::filesystem::create_directories(nas.host);
    m.shares.push_back(nas);
    platform::SetMachine(std::make_shared<const platform::Machine>(m));

    store_ = engine::LoadStoreFrom(dir_ + "/config.json");
    manager_ = engine::NewManager(store_, clock_);
    ServerOptions o;
    o.sleep = [this](std::chrono::milliseconds d) {
      std::lock_guard<std::mutex> lk(sleepMu_);
      sleeps_.push_back(d);
    };
    o.computerName = [] { return std::string("PC1"); };
    adjustOptions(o);
    srv_ = std::make_unique<Server>(manager_, o);
    installHandler(http_, srv_->Handler());
    port_ = http_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    ASSERT_TRUE(http_.raiseBacklog());
    listener_ = std::thread([this] { http_.listen_after_bind(); });
    for (int i = 0; i < 500 && !http_.is_running(); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // Fixtures built on this one change the server's options here.
  virtual void adjustOptions(ServerOptions&) {}

  void TearDown() override {
    http_.stop();
    if (listener_.joinable()) listener_.join();
    srv_.reset();
    manager_.reset();
    platform::SetMachine(nullptr);
    unsetenv("QMB_DATA");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // One request. Non-GET requests carry "X-QMB: 1" unless the headers give
  // "X-QMB" ("-" for none at all); the Host header is the client's own
  // unless given.
  Reply call(const std::string& method, const std::string& path, const std::string& body = "",
             httplib::Headers headers = {}, const std::string& token = "") {
    httplib::Client cli("127.0.0.1", port_);
    cli.set_read_timeout(60, 0);
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.headers = std::move(headers);
    auto xqmb = req.headers.find("X-QMB");
    if (xqmb == req.headers.end()) {
      if (method != "GET") req.set_header("X-QMB", "1");
    } else if (xqmb->second == "-") {
      req.headers.erase(xqmb);
    }
    if (!token.empty()) req.set_header("Cookie", std::string(kSessionCookie) + "=" + token);
    if (!body.empty()) {
      req.body = body;
      req.set_header("Content-Type", "application/json");
    }
    auto res = cli.send(req);
    Reply r;
    if (!res) {
      ADD_FAILURE() << method << " " << path << ": " << httplib::to_string(res.error());
      return r;
    }
    r.status = res->status;
    r.body = res->body;
    r.headers = res->headers;
    checkNoSecrets(r.body);
    return r;
  }

  // No answer ever carries a stored password (or its hash or salt).
  void checkNoSecrets(const std::string& body) {
    EXPECT_EQ(body.find("dp:"), std::string::npos) << body;
    EXPECT_EQ(body.find("b64:"), std::string::npos) << body;
    EXPECT_EQ(body.find("pass_enc"), std::string::npos) << body;
    auto console = store_->Get().Console;
    if (!console.Hash.empty()) {
      EXPECT_EQ(body.find(console.Hash), std::string::npos);
    }
    if (!console.Salt.empty()) {
      EXPECT_EQ(body.find(console.Salt), std::string::npos);
    }
  }

  Reply get(const std::string& path, const std::string& token = "") {
    return call("GET", path, "", {}, token);
  }
  Reply post(const std::string& path, const Json& body, const std::string& token = "") {
    return call("POST", path, DumpJSON(body), {}, token);
  }

  // Puts the console in no-password mode, so that every login route
  // answers without a cookie.
  void openConsole() {
    ASSERT_TRUE(store_->Update([](engine::Settings& s) {
      s.Console.SetupDone = true;
      s.Console.NoPassword = true;
      return Ok();
    }));
  }

  size_t sleepCount() {
    std::lock_guard<std::mutex> lk(sleepMu_);
    return sleeps_.size();
  }

  // A host path under the temporary folder (on C:).
  std::string path(const std::string& rel) const { return root_ + "/" + rel; }
  static void writeFile(const std::string& p, const std::string& data) {
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << data;
  }

  std::string root_;
  std::string dir_;
  FakeClock clock_{Time::FromUnix(1'700'000'000)};
  std::shared_ptr<engine::Store> store_;
  std::shared_ptr<engine::Manager> manager_;
  std::unique_ptr<Server> srv_;
  Listener<httplib::Server> http_;
  int port_ = 0;
  std::thread listener_;
  std::mutex sleepMu_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

}  // namespace vw::console::testing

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
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/text.h"
#include "console/auth.h"
#include "console/server.h"
#include "engine/config.h"
#include "engine/manager.h"
#include "console/http.h"
#include "platform/machine.h"
#include "platform/net.h"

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

// A steady clock that moves only when told.
class TestSteady {
 public:
  SteadyNow fn() {
    return [this] { return base_ + std::chrono::nanoseconds(ns_.load()); };
  }
  void advance(std::chrono::nanoseconds d) { ns_ += d.count(); }

 private:
  std::chrono::steady_clock::time_point base_ = std::chrono::steady_clock::now();
  std::atomic<int64_t> ns_{0};
};

// A client connection written and read by hand. Reads give up after ten
// seconds, which only a broken server reaches.
class Raw {
 public:
  explicit Raw(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Raw() { ::close(fd_); }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  bool connected() const { return connected_; }
  bool send(const std::string& s) { return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size()); }

  // Everything up to the end of the stream.
  std::string readToEnd() {
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        ended_ = n == 0 || errno == ECONNRESET;
        return out;
      }
      out.append(buf, static_cast<size_t>(n));
    }
  }
  bool ended() const { return ended_; }
  // Whether the server has left the connection open so far (nothing to
  // read, no end of stream).
  bool stillOpen() {
    char c;
    const ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  // One answer: its head, and a body of its Content-Length.
  std::string readAnswer() {
    for (;;) {
      const size_t end = pending_.find("\r\n\r\n");
      if (end != std::string::npos) {
        const std::string head = ToLowerAscii(pending_.substr(0, end));
        size_t len = 0;
        const size_t cl = head.find("content-length: ");
        if (cl != std::string::npos) len = std::stoul(head.substr(cl + 16));
        if (pending_.size() >= end + 4 + len) {
          std::string one = pending_.substr(0, end + 4 + len);
          pending_.erase(0, end + 4 + len);
          return one;
        }
      }
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return std::exchange(pending_, "");
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool ended_ = false;
  std::string pending_;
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
    HttpOptions ho = consoleHttp(srv_->Handler());
    adjustHttp(ho);
    http_ = std::make_unique<HttpServer>(std::move(ho));
    const platform::Listening ln = platform::ListenLoopback("0");
    ASSERT_GE(ln.fd, 0) << ln.err;
    port_ = platform::LocalPort(ln.fd);
    ASSERT_GT(port_, 0);
    listener_ = std::thread([this, fd = ln.fd] { http_->Serve(fd); });
  }

  // Fixtures built on this one change the server's options here.
  virtual void adjustOptions(ServerOptions&) {}
  // ... and the HTTP server's options (its limits and clock) here.
  virtual void adjustHttp(HttpOptions&) {}

  // Ends the HTTP server after the requests under way.
  void stopConsole() {
    if (http_) http_->Stop();
    if (listener_.joinable()) listener_.join();
  }

  void TearDown() override {
    stopConsole();
    http_.reset();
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
  std::unique_ptr<HttpServer> http_;
  int port_ = 0;
  std::thread listener_;
  std::mutex sleepMu_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

}  // namespace vw::console::testing

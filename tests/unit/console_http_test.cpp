// The console's HTTP server over real sockets on loopback: clients that send
// a request slowly or hold connections open never stop it from answering
// others, and requests are read as HTTP/1.1 frames them. Time limits run on
// a clock the tests move.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "console/http.h"
#include "console_fixture.h"
#include "platform/net.h"

namespace vw::console {
namespace {

using namespace std::chrono_literals;
using testing::Raw;
using testing::TestSteady;

int statusOf(const std::string& answer) {
  if (answer.size() < 12 || answer.compare(0, 9, "HTTP/1.1 ") != 0) return 0;
  return std::stoi(answer.substr(9, 3));
}

std::string bodyOf(const std::string& answer) {
  const size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

// Waits until the server holds n connections, of which waiting wait for
// their client (it takes them on its own thread).
bool waitHeld(const HttpServer& s, size_t n, size_t waiting = SIZE_MAX) {
  for (int i = 0; i < 5000; i++) {
    if (s.connections() == n && (waiting == SIZE_MAX || s.waiting() == waiting)) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

// ---- the server on its own, with a handler that echoes the request ------

class HttpServerTest : public ::testing::Test {
 protected:
  void start(HttpLimits limits) {
    HttpOptions o;
    o.limits = limits;
    o.now = clock_.fn();
    o.onError = [](httplib::Response& w) { w.set_content("own " + std::to_string(w.status), "text/plain"); };
    o.handler = [this](const httplib::Request& r, httplib::Response& w) {
      if (r.path == "/hold") {
        std::unique_lock<std::mutex> lk(mu_);
        held_++;
        cv_.notify_all();
        cv_.wait(lk, [this] { return released_; });
      }
      if (r.path == "/throw") throw std::runtime_error("secret detail");
      std::string text = r.method + " " + r.path;
      for (const auto& [k, v] : r.params) text += " " + k + "=" + v;
      text += " [" + r.body + "]";
      w.set_content(text, "text/plain");
    };
    server_ = std::make_unique<HttpServer>(std::move(o));
    const platform::Listening ln = platform::ListenLoopback("0");
    ASSERT_GE(ln.fd, 0) << ln.err;
    port_ = platform::LocalPort(ln.fd);
    serving_ = std::thread([this, fd = ln.fd] { server_->Serve(fd); });
  }

  void TearDown() override {
    release();
    if (server_) server_->Stop();
    if (serving_.joinable()) serving_.join();
  }

  bool waitHolding(int n) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return held_ >= n; });
  }
  void release() {
    std::lock_guard<std::mutex> lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

  TestSteady clock_;
  std::unique_ptr<HttpServer> server_;
  std::thread serving_;
  int port_ = 0;
  std::mutex mu_;  // guards held_, released_
  std::condition_variable cv_;
  int held_ = 0;
  bool released_ = false;
};

TEST_F(HttpServerTest, RequestsAreFramedAsHTTP11) {
  HttpLimits limits;
  limits.maxHeadBytes = 1024;
  limits.maxBody = 64;
  start(limits);
  struct Case {
    std::string what;
    std::string request;  // sent in one piece
    std::vector<std::string> answers;  // "<status> <body>" of each answer, in order
  };
  const std::string big(2000, 'a');
  const std::vector<Case> cases = {
      {"escapes in path and query", "GET /a%20b?x=1+2&y=%41&z HTTP/1.1\r\nConnection: close\r\n\r\n",
       {"200 GET /a b x=1 2 y=A z= []"}},
      {"length body", "POST /p HTTP/1.1\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello", {"200 POST /p [hello]"}},
      {"chunked body", "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n4;x=y\r\nWiki\r\n5\r\npedia\r\n0\r\nT: 1\r\n\r\n",
       {"200 POST /p [Wikipedia]"}},
      {"pipelined on one connection", "GET /1 HTTP/1.1\r\n\r\nPOST /2 HTTP/1.1\r\nContent-Length: 2\r\n\r\nokGET /3 HTTP/1.1\r\nConnection: close\r\n\r\n",
       {"200 GET /1 []", "200 POST /2 [ok]", "200 GET /3 []"}},
      {"HEAD has no body", "HEAD /h HTTP/1.1\r\nConnection: close\r\n\r\n", {"200 "}},
      {"handler throws", "GET /throw HTTP/1.1\r\nConnection: close\r\n\r\n", {"500 own 500"}},
      {"length and chunked together", "POST /p HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       {"400 own 400"}},
      {"two different lengths", "POST /p HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", {"400 own 400"}},
      {"other transfer coding", "POST /p HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", {"400 own 400"}},
      {"bad chunk size", "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", {"400 own 400"}},
      {"unknown version", "GET / HTTP/2.0\r\n\r\n", {"400 own 400"}},
      {"folded header", "GET / HTTP/1.1\r\nA: 1\r\n  2\r\n\r\n", {"400 own 400"}},
      {"not a path", "GET http://x/ HTTP/1.1\r\n\r\n", {"400 own 400"}},
      {"head over its limit", "GET / HTTP/1.1\r\nX: " + big + "\r\n\r\n", {"431 own 431"}},
      {"length over the limit", "POST /p HTTP/1.1\r\nContent-Length: 65\r\n\r\n", {"413 own 413"}},
      {"chunks over the limit", "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n" + std::string(64, 'b') + "\r\n1\r\n",
       {"413 own 413"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Raw raw(port_);
    ASSERT_TRUE(raw.send(c.request));
    for (const auto& want : c.answers) {
      const std::string a = raw.readAnswer();
      EXPECT_EQ(std::to_string(statusOf(a)) + " " + bodyOf(a), want) << a;
      if (c.what == "HEAD has no body") {
        EXPECT_NE(a.find("Content-Length: 10\r\n"), std::string::npos) << a;
      }
    }
    // Every case ends its connection: a close asked for, or a refusal.
    EXPECT_EQ(raw.readToEnd(), "");
    EXPECT_TRUE(raw.ended());
  }
}

TEST_F(HttpServerTest, ABusyPlaceIsNeverTakenForANewConnection) {
  HttpLimits limits;
  limits.maxConnections = 3;
  start(limits);
  // One idle, two busy: a new connection takes the idle one's place.
  Raw idle(port_);
  ASSERT_TRUE(idle.send("GET /x HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(statusOf(idle.readAnswer()), 200);
  Raw a(port_), b(port_);
  ASSERT_TRUE(a.send("GET /hold HTTP/1.1\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(b.send("GET /hold HTTP/1.1\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(waitHolding(2));
  ASSERT_TRUE(waitHeld(*server_, 3, 1));
  Raw c(port_);
  ASSERT_TRUE(c.send("GET /c HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(bodyOf(c.readAnswer()), "GET /c []");
  EXPECT_EQ(idle.readToEnd(), "");
  EXPECT_TRUE(idle.ended());
  ASSERT_TRUE(waitHeld(*server_, 3, 1));

  // Now every place is held by a request under way, or by the newest
  // connection: the oldest waiting one (c, kept alive) makes room first.
  Raw d(port_);
  ASSERT_TRUE(d.send("GET /d HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(bodyOf(d.readAnswer()), "GET /d []");
  EXPECT_EQ(c.readToEnd(), "");
  EXPECT_TRUE(c.ended());

  // With d busy too, there is no place to make: the newcomer is told so.
  ASSERT_TRUE(d.send("GET /hold HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(waitHolding(3));
  Raw f(port_);
  const std::string refused = f.readAnswer();
  EXPECT_EQ(statusOf(refused), 503);
  EXPECT_EQ(bodyOf(refused), "own 503");

  // The requests under way are answered in full once they end.
  release();
  EXPECT_EQ(bodyOf(a.readAnswer()), "GET /hold []");
  EXPECT_EQ(bodyOf(b.readAnswer()), "GET /hold []");
  EXPECT_EQ(bodyOf(d.readAnswer()), "GET /hold []");
}

TEST_F(HttpServerTest, StopEndsWaitingConnectionsAndFinishesAnswers) {
  start(HttpLimits{});
  Raw waiting(port_);
  ASSERT_TRUE(waiting.send("GET /x HTTP/1.1\r\n"));
  Raw busy(port_);
  ASSERT_TRUE(busy.send("GET /hold HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(waitHolding(1));
  server_->Stop();
  EXPECT_EQ(waiting.readToEnd(), "");
  EXPECT_TRUE(waiting.ended());
  release();
  const std::string a = busy.readAnswer();
  EXPECT_EQ(bodyOf(a), "GET /hold []");
  EXPECT_NE(a.find("Connection: close"), std::string::npos);
  serving_.join();
  EXPECT_FALSE(Raw(port_).connected());
}

// ---- the console behind it ---------------------------------------------

class ConsoleSlowClients : public testing::ConsoleFixture {
 protected:
  void adjustHttp(HttpOptions& o) override {
    o.now = steady_.fn();
    limits_ = o.limits;
  }
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n"; }
  // Moves the server's clock and has it look at its limits.
  void advance(std::chrono::nanoseconds d) {
    steady_.advance(d);
    http_->Wake();
  }

  TestSteady steady_;
  HttpLimits limits_;
};

// Seventy clients each sending their request's head one line at a time take
// no more than the console's places, and a browser's request is still
// answered: the connections that have waited longest make room.
TEST_F(ConsoleSlowClients, DribblingClientsNeverStopTheConsole) {
  openConsole();
  constexpr size_t kSlow = 70;
  ASSERT_GT(kSlow, limits_.maxConnections);
  std::vector<std::unique_ptr<Raw>> slow;
  for (size_t i = 0; i < kSlow; i++) {
    slow.push_back(std::make_unique<Raw>(port_));
    ASSERT_TRUE(slow.back()->connected());
    ASSERT_TRUE(slow.back()->send("GET /api/ping HTTP/1.1\r\n" + host()));
  }
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    for (auto& s : slow) (void)s->send("X-Line: " + std::to_string(round) + "\r\n");
    testing::Reply r = get("/api/ping");
    EXPECT_EQ(r.status, 200);
    EXPECT_LE(http_->connections(), limits_.maxConnections);
  }
  // The first ones were closed for room; the last ones are still held.
  EXPECT_EQ(slow.front()->readToEnd(), "");
  EXPECT_TRUE(slow.front()->ended());
  ASSERT_TRUE(slow.back()->send("\r\n"));
  const std::string a = slow.back()->readAnswer();
  EXPECT_EQ(statusOf(a), 200) << a;
}

// A request's head and body each have a total time limit: sending a little
// now and then does not extend it. The server's own answer comes in the
// JSON envelope.
TEST_F(ConsoleSlowClients, HeadAndBodyHaveTotalTimeLimits) {
  openConsole();
  const auto head = limits_.head;
  const auto body = limits_.body;
  ASSERT_GT(head, 2s);
  struct Case {
    std::string what;
    bool inBody;
    std::chrono::nanoseconds elapsed;  // moved in two steps, a line sent between
    int status;  // 200: the request is finished and answered; 408: cut off
  };
  const std::vector<Case> cases = {
      {"head within its limit", false, head - 1ms, 200},
      {"head past its limit", false, head + 1ms, 408},
      {"body within its limit", true, body - 1ms, 200},
      {"body past its limit", true, body + 1ms, 408},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Raw raw(port_);
    ASSERT_TRUE(raw.connected());
    if (c.inBody) {
      // The interim answer shows the head was read, so the body's limit runs.
      ASSERT_TRUE(raw.send("POST /api/ping HTTP/1.1\r\n" + host() +
                           "X-QMB: 1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
      ASSERT_EQ(raw.readAnswer(), "HTTP/1.1 100 Continue\r\n\r\n");
      ASSERT_TRUE(raw.send("{"));
    } else {
      ASSERT_TRUE(raw.send("GET /api/ping HTTP/1.1\r\n"));
      ASSERT_TRUE(waitHeld(*http_, 1));
    }
    advance(c.elapsed / 2);
    ASSERT_TRUE(raw.send(c.inBody ? " " : host()));
    advance(c.elapsed - c.elapsed / 2);
    if (c.status == 200) {
      ASSERT_TRUE(raw.send(c.inBody ? "} " : "Connection: close\r\n\r\n"));
    }
    const std::string a = raw.readAnswer();
    EXPECT_EQ(statusOf(a), c.status) << a;
    if (c.status == 408) {
      auto j = ParseJSON(bodyOf(a));
      ASSERT_TRUE(j) << a;
      EXPECT_EQ(j->value("error", ""), "The request took too long.");
      EXPECT_EQ(raw.readToEnd(), "");
      EXPECT_TRUE(raw.ended());
    }
    // Whatever is left ends before the next case.
    advance(1h);
    ASSERT_TRUE(waitHeld(*http_, 0)) << http_->connections() << " " << http_->waiting();
  }
}

// A connection that never sends a request, or waits too long between
// kept-alive requests, is closed without an answer.
TEST_F(ConsoleSlowClients, SilentConnectionsAreClosed) {
  openConsole();
  Raw silent(port_);
  ASSERT_TRUE(waitHeld(*http_, 1));
  Raw kept(port_);
  ASSERT_TRUE(kept.send("GET /api/ping HTTP/1.1\r\n" + host() + "\r\n"));
  EXPECT_EQ(statusOf(kept.readAnswer()), 200);
  ASSERT_TRUE(waitHeld(*http_, 2));
  advance(std::min(limits_.head, limits_.idle) - 1ms);
  ASSERT_TRUE(kept.send("GET /api/ping HTTP/1.1\r\n" + host() + "\r\n"));
  EXPECT_EQ(statusOf(kept.readAnswer()), 200);
  advance(std::max(limits_.head, limits_.idle) + 1ms);
  EXPECT_EQ(silent.readToEnd(), "");
  EXPECT_TRUE(silent.ended());
  EXPECT_EQ(kept.readToEnd(), "");
  EXPECT_TRUE(kept.ended());
}

}  // namespace
}  // namespace vw::console

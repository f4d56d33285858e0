// The console server over real HTTP on loopback: the guard, the static
// route, and login, sessions and the password.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "base/encoding.h"
#include "base/text.h"
#include "console/assets.h"
#include "console/static.h"
#include "console_fixture.h"
#include "platform/fs.h"

namespace vw::console {
namespace {

using testing::Reply;

// Exercises the console server over loopback in the order a request meets it: guard, body limits,
// login check, then the static files and the password handlers. Most cases go through the
// fixture's HTTP client, and requests that must be malformed are written to a raw socket. Login
// state is judged from outside, by sending a session token to a route that needs one and reading
// the status. Session expiry and login throttling are tested by moving the fixture's clock, so the
// order of the Advance calls matters.
std::string GzipForTest(const std::string& text) {
  z_stream z{};
  // 15 is zlib's largest window, and adding 16 makes it write a gzip header and trailer instead of
  // its own.
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY);
  // compressBound allows for zlib's smaller wrapper. The 64 spare bytes leave room for the gzip
  // one, so a single deflate call can finish the stream.
  std::string out(compressBound(text.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // Cuts the buffer down to the bytes that deflate really wrote.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

class ConsoleServer : public testing::ConsoleFixture {
 protected:
  Reply login(const std::string& password) { return post("/api/login", {{"password", password}}); }
  Reply session(const std::string& token = "") { return get("/api/session", token); }
  // A route that needs login: 401 without a valid session, else its own
  // answer (400 for an empty password change).
  int loginRouteStatus(const std::string& token) {
    // An empty object is refused by the handler without changing anything, so this probe can be
    // repeated at will: 400 means that the session was accepted, 401 that it was not.
    return post("/api/password", Json::object(), token).status;
  }
};

TEST_F(ConsoleServer, GuardChecksHostAndAntiForgeryHeader) {
  struct Case {
    std::string method;
    std::string path;
    std::string host;  // "" = the client's own "127.0.0.1:<port>"
    std::string xqmb;  // "-" = no header
    int status;
  };
  const Case cases[] = {
      {"GET", "/api/ping", "", "-", 200},
      {"GET", "/api/ping", "127.0.0.1:47820", "-", 200},
      {"GET", "/api/ping", "localhost:47820", "-", 200},
      {"GET", "/api/ping?x=1", "", "-", 200},
      {"GET", "/api/ping", "LOCALHOST:47820", "-", 403},
      {"GET", "/api/ping", "[::1]:47820", "-", 403},
      {"GET", "/api/ping", "127.0.0.1", "-", 403},
      {"GET", "/api/ping", "localhost", "-", 403},
      {"GET", "/api/ping", "127.0.0.1:", "-", 403},
      {"GET", "/api/ping", "evil.example:47820", "-", 403},
      {"GET", "/api/ping", "127.0.0.1.evil.example:80", "-", 403},
      {"GET", "/api/ping", "127.0.0.1:80:90", "-", 403},
      {"POST", "/api/ping", "", "-", 403},
      {"POST", "/api/ping", "", "true", 403},
      {"POST", "/api/ping", "", "11", 403},
      {"POST", "/api/ping", "", "0", 403},
      {"POST", "/api/ping", "", "1", 200},
      {"POST", "/api/ping", "evil.example:47820", "1", 403},
      {"HEAD", "/api/ping", "", "-", 403},
      {"PUT", "/api/ping", "", "-", 403},
      {"DELETE", "/api/ping", "", "1", 200},
      {"OPTIONS", "/api/ping", "", "-", 403},
      {"POST", "/api/logout", "", "-", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " Host=" + c.host + " X-QMB=" + c.xqmb);
    httplib::Headers h{{"X-QMB", c.xqmb}};
    if (!c.host.empty()) h.emplace("Host", c.host);
    Reply r = call(c.method, c.path, "", h);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 403) {
      // An answer to HEAD carries no body, so there is no text to compare.
      if (c.method != "HEAD") {
        EXPECT_EQ(r.body, "forbidden\n");
      }
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
      EXPECT_FALSE(r.has("Cache-Control"));
    } else {
      EXPECT_EQ(r.header("Cache-Control"), "no-store");
      EXPECT_EQ(r.json(), (Json{{"app", "qmb"}, {"version", "2.2.1"}}));
    }
  }
}

// Sends one request as written and returns the raw answer up to the end of
// its body (the server closes the connection or the body's length is met).
std::string rawExchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    // The caller takes an empty answer as a failure, so a refused connection shows up there.
    return "";
  }
  // With this limit a read that gets nothing for ten seconds fails and ends the loop. A server
  // that waits for more input then shows as an empty or short answer, not as a hanging test.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)!::write(fd, request.data(), request.size());
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    auto end = out.find("\r\n\r\n");
    // The length can be read only once the blank line after the headers has arrived.
    if (end == std::string::npos) continue;
    // Header names may come in any case, so the search runs on a lower-case copy. The name with
    // its colon and space is 16 characters long, and the number starts after it. With the headers
    // ending at offset 100 and a length of 27, reading stops at 131 bytes: 100, the 4 of the blank
    // line, and 27. Without a length, reading goes on until the server closes or the time runs
    // out.
    auto cl = ToLowerAscii(out.substr(0, end)).find("content-length: ");
    if (cl != std::string::npos && out.size() >= end + 4 + std::stoul(out.substr(cl + 16))) break;
  }
  ::close(fd);
  return out;
}

// Request bodies are never taken on trust: a compressed one is refused before
// it is expanded, the guard answers before a body is read, and what the HTTP
// layer refuses by itself comes in the JSON envelope.
TEST_F(ConsoleServer, BodiesAreRefusedBeforeTheyAreRead) {
  // With the console open, no login stands in the way, and the refusals below must come from the
  // handling of the body.
  openConsole();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  // Valid settings once expanded, so a server that unpacked and saved them would leave "Planted"
  // as the company, which the last check looks for.
  const std::string gz = GzipForTest(R"({"company":"Planted"})");
  struct Case {
    std::string what;
    std::string request;
    int status;
    std::string body;  // the answer's body, or its "error" member when it is JSON
  };
  // The oversized request declares one byte more than the limit but sends a single one, so the
  // refusal has to come from the declared length; a server waiting for the rest would not answer
  // in time. The request without the header is stopped by the guard although it has no body
  // either. "zz" is not a hexadecimal chunk size, which makes the chunked body unreadable.
  const std::vector<Case> cases = {
      {"gzip body", "POST /api/settings/save HTTP/1.1\r\n" + host +
                        "X-QMB: 1\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\nContent-Length: " +
                        std::to_string(gz.size()) + "\r\n\r\n" + gz,
       415, "Compressed request bodies are not accepted."},
      {"post without body or header", "POST /api/job/save HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", 403,
       "forbidden\n"},
      {"body over the limit", "POST /api/job/save HTTP/1.1\r\n" + host + "X-QMB: 1\r\nContent-Length: " +
                                  std::to_string(kMaxRequestBytes + 1) + "\r\n\r\n{",
       413, "The request is too large."},
      {"unreadable chunks", "POST /api/job/save HTTP/1.1\r\n" + host +
                                "X-QMB: 1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\nzz\r\n{}\r\n0\r\n\r\n",
       400, "Bad request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string answer = rawExchange(port_, c.request);
    ASSERT_FALSE(answer.empty());
    // The first 12 characters are "HTTP/1.1 " and the three digits of the status.
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status));
    std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
    // The guard answers in plain text; the other refusals are JSON with an "error" member.
    if (c.status == 403) {
      EXPECT_EQ(body, c.body);
    } else {
      EXPECT_NE(answer.find("Content-Type: application/json"), std::string::npos) << answer;
      auto j = ParseJSON(body);
      ASSERT_TRUE(j) << body;
      EXPECT_EQ(j->value("error", ""), c.body);
    }
  }
  EXPECT_EQ(store_->Get().Company, "");
}

TEST_F(ConsoleServer, LoginRoutesNeedASession) {
  // Even a method that the page does not use here meets the login check first.
  Reply r = call("GET", "/api/password");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "{\"error\":\"Please log in.\"}\n");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  // A made-up token is no session either.
  EXPECT_EQ(loginRouteStatus(std::string(48, 'a')), 401);
}

TEST_F(ConsoleServer, UnknownPathsGoToTheStaticRoute) {
  // API routes match exactly: a trailing slash or capitals turn the path into an unknown file
  // name. The foreign Host gets 404 and not 403, which shows that the guard does not cover the
  // static route. Paths that climb out of the folder are answered like any other unknown name.
  for (const std::string path : {"/api/ping/", "/api/nothing", "/API/ping", "/api/", "/nothing.js",
                                 "/../CMakeLists.txt", "/%2e%2e/CMakeLists.txt"}) {
    SCOPED_TRACE(path);
    Reply r = call("GET", path, "", {{"Host", "evil.example"}});
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
    EXPECT_EQ(r.header("Content-Security-Policy"), kContentSecurityPolicy);
  }
}

TEST_F(ConsoleServer, StaticRouteServesTheEmbeddedFrontEnd) {
  // Every file of ui/ as it stands in the source tree is served from memory
  // byte for byte, with the security headers, whatever the Host and method.
  std::filesystem::path ui = std::filesystem::path(VW_SOURCE_DIR) / "ui";
  size_t files = 0;
  if (std::filesystem::exists(ui)) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(ui)) {
      // Names with a leading dot are left out, so they must not be among the embedded files
      // either, or the count at the end would differ.
      if (!e.is_regular_file() || e.path().filename().string().front() == '.') continue;
      std::string rel = std::filesystem::relative(e.path(), ui).generic_string();
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream content;
      content << in.rdbuf();
      SCOPED_TRACE(rel);
      // A POST with a foreign Host and no header would be refused on an API route, but has to work
      // for a static file.
      Reply r = call("POST", "/" + rel, "", {{"Host", "evil.example"}, {"X-QMB", "-"}});
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, content.str());
      EXPECT_EQ(r.header("Content-Type"), contentTypeOf(rel));
      EXPECT_EQ(r.header("Cache-Control"), "no-store");
      EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
      EXPECT_EQ(r.header("Content-Security-Policy"), kContentSecurityPolicy);
      files++;
    }
  }
  // The loop finds files that are missing from the program. Only this count finds the opposite, a
  // file still embedded that ui/ no longer has.
  EXPECT_EQ(files, uiAssets().size()) << "the program carries exactly the files of ui/";

  Reply root = call("GET", "/", "", {{"Host", "evil.example:80"}});
  const Asset* index = findAsset("index.html");
  // The comparisons below need the start page, so without it the rest of the test is skipped.
  if (!index) GTEST_SKIP() << "ui/index.html is not written yet";
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.body, index->bytes());
  EXPECT_EQ(root.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(root.header("X-Frame-Options"), "DENY");
  EXPECT_EQ(root.header("Content-Security-Policy"), kContentSecurityPolicy);
}

TEST_F(ConsoleServer, SetupWithPasswordThenLoginAndLogout) {
  Reply s = session();
  EXPECT_EQ(s.json(), (Json{{"setup_needed", true},
                            {"logged_in", false},
                            {"no_password", false},
                            {"version", "2.2.1"},
                            {"computer", "PC1"}}));

  // Five bytes are too few; three characters of two bytes each are enough.
  Reply shortPw = post("/api/setup", {{"password", "abcde"}});
  EXPECT_EQ(shortPw.status, 400);
  EXPECT_EQ(shortPw.json()["error"], "Password must be at least 6 characters.");
  Reply setup = post("/api/setup", {{"password", "äöü"}});
  ASSERT_EQ(setup.status, 204);
  EXPECT_EQ(setup.body, "");
  std::string first = setup.token();
  EXPECT_EQ(first.size(), 48u);
  // Max-Age is in seconds: 43200 is twelve hours, the same span after which the server itself ends
  // a session.
  EXPECT_EQ(setup.header("Set-Cookie"),
            "qmb_session=" + first + "; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict");

  // The record holds the hash of the password with the stored salt.
  auto console = store_->Get().Console;
  EXPECT_TRUE(console.SetupDone);
  EXPECT_FALSE(console.NoPassword);
  // The salt is stored as base64 but hashed as raw bytes, so it must be decoded before the hash
  // can be worked out again.
  auto salt = Base64Decode(console.Salt);
  ASSERT_TRUE(salt);
  EXPECT_EQ(salt->size(), 16u);
  EXPECT_EQ(console.Hash, hashPassword("äöü", *salt));

  // Setup needs no login, so it must work only once; otherwise a second call could replace the
  // password. The request is sent twice, first to check the text and then the status.
  EXPECT_EQ(post("/api/setup", {{"password", "another1"}}).json()["error"],
            "Already set up. Please log in.");
  EXPECT_EQ(post("/api/setup", {{"password", "another1"}}).status, 409);

  EXPECT_TRUE(session(first).json()["logged_in"]);
  EXPECT_FALSE(session().json()["logged_in"]);
  EXPECT_FALSE(session().json()["setup_needed"]);

  Reply wrong = login("äöü!");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.json()["error"], "Wrong password.");
  EXPECT_FALSE(wrong.has("Set-Cookie"));
  // A wrong password costs one wait of 700 ms, and the setup calls before it have added none.
  ASSERT_EQ(sleepCount(), 1u);
  EXPECT_EQ(sleeps_[0], std::chrono::milliseconds(700));

  Reply right = login("äöü");
  ASSERT_EQ(right.status, 204);
  std::string second = right.token();
  EXPECT_NE(second, first);
  EXPECT_EQ(loginRouteStatus(second), 400);  // past the guard: the handler answered
  EXPECT_EQ(loginRouteStatus(first), 400);

  // Two sessions are open at this point, one from setup and one from the login, so the test can
  // see which of them the logout ends.
  Reply out = call("POST", "/api/logout", "{}", {}, second);
  EXPECT_EQ(out.status, 204);
  EXPECT_EQ(out.header("Set-Cookie"), "qmb_session=; Path=/; Max-Age=0");
  EXPECT_EQ(loginRouteStatus(second), 401);
  EXPECT_EQ(loginRouteStatus(first), 400);  // only that session ended

  // Logging out without a session still succeeds and clears the cookie, so a browser with an
  // expired one gets no error.
  Reply outBare = call("POST", "/api/logout");
  EXPECT_EQ(outBare.status, 204);
  EXPECT_EQ(outBare.header("Set-Cookie"), "qmb_session=; Path=/; Max-Age=0");
}

TEST_F(ConsoleServer, NoPasswordMode) {
  Reply setup = post("/api/setup", {{"no_password", true}});
  ASSERT_EQ(setup.status, 204);
  auto console = store_->Get().Console;
  EXPECT_TRUE(console.SetupDone);
  EXPECT_TRUE(console.NoPassword);
  // Neither hash nor salt is kept in this mode, which leaves nothing for a login to be compared
  // with.
  EXPECT_EQ(console.Hash, "");
  EXPECT_EQ(console.Salt, "");

  Reply s = session();
  EXPECT_EQ(s.json()["logged_in"], true);
  EXPECT_EQ(s.json()["no_password"], true);
  EXPECT_EQ(s.json()["setup_needed"], false);
  // Every login route passes without a cookie...
  Reply change = post("/api/password", {{"new", "short"}});
  // The complaint is about the new password and not about the login, so the request got past the
  // session check without a cookie.
  EXPECT_EQ(change.status, 400);
  EXPECT_EQ(change.json()["error"], "New password must be at least 6 characters.");
  // ...and a login is always wrong, and counted.
  EXPECT_EQ(login("").status, 401);
  EXPECT_EQ(login("anything").status, 401);
  // Two wrong attempts stay below the limit of five, so the login at the end of this test is not
  // held back.
  EXPECT_EQ(sleepCount(), 2u);

  // Leaving no-password mode needs no current password.
  Reply set = post("/api/password", {{"new", "secret1"}});
  ASSERT_EQ(set.status, 204);
  // As soon as a password is set, a request without a cookie counts as logged out; the one who set
  // it goes on with the new token.
  EXPECT_FALSE(session().json()["logged_in"]);
  EXPECT_TRUE(session(set.token()).json()["logged_in"]);
  EXPECT_EQ(login("secret1").status, 204);
}

TEST_F(ConsoleServer, SessionsLastTwelveHoursFromTheirStart) {
  ASSERT_EQ(post("/api/setup", {{"password", "secret1"}}).status, 204);
  std::string token = login("secret1").token();
  // The clock now stands one second before the end of the session.
  clock_.Advance(std::chrono::hours(12) - std::chrono::seconds(1));
  EXPECT_EQ(loginRouteStatus(token), 400);  // use does not extend it
  // This makes it twelve hours and one second since the login. If the request just before had
  // renewed the session, it would still be valid now.
  clock_.Advance(std::chrono::seconds(2));
  Reply r = post("/api/password", Json::object(), token);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.json()["error"], "Please log in.");
  EXPECT_FALSE(session(token).json()["logged_in"]);

  // The next new session sweeps the expired ones (setup's and the login's)
  // out of the table.
  EXPECT_EQ(srv_->sessionCountForTest(), 2u);
  std::string fresh = login("secret1").token();
  EXPECT_EQ(srv_->sessionCountForTest(), 1u);
  EXPECT_EQ(loginRouteStatus(fresh), 400);
}

TEST_F(ConsoleServer, WrongLoginsAreThrottled) {
  ASSERT_EQ(post("/api/setup", {{"password", "secret1"}}).status, 204);
  // The clock does not move in this loop, so all five attempts fall at the same moment. Each is
  // still checked and answered with 401; the block starts after the fifth.
  for (int i = 0; i < 5; i++) EXPECT_EQ(login("wrong").status, 401) << i;
  EXPECT_EQ(sleepCount(), 5u);

  // Within 30 seconds of the fifth: refused without a check or a wait, and
  // the window does not move.
  clock_.Advance(std::chrono::seconds(29));
  // The right password is sent on purpose: the 429 shows that it is not even looked at while the
  // block lasts.
  Reply refused = login("secret1");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.json()["error"], "Too many wrong attempts. Wait 30 seconds and try again.");
  EXPECT_EQ(sleepCount(), 5u);

  // 31 seconds after the fifth: checked; wrong again opens a new window.
  clock_.Advance(std::chrono::seconds(2));
  // 29 and 2 seconds make 31 since the fifth attempt, so this one is checked again. The count has
  // not gone back to zero, and a single wrong password is enough to start the next block.
  EXPECT_EQ(login("wrong").status, 401);
  clock_.Advance(std::chrono::seconds(1));
  // One second into the new block, even the right password is refused.
  EXPECT_EQ(login("secret1").status, 429);

  // After that window a right login gets through and clears the count.
  clock_.Advance(std::chrono::seconds(30));
  // 1 and 30 seconds make 31 since the last wrong attempt, so the login is checked again.
  EXPECT_EQ(login("secret1").status, 204);
  // Five checked attempts in a row show that the count was cleared. Had it been kept, the second
  // one would already get 429.
  for (int i = 0; i < 5; i++) EXPECT_EQ(login("wrong").status, 401) << i;
  EXPECT_EQ(login("secret1").status, 429);
}

TEST_F(ConsoleServer, ParallelGuessesStayWithinTheLimit) {
  ASSERT_EQ(post("/api/setup", {{"password", "secret1"}}).status, 204);
  constexpr int kGuesses = 12;
  std::vector<std::future<int>> replies;
  for (int i = 0; i < kGuesses; i++) {
    // The async policy gives each guess its own thread, so the requests overlap. Checking the
    // limit and counting the attempt have to act as one step: if several guesses could pass the
    // check while the count stood at four, more than five would be answered with 401.
    replies.push_back(std::async(std::launch::async, [this, i] {
      return login("guess" + std::to_string(i)).status;
    }));
  }
  // Any other status lands in neither counter, so the two exact sums also show that all twelve
  // requests were answered as expected.
  int wrong = 0, refused = 0;
  for (auto& f : replies) {
    int st = f.get();
    if (st == 401) wrong++;
    if (st == 429) refused++;
  }
  EXPECT_EQ(wrong, 5);
  EXPECT_EQ(refused, kGuesses - 5);
}

TEST_F(ConsoleServer, PasswordChangeEndsOtherSessions) {
  Reply setup = post("/api/setup", {{"password", "secret1"}});
  // One session belongs to setup and one to a login. The first makes the change and the second
  // stands for another browser.
  std::string a = setup.token();
  std::string b = login("secret1").token();

  Reply badOld = post("/api/password", {{"old", "nope"}, {"new", "secret2"}}, a);
  EXPECT_EQ(badOld.status, 400);
  EXPECT_EQ(badOld.json()["error"], "The current password is wrong.");
  EXPECT_EQ(sleepCount(), 0u);  // not slowed down, not counted
  Reply shortNew = post("/api/password", {{"old", "secret1"}, {"new", "12345"}}, a);
  EXPECT_EQ(shortNew.status, 400);
  EXPECT_EQ(shortNew.json()["error"], "New password must be at least 6 characters.");
  EXPECT_EQ(loginRouteStatus(b), 400);  // refusals change nothing

  std::string oldSalt = store_->Get().Console.Salt;
  // Member names match without regard to case.
  Reply changed = post("/api/password", {{"OLD", "secret1"}, {"New", "secret2"}}, a);
  ASSERT_EQ(changed.status, 204);
  // The change hands out a new token, since it ends all the earlier sessions, including the one
  // that asked for it. Whoever changes the password must go on with this one.
  std::string c = changed.token();
  EXPECT_EQ(c.size(), 48u);
  EXPECT_NE(store_->Get().Console.Salt, oldSalt);  // a fresh salt
  EXPECT_EQ(loginRouteStatus(b), 401);
  EXPECT_EQ(loginRouteStatus(a), 401);
  EXPECT_EQ(loginRouteStatus(c), 400);
  EXPECT_EQ(login("secret1").status, 401);
  EXPECT_EQ(login("secret2").status, 204);

  // To no-password mode: everybody is let in.
  ASSERT_EQ(post("/api/password", {{"old", "secret2"}, {"no_password", true}}, c).status, 204);
  EXPECT_EQ(store_->Get().Console.Hash, "");
  // In no-password mode an empty token is enough: 400 comes from the handler, past the login
  // check.
  EXPECT_EQ(loginRouteStatus(""), 400);
}

TEST_F(ConsoleServer, ResetFlagForgetsPasswordAndSessions) {
  std::string token = post("/api/setup", {{"password", "secret1"}}).token();
  ASSERT_EQ(loginRouteStatus(token), 400);
  ASSERT_TRUE(platform::WriteWholeFile(resetFlag(), "reset"));
  // Pins the flag's name and place: a file called reset-password.flag directly in the fixture's
  // folder.
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/reset-password.flag"));

  // The flag is applied before the session is looked up, so a token that worked a moment ago is
  // refused by the very request that finds the flag.
  Reply r = post("/api/password", Json::object(), token);
  EXPECT_EQ(r.status, 401);
  // The flag is removed once it has been applied. If it stayed, the next password would be
  // forgotten again.
  EXPECT_FALSE(platform::Exists(resetFlag()));
  auto console = store_->Get().Console;
  EXPECT_FALSE(console.SetupDone);
  EXPECT_EQ(console.Hash, "");
  EXPECT_EQ(console.Salt, "");
  EXPECT_TRUE(session().json()["setup_needed"]);

  // "/api/session" applies the flag too.
  std::string again = post("/api/setup", {{"password", "secret2"}}).token();
  // Setup has worked again after the first reset, so a new password and session exist for the
  // second flag to clear.
  ASSERT_TRUE(platform::WriteWholeFile(resetFlag(), "reset"));
  Reply s = session(again);
  EXPECT_EQ(s.json()["setup_needed"], true);
  EXPECT_EQ(s.json()["logged_in"], false);
  EXPECT_FALSE(platform::Exists(resetFlag()));
  // The token stays invalid after the reset, even though the flag itself is gone by now.
  EXPECT_EQ(loginRouteStatus(again), 401);
}

}  // namespace
}  // namespace vw::console

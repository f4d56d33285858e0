// The settings page's test e-mail, sent to a real mail server on loopback.
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/text.h"
#include "console_fixture.h"
#include "engine_mail_fixture.h"
#include "platform/winsys.h"

namespace vw::console {
namespace {

using testing::Reply;

// Drives the console's test-mail route from end to end: the cases post settings to /api/email/test
// over HTTP, while a mail server running beside the console records the logins and messages that
// reach it. The assertions compare the HTTP answer with those records and with the settings store.
// The mail server has to be ready before email() is called, because the request must carry the
// port it listens on. TearDown stops it before the console fixture goes.
class ConsoleMail : public testing::ConsoleFixture {
 protected:
  void SetUp() override {
    ConsoleFixture::SetUp();
    openConsole();
    server_.Start(root_);
    ASSERT_TRUE(server_.Ready());
  }
  void TearDown() override {
    server_.Stop();
    ConsoleFixture::TearDown();
  }
  // Settings of the plain loopback listener, which takes AUTH in the clear.
  Json email() {
    // Reports are switched off here, so a mail that still goes out shows that the test route does
    // not depend on "enabled".
    return Json{{"enabled", false},
                {"host", "127.0.0.1"},
                {"port", server_.Port("plain")},
                {"security", "plain"},
                {"user", "ann@example.test"},
                {"from", "backup@office.test"},
                {"to", "boss@office.test"},
                {"when", "failure"}};
  }
  engine::testing::MailServer server_;
};

TEST_F(ConsoleMail, TestMailUsesTheRequestsSettings) {
  // The whole settings record is kept as text, so a change to any member would show in the
  // comparison at the end.
  std::string before = DumpJSON(store_->Get().ToJSON());
  Reply r = post("/api/email/test", {{"email", email()}, {"email_pass", "s3cret pass"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), (Json{{"message", "Test email sent to boss@office.test"}}));
  auto msgs = server_.Records("message");
  ASSERT_EQ(msgs.size(), 1u);
  auto data = Base64Decode(msgs[0].value("data", ""));
  ASSERT_TRUE(data);
  auto mail = engine::testing::ReceivedMail::Parse(*data);
  EXPECT_EQ(mail.Header("Subject"), "Vaultwick: test email from PC1");
  std::string b64;
  // The body is base64 that may be wrapped over several lines; they are joined without breaks and
  // decoded as one string.
  for (const auto& l : mail.bodyLines) b64 += l;
  auto body = Base64Decode(b64);
  ASSERT_TRUE(body) << *data;
  EXPECT_NE(body->find("Email reports from <b>PC1</b> are working."), std::string::npos) << *body;
  // Nothing is saved.
  EXPECT_EQ(DumpJSON(store_->Get().ToJSON()), before);
}

TEST_F(ConsoleMail, TestMailFallsBackToTheStoredPassword) {
  auto stored = platform::protect("s3cret pass");
  ASSERT_TRUE(stored);
  // Host, port and user are the same as in email(). That match is what allows an empty password in
  // the request to fall back to this stored one.
  ASSERT_TRUE(store_->Update([&](engine::Settings& s) {
    s.Email.Host = "127.0.0.1";
    s.Email.Port = server_.Port("plain");
    s.Email.User = "ann@example.test";
    s.Email.PassEnc = *stored;
    return Ok();
  }));
  Json e = email();
  e["pass_enc"] = "b64:d3Jvbmc=";  // a stored form sent by the browser is not used
  EXPECT_EQ(post("/api/email/test", {{"email", e}, {"email_pass", ""}}).status, 200);
  auto auths = server_.Records("auth");
  ASSERT_FALSE(auths.empty());
  EXPECT_EQ(auths.back()["ok"], true);

  // The stored password would have logged in, so this failure shows that a password given in the
  // request takes its place.
  Reply wrong = post("/api/email/test", {{"email", email()}, {"email_pass", "wrong"}});
  EXPECT_EQ(wrong.status, 400);
  EXPECT_TRUE(HasPrefix(wrong.error(), "email login failed: ")) << wrong.error();

  // A request naming another server or user never receives the stored
  // password: it is asked for one and nothing is sent.
  const size_t sent = server_.Records("auth").size();
  for (const char* member : {"host", "port", "user"}) {
    SCOPED_TRACE(member);
    Json other = email();
    if (std::string(member) == "host") other["host"] = "localhost";
    // Nothing has to listen on the neighbouring port, since the expected answer is the refusal and
    // not a connection error.
    if (std::string(member) == "port") other["port"] = server_.Port("plain") + 1;
    if (std::string(member) == "user") other["user"] = "eve@example.test";
    Reply r = post("/api/email/test", {{"email", other}, {"email_pass", ""}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.error(), "The e-mail server or user name changed: enter the password again.");
  }
  EXPECT_EQ(server_.Records("auth").size(), sent);
}

}  // namespace
}  // namespace vw::console

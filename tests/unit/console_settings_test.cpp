// The settings routes and the logon to a network share over real HTTP.
#include <gtest/gtest.h>

#include <filesystem>

#include "console_fixture.h"
#include "platform/drives.h"
#include "platform/winsys.h"

namespace vw::console {
namespace {

using testing::Reply;

// Drives the settings and share logon routes with HTTP requests and checks both the reply and what
// the settings store holds afterwards. Tests seed the store directly through store_->Update or by
// an earlier save. Where a refused request must leave nothing behind, settingsText() is taken
// before and after it and compared. Passwords are stored in protected form, so clear() turns them
// back before they are compared. SetUp opens the console only once the base fixture is up, and
// TearDown drops the share before the base fixture goes.
class ConsoleSettings : public testing::ConsoleFixture {
 protected:
  void SetUp() override {
    ConsoleFixture::SetUp();
    openConsole();
  }
  void TearDown() override {
    // Runs after each test of this fixture, though only ShareLogon asks for a logon, so it also
    // has to cope with a share that was never connected.
    platform::disconnectShare("\\\\nas\\backup");
    ConsoleFixture::TearDown();
  }
  // Gives a marker text when the stored form cannot be unprotected, so a comparison fails with a
  // readable message instead of dereferencing an empty result.
  std::string clear(const std::string& stored) {
    auto pw = platform::unprotect(stored);
    return pw ? *pw : "<unreadable>";
  }
  // Equal texts before and after a request mean that no setting written by ToJSON has changed.
  std::string settingsText() { return DumpJSON(store_->Get().ToJSON()); }
};

TEST_F(ConsoleSettings, ReadingHidesStoredPasswords) {
  auto mail = platform::protect("mail-pw");
  auto share = platform::protect("share-pw");
  ASSERT_TRUE(mail && share);
  // Seeded in the store and not through the save route, so a failure here points at the reading
  // side.
  ASSERT_TRUE(store_->Update([&](engine::Settings& s) {
    s.Email.Host = "smtp.example.com";
    s.Email.PassEnc = *mail;
    s.Network = {{"\\\\nas\\backup", "ann", *share}, {"\\\\nas\\open", "", ""}};
    s.Company = "Acme";
    return Ok();
  }));
  Json got = get("/api/settings").json();
  EXPECT_EQ(got["email"]["host"], "smtp.example.com");
  // The key itself must be absent, not just empty. The page learns only from email_has_pass that a
  // password is stored.
  EXPECT_FALSE(got["email"].contains("pass_enc"));
  EXPECT_EQ(got["email_has_pass"], true);
  // The whole array is compared, so a protected password left in an entry would fail the test as
  // an extra member. The second share has an empty PassEnc and therefore has_pass false.
  EXPECT_EQ(got["network"],
            Json::parse(R"([{"path":"\\\\nas\\backup","user":"ann","has_pass":true},)"
                        R"({"path":"\\\\nas\\open","user":"","has_pass":false}])"));
  // The update above did not touch catch_up and max_parallel, so these are the values the store
  // already had.
  EXPECT_EQ(got["catch_up"], true);
  EXPECT_EQ(got["max_parallel"], 2);
  EXPECT_EQ(got["company"], "Acme");
  EXPECT_EQ(got["no_password"], true);
  EXPECT_EQ(got["data_dir"], platform::dataDir());
  EXPECT_EQ(got["version"], "2.2.1");
  EXPECT_EQ(got["computer"], "PC1");
  EXPECT_EQ(got["os"], platform::osName());
}

TEST_F(ConsoleSettings, SaveChangesOnlyWhatItCarries) {
  std::string before = settingsText();
  EXPECT_EQ(post("/api/settings/save", {{"catch_up", false}}).status, 204);
  auto s = store_->Get();
  EXPECT_FALSE(s.CatchUp);
  // Put back in the local copy only. If the text then equals the one from before, catch_up is the
  // only setting the save changed.
  s.CatchUp = true;
  EXPECT_EQ(DumpJSON(s.ToJSON()), before);

  // Values out of range are ignored without an error: the reply is 204 and the old 2 stays. 5 is
  // just one above the 4 that is accepted below.
  for (int bad : {0, 5, -1}) {
    EXPECT_EQ(post("/api/settings/save", {{"max_parallel", bad}}).status, 204);
    EXPECT_EQ(store_->Get().MaxParallel, 2);
  }
  EXPECT_EQ(post("/api/settings/save", {{"max_parallel", 4}, {"company", "  Acme  "}}).status,
            204);
  EXPECT_EQ(store_->Get().MaxParallel, 4);
  EXPECT_EQ(store_->Get().Company, "Acme");
  // A null counts as a member that was not sent: it neither clears the name nor fails. A wrong
  // type, like the text sent for catch_up below, refuses the request.
  EXPECT_EQ(post("/api/settings/save", {{"company", nullptr}}).status, 204);
  EXPECT_EQ(store_->Get().Company, "Acme");

  EXPECT_EQ(call("POST", "/api/settings/save", "{").error(), "Bad request");
  EXPECT_EQ(post("/api/settings/save", {{"catch_up", "yes"}}).error(), "Bad request");
  // A body nested a hundred thousand deep once took the service down.
  const std::string deep = "{\"company\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // The brackets balance, so a parser that calls itself for each level would go 100,000 calls deep
  // before it met an error. The reply must be the same as for the cut-off text above.
  EXPECT_EQ(call("POST", "/api/settings/save", deep).error(), "Bad request");
  EXPECT_EQ(store_->Get().Company, "Acme");
}

TEST_F(ConsoleSettings, EmailPasswordIsKeptUnlessGiven) {
  Json email = {{"enabled", true}, {"host", "smtp.example.com"}, {"port", 0},
                {"security", "ssl"}, {"user", "u"}, {"from", "a@example.com"},
                {"to", "b@example.com"}, {"when", "always"}};
  ASSERT_EQ(post("/api/settings/save", {{"email", email}, {"email_pass", "mail-pw"}}).status, 204);
  auto e = store_->Get().Email;
  // The request carried port 0, which is stored as 587, also when the security is ssl.
  EXPECT_EQ(e.Port, 587);
  EXPECT_EQ(e.Security, "ssl");
  EXPECT_EQ(clear(e.PassEnc), "mail-pw");

  email["pass_enc"] = "b64:aGFja2Vk";  // a stored form from outside is not taken
  email["security"] = "starttls";
  // An empty email_pass keeps the stored password. Port 0 is sent again and must count as the
  // stored 587, or this save would be refused like the changed port below. Security changes from
  // ssl to starttls and the password stays, so the mode is not part of what binds it.
  ASSERT_EQ(post("/api/settings/save", {{"email", email}, {"email_pass", ""}}).status, 204);
  EXPECT_EQ(clear(store_->Get().Email.PassEnc), "mail-pw");

  // The stored password goes only to the server and user it was saved for.
  struct Case {
    std::string what;
    std::string host;
    int port;
    std::string user;
    int status;
    std::string pass;  // the stored password afterwards
  };
  // The order matters, as each case is compared with what the earlier ones left stored. The three
  // refusals change nothing, so they all meet the same server and user. The last case is accepted
  // and empties the password, after which there would be nothing left to keep.
  const std::vector<Case> cases = {
      {"host case and blanks", " SMTP.example.com ", 587, "u", 204, "mail-pw"},
      {"another host", "smtp2.example.com", 587, "u", 400, "mail-pw"},
      {"another port", "smtp.example.com", 465, "u", 400, "mail-pw"},
      {"another user", "smtp.example.com", 587, "v", 400, "mail-pw"},
      {"no user needs no password", "smtp2.example.com", 25, "", 204, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    email["host"] = c.host;
    email["port"] = c.port;
    email["user"] = c.user;
    Reply r = post("/api/settings/save", {{"email", email}, {"email_pass", ""}});
    EXPECT_EQ(r.status, c.status);
    if (c.status == 400) {
      EXPECT_EQ(r.error(), "The e-mail server or user name changed: enter the password again.");
    }
    e = store_->Get().Email;
    // When no password is expected, the raw field is compared: it must really be empty and not
    // hold the protected form of an empty text.
    EXPECT_EQ(c.pass.empty() ? e.PassEnc : clear(e.PassEnc), c.pass);
  }
  // With its password given, the new server is taken.
  email["host"] = "smtp2.example.com";
  // The port is still 25 from the last case, so this save differs from the stored settings only in
  // its user and password.
  email["user"] = "u";
  ASSERT_EQ(post("/api/settings/save", {{"email", email}, {"email_pass", "pw2"}}).status, 204);
  EXPECT_EQ(clear(store_->Get().Email.PassEnc), "pw2");
}

TEST_F(ConsoleSettings, ReportsThatCannotBeSentAreNotSwitchedOn) {
  // The user is empty, so no password is involved and a refusal can come only from the member that
  // a case spoils.
  const Json good = {{"enabled", true}, {"host", "smtp.example.com"}, {"port", 587},
                     {"security", "starttls"}, {"user", ""}, {"from", "a@example.com"},
                     {"to", "b@example.com"}, {"when", "failure"}};
  struct Case {
    const char* member;
    const char* value;
  };
  // Each case spoils one member: a missing host or recipient, or an address without an @ sign.
  const Case cases[] = {
      {"host", ""},
      {"to", ""},
      {"to", "nobody"},
      {"from", "office"},
  };
  const engine::EmailSettings original = store_->Get().Email;
  for (const Case& c : cases) {
    const std::string before = settingsText();
    Json email = good;
    email[c.member] = c.value;
    // The same sentence as the test mail of these settings.
    const std::string tested = post("/api/email/test", {{"email", email}}).error();
    ASSERT_FALSE(tested.empty()) << c.member;
    // catch_up would be accepted on its own. It is sent along to show that one bad part also holds
    // back the good ones.
    Reply saved = post("/api/settings/save", {{"email", email}, {"catch_up", false}});
    EXPECT_EQ(saved.status, 400) << c.member;
    EXPECT_EQ(saved.error(), tested) << c.member;
    EXPECT_EQ(settingsText(), before) << c.member << ": nothing of the request is saved";

    // Switched off, the same settings are kept for later.
    email["enabled"] = false;
    EXPECT_EQ(post("/api/settings/save", {{"email", email}}).status, 204) << c.member;
    // The save just above stored the spoiled settings, so the original ones are put back for the
    // next case to start from.
    ASSERT_TRUE(store_->Update([&](engine::Settings& s) {
      s.Email = original;
      return Ok();
    }));
  }
  EXPECT_EQ(post("/api/settings/save", {{"email", good}}).status, 204);
  EXPECT_TRUE(store_->Get().Email.Enabled);
}

TEST_F(ConsoleSettings, NetworkListReplacesTheSavedOne) {
  auto old = platform::protect("old-pw");
  ASSERT_TRUE(old);
  ASSERT_TRUE(store_->Update([&](engine::Settings& s) {
    s.Network = {{"\\\\NAS\\Backup", "ann", *old}, {"\\\\other\\x", "bob", *old}};
    return Ok();
  }));
  // The first path loses its blanks and trailing backslashes and becomes \\nas\backup. That
  // matches the saved \\NAS\Backup without regard to case, so the empty pass keeps the old
  // password. \\other\x is not sent and drops out of the list.
  Json network = Json::array({{{"path", "  \\\\nas\\backup\\\\ "}, {"user", " ann "}, {"pass", ""}},
                              {{"path", "\\\\new\\share"}, {"user", "eve"}, {"pass", "new-pw"}}});
  ASSERT_EQ(post("/api/settings/save", {{"network", network}}).status, 204);
  auto n = store_->Get().Network;
  ASSERT_EQ(n.size(), 2u);
  EXPECT_EQ(n[0].Path, "\\\\nas\\backup");
  EXPECT_EQ(n[0].User, "ann");
  EXPECT_EQ(clear(n[0].PassEnc), "old-pw");  // same share in other letters
  EXPECT_EQ(n[1].Path, "\\\\new\\share");
  EXPECT_EQ(clear(n[1].PassEnc), "new-pw");

  // One malformed entry refuses the whole request.
  std::string before = settingsText();
  // The first entry is well formed and the second lacks the two leading backslashes. A handler
  // that stored parts as it went would leave the share, catch_up or the host behind in
  // settingsText().
  Json bad = Json::array({{{"path", "\\\\ok\\share"}}, {{"path", "nas\\backup"}}});
  Reply r = post("/api/settings/save",
                 {{"network", bad}, {"catch_up", false}, {"email", {{"host", "x"}}}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.error(), "Network path must look like \\\\server\\share");
  EXPECT_EQ(settingsText(), before);
}

TEST_F(ConsoleSettings, ShareLogon) {
  struct Case {
    Json req;
    std::string error;
  };
  // The cases go from the form of the path, through a missing share name and a user of blanks
  // only, to a complete request whose logon fails.
  const Case refusals[] = {
      {{{"path", "nas\\backup"}, {"user", "ann"}}, "Type the network folder like \\\\192.168.1.10\\Backup"},
      {{{"path", "\\"}, {"user", "ann"}}, "Type the network folder like \\\\192.168.1.10\\Backup"},
      {{{"path", "\\\\nas"}, {"user", "ann"}}, "Include the shared folder name, e.g. \\\\NAS\\Backup"},
      {{{"path", "\\\\nas\\backup"}, {"user", "  "}}, "Enter the NAS username."},
      {{{"path", "\\\\nas\\backup"}, {"user", "ann"}, {"pass", "wrong"}},
       "Login failed: network username or password is wrong for \\\\nas\\backup"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(DumpJSON(c.req));
    Reply r = post("/api/net/connect", c.req);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.error(), c.error);
  }
  // A refused logon leaves no entry, not even the last one, whose path and user were in order.
  EXPECT_TRUE(store_->Get().Network.empty());

  // The folder behind \\nas\backup. Its subfolder has to exist because the route also opens the
  // requested folder after the logon.
  std::filesystem::create_directories(path("nas-backup/sub"));
  Reply ok = post("/api/net/connect",
                  {{"path", "\\\\nas\\backup\\sub\\"}, {"user", " ann "}, {"pass", "secret"}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json(), (Json{{"ok", true}, {"share", "\\\\nas\\backup"}}));
  auto n = store_->Get().Network;
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].Path, "\\\\nas\\backup");
  EXPECT_EQ(n[0].User, "ann");
  EXPECT_EQ(clear(n[0].PassEnc), "secret");

  // A folder that the share does not hold: logged in, but refused.
  Reply missing = post("/api/net/connect",
                       {{"path", "\\\\nas\\backup\\nothing"}, {"user", "ann"}, {"pass", "secret"}});
  EXPECT_EQ(missing.status, 400);
  // rfind from position 0 matches only at the start of the text. The reason after the colon is
  // left open.
  EXPECT_EQ(missing.error().rfind("Logged in, but \\\\nas\\backup\\nothing cannot be opened: ", 0),
            0u)
      << missing.error();
}

}  // namespace
}  // namespace vw::console

// The SMTP sender against a real SMTP server (aiosmtpd) on loopback, the
// report body, the report rule of backup runs, and the size and duration
// texts.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <regex>
#include <thread>

#include "base/clock.h"
#include "engine/email.h"
#include "engine/format.h"
#include "engine/history.h"
#include "engine/report.h"
#include "engine_mail_fixture.h"
#include "platform/winsys.h"

namespace vw::engine {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::DecodeEncodedWords;
using testing::MailServer;
using testing::ReceivedMail;

// ---- Sizes and durations -------------------------------------------------------

TEST(FormatTest, HumanBytesUsesBinaryUnits) {
  // The unit is picked from the exact size before rounding, so 1048575 stays in KB and prints as
  // "1024 KB", not "1.0 MB". KB has no decimals, MB and GB have one, TB has two. A negative size
  // means not known. INT64_MAX is just under 2^63, and 2^63 / 2^40 = 8388608.
  struct Case {
    int64_t in;
    const char* want;
  } cases[] = {
      {-1, "unknown"},
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1 KB"},
      {1536, "2 KB"},  // 1.5 rounds to the even 2
      {2560, "2 KB"},  // 2.5 too
      {1048575, "1024 KB"},
      {1048576, "1.0 MB"},
      {1073741823, "1024.0 MB"},
      {1073741824, "1.0 GB"},
      {1099511627776LL, "1.00 TB"},
      {1649267441664LL, "1.50 TB"},
      {INT64_MAX, "8388608.00 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(humanBytes(c.in), c.want) << c.in;
}

// Rounding comes before the form is chosen: 59.5 s becomes 60 s and so "1m 00s", and 3599.5 s
// becomes 3600 s and so "1h 00m". The hour form drops the seconds without rounding the minutes, so
// 3h 5min 59s stays "3h 05m". Hours never turn into days: 27 hours print as "27h 00m".
TEST(FormatTest, FmtDurRoundsToSecondsAndPicksItsForm) {
  struct Case {
    std::chrono::nanoseconds in;
    const char* want;
  } cases[] = {
      {0s, "0s"},
      {400ms, "0s"},
      {1500ms, "2s"},
      {45s, "45s"},
      {59400ms, "59s"},
      {59500ms, "1m 00s"},  // the half rounds up into the minute form
      {61s, "1m 01s"},
      {3599s, "59m 59s"},
      {3599500ms, "1h 00m"},
      {3h + 5min, "3h 05m"},
      {3h + 5min + 59s, "3h 05m"},
      {27h, "27h 00m"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmtDur(c.in), c.want) << c.in.count();
}

// ---- Addresses -------------------------------------------------------------------

TEST(MailAddressTest, SplitAddrsKeepsPiecesWithAnAtSign) {
  // Semicolon, comma and blank all separate, and runs of them leave no empty pieces. "word" is
  // dropped because it has no at sign, so a text made of separators alone gives an empty list.
  struct Case {
    const char* in;
    std::vector<std::string> want;
  } cases[] = {
      {"a@x.test;b@x.test, c@x.test  word", {"a@x.test", "b@x.test", "c@x.test"}},
      {"", {}},
      {" ,; ", {}},
      {"boss@x.test", {"boss@x.test"}},
      // Only the blank separates: a tab stays inside its piece.
      {"a@x.test\tb@x.test", {"a@x.test\tb@x.test"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitAddrs(c.in), c.want) << c.in;
}

// Port 0 stands for "not set" and becomes 587. An IPv6 host has colons of its own, so without the
// brackets the port could not be told from the last group of the address.
TEST(MailAddressTest, ServerAddressDefaultsThePortAndBracketsIPv6) {
  struct Case {
    const char* host;
    int port;
    const char* want;
  } cases[] = {
      {"mail.office.test", 0, "mail.office.test:587"},
      {"mail.office.test", 465, "mail.office.test:465"},
      {"::1", 25, "[::1]:25"},
      {"fe80::1", 0, "[fe80::1]:587"},
  };
  for (const auto& c : cases) {
    EmailSettings s;
    s.Host = c.host;
    s.Port = c.port;
    EXPECT_EQ(mailServerAddress(s), c.want);
  }
}

// ---- The report body ---------------------------------------------------------------

// A simulated computer "OFFICE-PC" with its data folder and machine key in a
// temporary folder.
class MachineTest : public ::testing::Test {
 protected:
  // Each test gets its own folder, so history or keys written by one test are not seen by the
  // next. The "c" directory must exist before the machine is installed, because drive C of the
  // description is mapped to it and QMB_DATA lies on that drive.
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/vw-mail-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    std::filesystem::create_directories(root_ + "/c");
    InstallMachine("OFFICE-PC");
    setenv("QMB_DATA", "C:\\data", 1);
  }
  // The environment variable and the installed machine belong to the whole process and would
  // otherwise carry over into later tests. The error code overload keeps a failed removal from
  // throwing out of the teardown.
  void TearDown() override {
    unsetenv("QMB_DATA");
    platform::SetMachine(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // Writes the description to machine.json, loads it back and makes it the machine of the process.
  // A test may call this again after SetUp to change the computer name: the same file is
  // overwritten and the new machine replaces the old one, while the folder and QMB_DATA stay as
  // they are.
  void InstallMachine(const std::string& computerName) {
    Json desc = {
        {"computer_name", computerName},
        {"environment", {{"SystemDrive", "C:"}, {"SystemRoot", "C:\\Windows"}, {"ProgramData", "C:\\ProgramData"}}},
        {"drives", Json::array({{{"letter", "C"}, {"host", "c"}, {"type", "fixed"}}})},
        {"state_dir", "state"},
    };
    std::string file = root_ + "/machine.json";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // LoadMachine opens the file.
    std::ofstream(file) << DumpJSON(desc, 2);
    auto m = platform::LoadMachine(file);
    // A failed ASSERT leaves only this function, not the test that called it. It is needed here
    // because the next line dereferences the result.
    ASSERT_TRUE(m) << m.error().message();
    platform::SetMachine(std::make_shared<const platform::Machine>(std::move(*m)));
  }

  std::string root_;
};

// The rows of the report's table, as (name, value) in order.
std::vector<std::pair<std::string, std::string>> reportRows(const std::string& html) {
  // A cell matches only when its text holds no "<", and entities are not decoded. Expected values
  // are therefore written in escaped form, such as "Acme &amp; Co". The pattern is static so that
  // it is compiled only once.
  static const std::regex row(R"(<tr><td[^>]*>([^<]*)</td><td[^>]*>([^<]*)</td></tr>)");
  std::vector<std::pair<std::string, std::string>> out;
  // A default-constructed iterator marks the end. The iterator points into html, which must
  // outlive the loop; the pairs are copies and do not depend on it.
  for (auto it = std::sregex_iterator(html.begin(), html.end(), row); it != std::sregex_iterator(); ++it) {
    out.emplace_back((*it)[1], (*it)[2]);
  }
  return out;
}

// Collects the texts of the problem list in document order. As with the table rows, the texts stay
// escaped, and an item with a tag inside would not be matched.
std::vector<std::string> listItems(const std::string& html) {
  static const std::regex li(R"(<li>([^<]*)</li>)");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), li); it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

using ReportTest = MachineTest;

TEST_F(ReportTest, FullRunShowsEveryFactInOrderAndTheFirst30Problems) {
  RunRecord rec;
  // The name holds all five characters that HTML needs escaped: less-than, ampersand,
  // greater-than, double quote and single quote.
  rec.JobName = "Payroll <&> \"Q1\" 'x'";
  rec.Status = "warn";
  rec.Message = "Done with 35 warning(s). <see below>";
  // Built from local civil time, so the expected "14-03-2025 21:05:09" holds in whatever time zone
  // the test runs.
  rec.Started = Time::FromLocalCivil(2025, 3, 14, 21, 5, 9);
  rec.Finished = rec.Started.Add(3h + 5min + 20s);
  rec.Files = 1200;
  // 1536 MiB are 1.5 GiB, which gives the "1.5 GB" next to the file count.
  rec.TotalSize = 1536LL * 1024 * 1024;
  rec.NewFiles = 3;
  rec.Changed = 4;
  rec.Removed = 5;
  rec.NewStored = 1048576;
  rec.Skipped = 2;
  rec.RepoSize = 10LL * 1024 * 1024 * 1024;
  rec.Dest = "E:\\Backups";
  // Zero is a real reading here, a full drive. Since Dest is set, the row must appear with "0 B"
  // instead of being left out like an empty value.
  rec.DestFree = 0;
  std::vector<LogLine> log;
  // Each round adds an info line and a problem, odd numbers as "warn" and even ones as "error".
  // That makes 35 problems among 70 lines: the info lines must be passed over, both levels must be
  // kept, and the list must stop at "problem 30".
  for (int i = 1; i <= 35; ++i) {
    log.push_back({Time(), "info", "step " + std::to_string(i)});
    log.push_back({Time(), i % 2 ? "warn" : "error", "problem " + std::to_string(i)});
  }

  std::string html = reportHTML("Acme & Co", rec, log);

  EXPECT_THAT(html, HasSubstr("background:#b45309;"));
  EXPECT_THAT(html, HasSubstr("<b>Payroll &lt;&amp;&gt; &#34;Q1&#34; &#39;x&#39;</b> &mdash; Completed with warnings</div>"));
  EXPECT_THAT(html, HasSubstr(">Done with 35 warning(s). &lt;see below&gt;</p>"));
  using Row = std::pair<std::string, std::string>;
  EXPECT_THAT(reportRows(html), ElementsAre(Row{"Company", "Acme &amp; Co"}, Row{"Computer", "OFFICE-PC"},
                                            Row{"Started", "14-03-2025 21:05:09"}, Row{"Duration", "3h 05m"},
                                            Row{"Files protected", "1200 (1.5 GB)"},
                                            Row{"New / changed / removed", "3 / 4 / 5"},
                                            Row{"Data written", "1.0 MB"}, Row{"Skipped", "2"},
                                            Row{"Backup size", "10.0 GB"},
                                            Row{"Free space on backup drive", "0 B"}));
  EXPECT_THAT(html, HasSubstr("Problems:</p>"));
  auto items = listItems(html);
  ASSERT_EQ(items.size(), 30u);
  EXPECT_EQ(items.front(), "problem 1");
  EXPECT_EQ(items.back(), "problem 30");
  EXPECT_THAT(html, HasSubstr("color:#7f1d1d"));
  EXPECT_THAT(html, HasSubstr(">Vaultwick backup report</p>"));
}

// The counts and sizes are left unset, the company is empty and the log has only an info line.
// Each of these must make its row or section vanish, which leaves three rows and no problem list.
TEST_F(ReportTest, QuietRunShowsOnlyWhatItHas) {
  RunRecord rec;
  rec.JobName = "Docs";
  rec.Status = "ok";
  rec.Message = "Done. No changes; 0 files protected.";
  rec.Started = Time::FromLocalCivil(2025, 1, 2, 3, 4, 5);
  rec.Finished = rec.Started.Add(45s);
  rec.DestFree = 5000;  // free space without a known destination is not shown
  std::vector<LogLine> log = {{Time(), "info", "Backup started"}};

  std::string html = reportHTML("", rec, log);

  using Row = std::pair<std::string, std::string>;
  EXPECT_THAT(reportRows(html), ElementsAre(Row{"Computer", "OFFICE-PC"}, Row{"Started", "02-01-2025 03:04:05"},
                                            Row{"Duration", "45s"}));
  EXPECT_THAT(html, ::testing::Not(HasSubstr("Problems:")));
  EXPECT_THAT(html, HasSubstr("background:#15803d;"));
}

// "error" and "missed" share a colour and differ in the label. A status that is not known gives an
// empty colour and label, so "weird" must still produce "background:;" and a heading that ends
// right after the dash.
TEST_F(ReportTest, StatusGivesColourAndLabel) {
  struct Case {
    const char* status;
    const char* colour;
    const char* label;
  } cases[] = {
      {"ok", "#15803d", "Successful"},
      {"warn", "#b45309", "Completed with warnings"},
      {"error", "#b91c1c", "FAILED"},
      {"missed", "#b91c1c", "MISSED (backup drive not available)"},
      {"cancelled", "#475569", "Stopped"},
      {"weird", "", ""},
  };
  for (const auto& c : cases) {
    RunRecord rec;
    rec.JobName = "J";
    rec.Status = c.status;
    std::string html = reportHTML("", rec, {});
    EXPECT_THAT(html, HasSubstr("background:" + std::string(c.colour) + ";")) << c.status;
    EXPECT_THAT(html, HasSubstr("<b>J</b> &mdash; " + std::string(c.label) + "</div>")) << c.status;
  }
}

// ---- Against the real mail server ------------------------------------------------------

constexpr const char* kUser = "ann@example.test";
constexpr const char* kPassword = "s3cret pass";

// One mail server serves the whole suite, while the simulated computer is new for each test. The
// server's records pile up from test to test, so tests compare counts from before and after a step
// and never rely on absolute numbers.
class MailTest : public MachineTest {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/vw-smtp-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    serverDir_ = tmpl;
    server_ = new MailServer;
    server_->Start(serverDir_);
  }
  // The server is stopped before its object is deleted, and its folder goes last because the
  // server was started on it.
  static void TearDownTestSuite() {
    server_->Stop();
    delete server_;
    server_ = nullptr;
    std::error_code ec;
    std::filesystem::remove_all(serverDir_, ec);
  }
  // This override replaces the one of the base class, so the base has to be called by name to get
  // the computer and data folder. Readiness is checked here for each test, because a server that
  // did not come up would otherwise show as a row of unrelated send errors.
  void SetUp() override {
    MachineTest::SetUp();
    ASSERT_TRUE(server_->Ready()) << "the mail server is not running";
  }

  // A plain connection to one of the server's listeners, without login.
  EmailSettings EmailFor(const std::string& listener = "plain", const std::string& security = "none") const {
    EmailSettings s;
    s.Enabled = true;
    s.Host = listener == "remote" ? "127.0.0.2" : "127.0.0.1";
    s.Port = server_->Port(listener);
    s.Security = security;
    s.From = "backup@office.test";
    s.To = "boss@office.test";
    return s;
  }
  // Encrypts a password into the form PassEnc expects. It needs the machine from SetUp to be
  // installed. EXPECT is used because ASSERT works only in functions that return void; a failure
  // is recorded and an empty string returned.
  static std::string Protected(const std::string& pw) {
    auto p = platform::protect(pw);
    EXPECT_TRUE(p) << p.error().message();
    return p ? *p : "";
  }
  // Options that accept the test server's own authority. With default options its certificates are
  // refused, which the TLS failure test makes use of.
  MailOptions Trusting() const {
    MailOptions o;
    o.caFile = server_->CAFile();
    return o;
  }
  size_t Count(const std::string& event) const { return server_->Records(event).size(); }

  // Sends and returns what the server received.
  Json SendAndReceive(const std::string& subject, const std::string& body, const EmailSettings& s,
                      const MailOptions& opts = {}) {
    // Taken before sending, so that exactly one new record can be asked for. None means that the
    // server did not get the message, and more than one that it was sent twice. In both cases the
    // empty object lets the caller go on after the failure is recorded.
    size_t before = Count("message");
    auto st = SendMail(subject, body, s, Context::Background(), opts);
    EXPECT_TRUE(st) << st.error().message();
    auto all = server_->Records("message");
    if (all.size() != before + 1) {
      ADD_FAILURE() << "expected one new message, got " << all.size() - before;
      return Json::object();
    }
    return all.back();
  }
  // The server's record holds the raw message as base64. The default value covers the empty object
  // from a failed SendAndReceive, which then parses as an empty message instead of throwing.
  static ReceivedMail Mail(const Json& rec) {
    auto data = Base64Decode(rec.value("data", ""));
    EXPECT_TRUE(data);
    return ReceivedMail::Parse(data ? *data : "");
  }
  // The "host:port" text as the error messages show it.
  std::string Addr(const std::string& listener, const std::string& host = "127.0.0.1") const {
    return host + ":" + std::to_string(server_->Port(listener));
  }

  // Static because the test framework makes a new fixture object for each test, while the server
  // and its folder have to last for the whole suite.
  static MailServer* server_;
  static std::string serverDir_;
};

MailServer* MailTest::server_ = nullptr;
std::string MailTest::serverDir_;

// A port on 127.0.0.1 where nothing listens.
int closedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, which asks the kernel to pick a free one; getsockname
  // then tells which it was. The socket never listens and is closed before the return, so a
  // connection to that port is refused at once.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// A listener on 127.0.0.1 that takes connections (in the kernel's backlog)
// and never says a word.
struct SilentServer {
  int fd = -1;
  int port = 0;
  SilentServer() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Without any accept call the kernel still completes connections up to the backlog. A client
    // therefore connects successfully and then waits for a greeting that never comes, which is a
    // different case from a refused connection.
    listen(fd, 16);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~SilentServer() { close(fd); }
};

TEST_F(MailTest, PlainMessageHasTheFixedHeadersAndA76ColumnBase64Body) {
  EmailSettings s = EmailFor();
  s.User = kUser;
  s.PassEnc = Protected(kPassword);
  // Uses all three separators and a trailing "word" without an at sign. The server must see three
  // recipients, and the To header must list them joined by a comma and a blank.
  s.To = "a@office.test;b@office.test, c@office.test  word";
  const std::string body(100, 'x');
  size_t authBefore = Count("auth");

  Json rec = SendAndReceive("Weekly report", body, s);

  // The greeting is the computer name "OFFICE-PC" in lower case.
  EXPECT_EQ(rec["ehlo"], "office-pc");
  EXPECT_EQ(rec["tls"], false);
  EXPECT_EQ(rec["auth"], kUser);  // the login is allowed in the clear to this machine only
  EXPECT_EQ(rec["mail_from"], "backup@office.test");
  EXPECT_EQ(rec["rcpt_tos"], Json({"a@office.test", "b@office.test", "c@office.test"}));
  auto auths = server_->Records("auth");
  ASSERT_EQ(auths.size(), authBefore + 1);
  EXPECT_EQ(auths.back()["mechanism"], "PLAIN");
  EXPECT_EQ(auths.back()["password"], kPassword);

  ReceivedMail m = Mail(rec);
  // Raw lines are counted, so seven also proves that no header was folded and none was added.
  ASSERT_EQ(m.rawHeaderLines.size(), 7u);
  EXPECT_EQ(m.rawHeaderLines[0], "From: Vaultwick Backup <backup@office.test>");
  EXPECT_EQ(m.rawHeaderLines[1], "To: a@office.test, b@office.test, c@office.test");
  EXPECT_EQ(m.rawHeaderLines[2], "Subject: Weekly report");
  // Only the form is checked, since the header carries the actual time of sending.
  EXPECT_TRUE(std::regex_match(m.rawHeaderLines[3],
                               std::regex(R"(Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d )"
                                          R"((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} )"
                                          R"(\d\d:\d\d:\d\d [+-]\d{4})")))
      << m.rawHeaderLines[3];
  EXPECT_EQ(m.rawHeaderLines[4], "MIME-Version: 1.0");
  EXPECT_EQ(m.rawHeaderLines[5], "Content-Type: text/html; charset=UTF-8");
  EXPECT_EQ(m.rawHeaderLines[6], "Content-Transfer-Encoding: base64");
  // 100 bytes are 136 base64 characters: one line of 76 and one of 60.
  ASSERT_EQ(m.bodyLines.size(), 2u);
  EXPECT_EQ(m.bodyLines[0].size(), 76u);
  EXPECT_EQ(m.bodyLines[1].size(), 60u);
  EXPECT_EQ(*Base64Decode(m.bodyLines[0] + m.bodyLines[1]), body);
}

TEST_F(MailTest, LongBodyIsSplitInto76CharacterLines) {
  std::string body;
  // The dash takes three bytes in UTF-8, so the body has 500 * 28 bytes plus 1390 digits = 15390
  // bytes. These become 20520 base64 characters, or 270 lines of 76. Encoding works on bytes, so a
  // line may end in the middle of a character, and only the joined text decodes properly.
  for (int i = 0; i < 500; ++i) body += "<p>Zeile " + std::to_string(i) + " – Sicherung</p>\n";
  ReceivedMail m = Mail(SendAndReceive("Long", body, EmailFor()));
  ASSERT_GT(m.bodyLines.size(), 10u);
  std::string joined;
  for (size_t i = 0; i < m.bodyLines.size(); ++i) {
    // Every line but the last must be full; the last may be shorter.
    if (i + 1 < m.bodyLines.size()) {
      EXPECT_EQ(m.bodyLines[i].size(), 76u) << i;
    }
    EXPECT_LE(m.bodyLines[i].size(), 76u);
    joined += m.bodyLines[i];
  }
  EXPECT_EQ(*Base64Decode(joined), body);
}

TEST_F(MailTest, StartTLSUpgradesBeforeTheLogin) {
  EmailSettings s = EmailFor("starttls", "starttls");
  s.From = "";  // the user is the sender then
  s.User = kUser;
  s.PassEnc = Protected(kPassword);
  size_t authBefore = Count("auth");

  Json rec = SendAndReceive("Over STARTTLS", "<p>hi</p>", s, Trusting());

  EXPECT_EQ(rec["server"], "starttls");
  EXPECT_EQ(rec["tls"], true);
  EXPECT_EQ(rec["ehlo"], "office-pc");
  EXPECT_EQ(rec["auth"], kUser);
  EXPECT_EQ(rec["mail_from"], kUser);
  auto auths = server_->Records("auth");
  ASSERT_EQ(auths.size(), authBefore + 1);
  // The server notes whether the connection was encrypted when the login arrived. This shows the
  // order: upgrade first, password after.
  EXPECT_EQ(auths.back()["tls"], true);
  EXPECT_EQ(Mail(rec).Header("From"), std::string("Vaultwick Backup <") + kUser + ">");
}

TEST_F(MailTest, ImplicitTLSChecksTheCertificateForNameOrAddress) {
  // The same certificate has to be accepted both for an IP address and for a DNS name, which are
  // matched in different ways. The host is replaced after EmailFor, and the port stays that of the
  // "ssl" listener.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    EmailSettings s = EmailFor("ssl", "ssl");
    s.Host = host;
    s.User = kUser;
    s.PassEnc = Protected(kPassword);
    Json rec = SendAndReceive(std::string("Over TLS to ") + host, "<p>hi</p>", s, Trusting());
    EXPECT_EQ(rec["server"], "ssl") << host;
    EXPECT_EQ(rec["tls"], true) << host;
    EXPECT_EQ(rec["auth"], kUser) << host;
  }
}

TEST_F(MailTest, TLSFailuresSayWhatIsWrong) {
  struct Case {
    const char* listener;
    const char* security;
    const char* host;
    bool trustTestCA;
    // A prefix only, because some of these messages end in details that are not fixed here.
    std::string wantPrefix;
  };
  // With "ssl" the handshake is part of connecting, so the message names the server and port. With
  // "starttls" the connection already stands when the certificate is checked, so the message
  // speaks of the secure connection instead.
  const std::vector<Case> cases = {
      // A certificate from an authority the system does not trust.
      {"ssl", "ssl", "127.0.0.1", false,
       "cannot connect to the email server " + Addr("ssl") + ": the server's certificate is not trusted ("},
      {"starttls", "starttls", "127.0.0.1", false,
       "secure connection failed: the server's certificate is not trusted ("},
      // A trusted certificate for another name.
      {"wronghost", "ssl", "127.0.0.1", true,
       "cannot connect to the email server " + Addr("wronghost") +
           ": the server's certificate is not valid for 127.0.0.1"},
      {"wronghost", "ssl", "localhost", true,
       "cannot connect to the email server " + Addr("wronghost", "localhost") +
           ": the server's certificate is not valid for localhost"},
      // STARTTLS asked of a server that does not offer it.
      {"plain", "starttls", "127.0.0.1", true, "the email server does not support STARTTLS; try SSL on port 465"},
      // TLS spoken to a server that answers in the clear.
      {"plain", "ssl", "127.0.0.1", true,
       "cannot connect to the email server " + Addr("plain") + ": TLS handshake failed: "},
  };
  size_t before = Count("message"), authBefore = Count("auth");
  for (const auto& c : cases) {
    EmailSettings s = EmailFor(c.listener, c.security);
    s.Host = c.host;
    s.User = kUser;
    s.PassEnc = Protected(kPassword);
    auto st = SendMail("TLS failure", "<p>x</p>", s, Context::Background(), c.trustTestCA ? Trusting() : MailOptions{});
    ASSERT_FALSE(st) << c.listener << " " << c.host;
    EXPECT_THAT(st.error().message(), StartsWith(c.wantPrefix)) << c.listener << " " << c.host;
  }
  EXPECT_EQ(Count("message"), before);
  EXPECT_EQ(Count("auth"), authBefore);  // no password went out
}

TEST_F(MailTest, LoginFailuresAndTheRefusalToLogInInTheClear) {
  // Counting logins tells the two failures apart. The wrong password reaches the server and adds
  // one record; the refusal on the unencrypted connection must leave the count at that same
  // number, as nothing may be sent.
  size_t authBefore = Count("auth");

  EmailSettings wrong = EmailFor("starttls", "starttls");
  wrong.User = kUser;
  wrong.PassEnc = Protected("not the password");
  auto st = SendMail("Login", "<p>x</p>", wrong, Context::Background(), Trusting());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "email login failed: 535 5.7.8 Authentication credentials invalid (for Gmail use an App Password)");
  EXPECT_EQ(Count("auth"), authBefore + 1);

  // 127.0.0.2 is not one of the names of this machine: the password stays.
  EmailSettings remote = EmailFor("remote");
  remote.User = kUser;
  remote.PassEnc = Protected(kPassword);
  st = SendMail("Login", "<p>x</p>", remote);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "email login failed: the connection is not encrypted, so the password was not sent "
            "(for Gmail use an App Password)");
  EXPECT_EQ(Count("auth"), authBefore + 1);

  // Without a user name the same server takes the message.
  remote.User = "";
  Json rec = SendAndReceive("No login", "<p>x</p>", remote);
  EXPECT_EQ(rec["server"], "remote");
  // Null shows that no login was tried: without a user name an unencrypted connection elsewhere is
  // acceptable, since there is no password to protect.
  EXPECT_EQ(rec["auth"], nullptr);
}

TEST_F(MailTest, ServerRefusalsAreReportedInItsWords) {
  struct Case {
    std::string from;
    std::string to;
    std::string listener;
    int port;  // overrides the listener's when not 0
    std::string want;
  };
  // Picked once, so that the port in the settings and the port in the expected text are the same.
  const int closed = closedPort();
  // In the second case the server accepts the first recipient and refuses the next two. The error
  // names only the first one refused, and nothing is delivered, not even to the accepted address;
  // the unchanged message count confirms this for all cases.
  const std::vector<Case> cases = {
      {"refused@office.test", "boss@office.test", "plain", 0, "sender rejected: 550 5.7.1 sender refused"},
      {"backup@office.test", "a@office.test, x@reject.invalid, y@reject.invalid", "plain", 0,
       "recipient x@reject.invalid rejected: 550 5.1.1 mailbox unavailable"},
      {"nodata@office.test", "boss@office.test", "plain", 0, "554 5.6.0 message refused"},
      {"backup@office.test", "boss@office.test", "busy", 0, "email server error: 554 5.3.2 Service not available"},
      {"backup@office.test", "boss@office.test", "plain", closed,
       "cannot connect to the email server 127.0.0.1:" + std::to_string(closed) + ": connection refused"},
  };
  size_t before = Count("message");
  for (const auto& c : cases) {
    EmailSettings s = EmailFor(c.listener);
    if (c.port) s.Port = c.port;
    s.From = c.from;
    s.To = c.to;
    auto st = SendMail("Refused", "<p>x</p>", s);
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
  }
  EXPECT_EQ(Count("message"), before);
}

TEST_F(MailTest, SettingsAndAddressesAreCheckedBeforeConnecting) {
  struct Case {
    std::string host, from, user, to, passEnc;
    std::string want;
  };
  const std::string incomplete = "email settings are incomplete (server and To address are needed)";
  const std::string noFrom = "please enter the From email address";
  // Has the "dp:" prefix and valid base64 but contents that cannot be decrypted. The expected text
  // is taken from unprotect itself, so the test asks that SendMail passes that error on unchanged.
  const std::string damaged = "dp:" + Base64Encode(std::string(40, 'x'));
  // The To text is split at blanks before it is checked, so the first bad address ends at "RCPT",
  // while From is taken whole and quoted in full. Line breaks and tabs appear as escapes in the
  // message. A To without an at sign, like "nobody", leaves no recipient and counts as incomplete
  // settings.
  const std::vector<Case> cases = {
      {"", "b@office.test", "", "boss@office.test", "", incomplete},
      {"127.0.0.1", "b@office.test", "", "", "", incomplete},
      {"127.0.0.1", "b@office.test", "", "nobody", "", incomplete},
      {"127.0.0.1", "", "", "boss@office.test", "", noFrom},
      {"127.0.0.1", "backup", "", "boss@office.test", "", noFrom},
      {"127.0.0.1", "", "ann", "boss@office.test", "", noFrom},
      {"127.0.0.1", "b@office.test", "ann", "boss@office.test", damaged, platform::unprotect(damaged).error().message()},
      // Nothing from an address may start a command or a header of its own.
      {"127.0.0.1", "b@office.test", "", "a@office.test\r\nRCPT TO:<evil@x.test>", "",
       R"(the email address "a@office.test\r\nRCPT" is not valid)"},
      {"127.0.0.1", "me@office.test>\r\nBcc: evil@x.test", "", "boss@office.test", "",
       R"(the email address "me@office.test>\r\nBcc: evil@x.test" is not valid)"},
      {"127.0.0.1", "b@office.test", "", "<evil@x.test>", "", R"(the email address "<evil@x.test>" is not valid)"},
      {"127.0.0.1", "b@office.test", "", "a@office.test\tb@office.test", "",
       R"(the email address "a@office.test\tb@office.test" is not valid)"},
  };
  for (const auto& c : cases) {
    EmailSettings s;
    s.Host = c.host;
    // The port is that of a running listener, so a message wrongly let through would arrive there
    // and raise the count.
    s.Port = server_->Port("plain");
    s.Security = "none";
    s.From = c.from;
    s.User = c.user;
    s.To = c.to;
    s.PassEnc = c.passEnc;
    size_t before = Count("message");
    auto st = SendMail("Check", "<p>x</p>", s);
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_EQ(Count("message"), before);
  }
}

TEST_F(MailTest, SubjectsAreEncodedAndCannotAddHeaders) {
  // Ten pieces of 13 bytes after "Sicherung " make 140 bytes, or 188 base64 characters. That is
  // more than one encoded word can hold, so this subject has to be folded over several lines. Its
  // trailing blank must survive as well.
  const std::string longSubject = "Sicherung " + [] {
    std::string s;
    for (int i = 0; i < 10; ++i) s += "Bürodaten " + std::to_string(i) + " ";
    return s;
  }();
  struct Case {
    std::string subject;
    std::string wantText;  // after decoding
    bool encoded;
    size_t wantLines;  // raw header lines the subject takes (0: more than one)
  };
  // Each control character turns into one blank, so CR and LF give two, and "Bcc:" stays plain
  // text within the subject. The last literal is split after \x7f because the "d" and "e" of "del"
  // would otherwise be read as further hex digits.
  const std::vector<Case> cases = {
      {"Weekly report", "Weekly report", false, 1},
      {"Sicherung Büro", "Sicherung Büro", true, 1},
      {longSubject, longSubject, true, 0},
      {"Report\r\nBcc: evil@x.test", "Report  Bcc: evil@x.test", false, 1},
      {"Bericht\r\nBcc: evil@x.test ü", "Bericht  Bcc: evil@x.test ü", true, 1},
      {std::string("Tab\tand\x7f" "del"), "Tab and del", false, 1},
  };
  for (const auto& c : cases) {
    Json rec = SendAndReceive(c.subject, "<p>x</p>", EmailFor());
    EXPECT_EQ(rec["rcpt_tos"], Json({"boss@office.test"}));
    ReceivedMail m = Mail(rec);
    std::vector<std::string> names;
    for (const auto& [k, v] : m.headers) names.push_back(k);
    // The exact list of names proves that no subject text became a header of its own.
    EXPECT_THAT(names, ElementsAre("From", "To", "Subject", "Date", "MIME-Version", "Content-Type",
                                   "Content-Transfer-Encoding"))
        << c.subject;
    if (c.wantLines) {
      // The six other headers take one line each, so whatever is beyond six belongs to the
      // subject.
      EXPECT_EQ(m.rawHeaderLines.size(), 6 + c.wantLines) << c.subject;
    } else {
      EXPECT_GT(m.rawHeaderLines.size(), 7u) << c.subject;
    }
    const std::string value = m.Header("Subject");
    EXPECT_EQ(HasPrefix(value, "=?UTF-8?B?"), c.encoded) << c.subject;
    size_t longest = 0;
    EXPECT_EQ(DecodeEncodedWords(value, &longest), c.wantText);
    // RFC 2047 allows an encoded word 75 characters at most, delimiters included.
    EXPECT_LE(longest, 75u) << c.subject;
  }
}

TEST_F(MailTest, GreetingNameIsTheComputersNameMadeSafe) {
  // Replaces the machine that SetUp installed. Letters become lower case, and the blank, the CR
  // and the LF each become a hyphen, so the line break gives "--" and "RSET" cannot stand as a
  // command of its own.
  InstallMachine("Office PC\r\nRSET");
  Json rec = SendAndReceive("Name", "<p>x</p>", EmailFor());
  EXPECT_EQ(rec["ehlo"], "office-pc--rset");
}

TEST_F(MailTest, WaitsEndAtTheirLimitOrWithTheContext) {
  SilentServer silent;
  EmailSettings s = EmailFor();
  s.Port = silent.port;
  const std::string addr = "127.0.0.1:" + std::to_string(silent.port);

  MailOptions quick;
  // The connection itself succeeds, so it is the wait for the greeting that runs into this limit.
  quick.dialogueTimeout = 200ms;
  auto t0 = std::chrono::steady_clock::now();
  auto st = SendMail("Silent", "<p>x</p>", s, Context::Background(), quick);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "email server error: the email server did not answer in time");

  // With "ssl" the connect limit covers the handshake.
  EmailSettings tls = s;
  tls.Security = "ssl";
  MailOptions quickConnect;
  quickConnect.connectTimeout = 200ms;
  st = SendMail("Silent", "<p>x</p>", tls, Context::Background(), quickConnect);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "cannot connect to the email server " + addr + ": connection timed out");

  // A name that does not resolve (or a resolver that does not answer in
  // time) ends within the connect limit too.
  EmailSettings unknown = s;
  unknown.Host = "no-such-host.invalid";
  unknown.Port = 25;
  quickConnect.connectTimeout = 1s;
  st = SendMail("Unknown", "<p>x</p>", unknown, Context::Background(), quickConnect);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(),
              StartsWith("cannot connect to the email server no-such-host.invalid:25: lookup no-such-host.invalid: "));

  // A cancelled context ends the wait at once, and stays recognisable.
  Context ctx = Context::Background().WithCancel();
  // The thread gets its own copy of the context; cancelling the copy must reach the one SendMail
  // is waiting on. No short limits are passed in this call, so the cancellation is what ends the
  // wait.
  std::thread stopper([ctx] {
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  st = SendMail("Silent", "<p>x</p>", s, ctx);
  // Joined before the assertions, because a failing ASSERT returns from the test and destroying a
  // thread that is still joinable ends the process.
  stopper.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "email server error: context canceled");
  EXPECT_TRUE(Is(st.error(), ErrCanceled));
  // Measured from the first send, so it covers all four waits. Their limits add up to about 1.5 s
  // (0.2 + 0.2 + 1 + 0.1), which leaves ample room on a slow computer.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

// ---- Reports of backup runs ------------------------------------------------------

TEST_F(MailTest, NotifyMailsWhatTheRuleAsksForJobRuleFirst) {
  const Time now = Time::FromLocalCivil(2025, 3, 14, 12, 0, 0);
  FakeClock clock(now);
  // Times of the last good backup around the 24 hour limit. "never" is a default Time and means
  // that there has been no good backup yet.
  const Time hourAgo = now.Add(-1h), dayAgo = now.Add(-25h), exactlyDay = now.Add(-24h), never;
  struct Case {
    const char* rule;
    const char* status;
    Time lastGood;
    bool sent;
    const char* word;  // in the subject
  };
  // Under "failure" a missed run is reported only when the last good backup is more than 24 hours
  // old: 25 hours sends, exactly 24 hours does not, and no good backup at all sends. A stopped run
  // counts as a failure here.
  const std::vector<Case> cases = {
      {"always", "ok", hourAgo, true, "OK"},
      {"always", "warn", hourAgo, true, "Warning"},
      {"always", "error", hourAgo, true, "FAILED"},
      {"always", "missed", hourAgo, true, "MISSED"},
      {"always", "cancelled", hourAgo, true, "Stopped"},
      {"failure", "ok", never, false, ""},
      {"failure", "warn", hourAgo, true, "Warning"},
      {"failure", "error", hourAgo, true, "FAILED"},
      {"failure", "cancelled", hourAgo, true, "Stopped"},
      {"failure", "missed", hourAgo, false, ""},
      {"failure", "missed", exactlyDay, false, ""},
      {"failure", "missed", dayAgo, true, "MISSED"},
      {"failure", "missed", never, true, "MISSED"},
      {"never", "ok", hourAgo, false, ""},
      {"never", "error", hourAgo, false, ""},
      {"never", "missed", never, false, ""},
  };
  for (bool fromJob : {false, true}) {
    for (const auto& c : cases) {
      Settings settings;
      settings.Email = EmailFor();
      settings.Company = "Acme";
      Job job;
      job.ID = "0123456789ab";
      job.Name = "Payroll";
      if (fromJob) {
        job.Email = c.rule;
        // If notify looked at the general rule although the job has one, the outcome would be
        // reversed. In the other pass the job's rule stays empty and the general one has to apply.
        settings.Email.When = c.sent ? "never" : "always";  // the general rule says the opposite
      } else {
        settings.Email.When = c.rule;
      }
      RunRecord rec;
      rec.JobName = job.Name;
      rec.Status = c.status;
      rec.Message = "Result";
      const std::string where = std::string(fromJob ? "job " : "general ") + c.rule + " " + c.status;

      size_t before = Count("message");
      NotifyResult r = notify(settings, job, rec, {}, c.lastGood, clock);
      EXPECT_EQ(r, c.sent ? NotifyResult::kSent : NotifyResult::kSkipped) << where;
      auto msgs = server_->Records("message");
      // Fatal, because the subject check reads the last record and would otherwise look at a
      // message from an earlier case.
      ASSERT_EQ(msgs.size(), before + (c.sent ? 1 : 0)) << where;
      if (c.sent) {
        EXPECT_EQ(Mail(msgs.back()).Header("Subject"), std::string("[Backup ") + c.word + "] Payroll on OFFICE-PC")
            << where;
      }
    }
  }

  // Switched off, nothing goes out whatever the rule.
  Settings off;
  off.Email = EmailFor();
  off.Email.Enabled = false;
  off.Email.When = "always";
  Job job;
  job.Email = "always";
  RunRecord rec;
  rec.Status = "error";
  EXPECT_EQ(notify(off, job, rec, {}, never, clock), NotifyResult::kSkipped);
  // Neither a sent nor a skipped report leaves a history entry; only a failed one does.
  EXPECT_TRUE(ReadHistory("", 0).empty());
}

TEST_F(MailTest, ReportCarriesTheRunAndItsProblems) {
  FakeClock clock(Time::FromLocalCivil(2025, 3, 14, 22, 0, 0));
  Settings settings;
  settings.Email = EmailFor();
  settings.Email.When = "always";
  settings.Company = "Acme";
  Job job;
  job.ID = "0123456789ab";
  job.Name = "Payroll";
  RunRecord rec;
  rec.JobName = "Payroll";
  rec.Status = "warn";
  rec.Message = "Done with 1 warning(s).";
  rec.Started = Time::FromLocalCivil(2025, 3, 14, 21, 0, 0);
  rec.Finished = rec.Started.Add(90s);
  std::vector<LogLine> log = {{Time(), "info", "Backup started"}, {Time(), "warn", "C:\\Data\\a.xlsx: in use"}};
  size_t before = Count("message");
  ASSERT_EQ(notify(settings, job, rec, log, Time(), clock), NotifyResult::kSent);
  auto msgs = server_->Records("message");
  ASSERT_EQ(msgs.size(), before + 1);
  ReceivedMail m = Mail(msgs.back());
  std::string b64;
  // The lines must be joined before decoding, since the breaks are part of the transfer form and
  // not of the report.
  for (const auto& l : m.bodyLines) b64 += l;
  auto html = Base64Decode(b64);
  ASSERT_TRUE(html);
  // The body can be compared as a whole because the report depends only on the company, the run,
  // the log and the computer name, not on the time of sending.
  EXPECT_EQ(*html, reportHTML("Acme", rec, log));
  EXPECT_THAT(*html, HasSubstr("<li>C:\\Data\\a.xlsx: in use</li>"));
}

TEST_F(MailTest, ReportThatCannotBeSentLeavesAnEmailRecord) {
  const Time now = Time::FromLocalCivil(2025, 3, 14, 22, 0, 0);
  FakeClock clock(now);
  Settings settings;
  settings.Email = EmailFor();
  // Nothing listens on this port, so the send fails at once with a refused connection and no short
  // limit is needed.
  settings.Email.Port = closedPort();
  settings.Email.When = "failure";
  Job job;
  job.ID = "0123456789ab";
  job.Name = "Payroll";
  RunRecord rec;
  rec.ID = "aaaaaaaaaaaa";
  rec.JobName = "Payroll";
  rec.Status = "error";
  // Set so that the empty trigger expected below shows that the email record does not take it over
  // from the run. The run's ID is set for the same reason.
  rec.Trigger = "schedule";

  ASSERT_EQ(notify(settings, job, rec, {{Time(), "error", "boom"}}, Time(), clock), NotifyResult::kFailed);

  auto hist = ReadHistory("", 0);
  // The data folder is new for this test, so the single entry can only come from the failed
  // report.
  ASSERT_EQ(hist.size(), 1u);
  const RunRecord& r = hist[0];
  EXPECT_TRUE(ValidRunID(r.ID)) << r.ID;
  EXPECT_NE(r.ID, rec.ID);
  EXPECT_EQ(r.JobID, "0123456789ab");
  EXPECT_EQ(r.JobName, "Payroll");
  EXPECT_EQ(r.Kind, "email");
  EXPECT_EQ(r.Trigger, "");
  EXPECT_EQ(r.Status, "error");
  EXPECT_EQ(r.Message, "Email report could not be sent: cannot connect to the email server 127.0.0.1:" +
                           std::to_string(settings.Email.Port) + ": connection refused");
  // Both times come from the clock passed to notify; the run's own times were never set.
  EXPECT_TRUE(r.Started.Equal(now));
  EXPECT_TRUE(r.Finished.Equal(now));
  // The run's "boom" line must not be copied: the email record has no log, and its message alone
  // tells what went wrong.
  EXPECT_TRUE(ReadRunLog(r.ID).empty());
}

}  // namespace
}  // namespace vw::engine

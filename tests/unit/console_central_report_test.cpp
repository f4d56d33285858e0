// The central's summary reports and failure alerts, read back from a real
// mail server on loopback, with the clock and the time zone pinned by the
// test.
#include <time.h>

#include "base/encoding.h"
#include "base/text.h"
#include "central_fixture.h"
#include "engine_mail_fixture.h"

namespace vw::console {
namespace {

// Lets other computers enrol and sync with a running central, then checks the mails it sends
// through a loopback mail server. Jobs and runs enter through join and report, and a request or
// checkSummary triggers the summary, while a sync with failed runs triggers an alert. The mails
// helper decodes what arrived. Tests move clock_ and pass the same or a nearby time to
// checkSummary, so no schedule waits in real time. SetUp starts the mail server before saving its
// port in the settings, and TearDown puts the process time zone back to UTC.
class CentralReportTest : public testing::CentralTest {
 protected:
  void SetUp() override {
    CentralTest::SetUp();
    openConsole();
    mail_.Start(root_);
    ASSERT_TRUE(mail_.Ready());
    ASSERT_TRUE(store_->Update([&](engine::Settings& s) {
      s.Email.Enabled = true;
      s.Email.Host = "127.0.0.1";
      s.Email.Port = mail_.Port("plain");
      s.Email.Security = "plain";
      s.Email.From = "backup@office.test";
      s.Email.To = "owner@office.test";
      // The blanks are deliberate: the recipient checks expect the trimmed address.
      s.Central.ReportTo = " boss@office.test ";
      // The ampersand tells the two outputs apart: it stays plain in the subject and becomes &amp;
      // in the HTML body.
      s.Company = "Acme & Co";
      return Ok();
    }));
    enable();
  }
  void TearDown() override {
    mail_.Stop();
    CentralTest::TearDown();
    // The zone belongs to the whole process, so a test that changed it would shift the local times
    // of later ones.
    zone("UTC");
  }
  // Alerts go to the central's own sender here.
  void adjustCentral(CentralOptions& c) override { c.failAlert = nullptr; }

  static void zone(const char* tz) {
    setenv("TZ", tz, 1);
    // Makes the C library read TZ again, so the new zone applies to local times from here on.
    tzset();
  }

  struct pc {
    std::string id, token;
  };
  pc join(const std::string& name) {
    auto e = enroll(testing::kKey, name);
    EXPECT_TRUE(e);
    return pc{(*e)["agent_id"], (*e)["token"]};
  }
  // Sends one sync as the given computer. The last run inside each job is what the summary rows
  // show, while the separate list of runs is what failure alerts are made from.
  void report(const pc& p, const std::string& name, std::vector<agentJob> jobs,
              std::vector<engine::RunRecord> runs = {}) {
    syncIn in;
    in.Info.Computer = name;
    in.Jobs = std::move(jobs);
    in.Runs = std::move(runs);
    auto r = sync(p.id, p.token, in);
    ASSERT_TRUE(r) << r.error().message();
  }
  static engine::RunRecord ran(const std::string& status, const Time& start, int seconds,
                               const std::string& message = "") {
    engine::RunRecord r;
    // Counts across the whole process, so no two runs made here share an ID.
    static int n = 0;
    r.ID = "r" + std::to_string(++n);
    r.JobName = "Job";
    r.Kind = "backup";
    r.Status = status;
    r.Message = message;
    r.Started = start;
    r.Finished = start.Add(std::chrono::seconds(seconds));
    return r;
  }
  static agentJob job(const std::string& name, std::optional<engine::RunRecord> last, bool enabled = true,
                      const std::string& dailyAt = "") {
    agentJob j;
    j.ID = "id-" + name;
    j.Name = name;
    j.Type = "versioned";
    j.Enabled = enabled;
    j.LastRun = std::move(last);
    // Without a time the schedule keeps its default values. "After" mode tests pass one, because
    // they need a slot to measure the last run against.
    if (!dailyAt.empty()) {
      j.Sched.Mode = "daily";
      j.Sched.TimeOfDay = dailyAt;
    }
    return j;
  }

  struct mail {
    std::string subject;
    std::vector<std::string> headerLines;
    std::string body;
    Json to;
  };
  // Returns every mail received so far, oldest first as recorded, not just the new ones. Callers
  // that expect one more therefore compare counts.
  std::vector<mail> mails() {
    std::vector<mail> out;
    for (const auto& rec : mail_.Records("message")) {
      auto data = Base64Decode(rec.value("data", ""));
      EXPECT_TRUE(data);
      auto m = engine::testing::ReceivedMail::Parse(*data);
      // The base64 text is wrapped over several lines and has to be joined before decoding. If it
      // cannot be decoded, a marker text becomes the body, and searches for expected content then
      // fail.
      std::string b64;
      for (const auto& l : m.bodyLines) b64 += l;
      out.push_back({engine::testing::DecodeEncodedWords(m.Header("Subject")), m.rawHeaderLines,
                     Base64Decode(b64).value_or("<not base64>"), rec["rcpt_tos"]});
    }
    return out;
  }
  // The position of a text in the body, failing the test when it is absent.
  static size_t at(const std::string& body, const std::string& text) {
    size_t p = body.find(text);
    EXPECT_NE(p, std::string::npos) << text;
    return p;
  }

  engine::testing::MailServer mail_;
};

Time utc(int y, int mo, int d, int h, int mi) {
  // Whole days are turned into hours, then seconds. For 10 June 2026, 08:00, that is (20614 * 24 +
  // 8) * 3600 = 1781078400.
  return Time::FromUnix((DaysFromCivil(y, mo, d) * 24 + h) * 3600 + mi * 60);
}

TEST_F(CentralReportTest, SummaryByHandHasEveryComputerAndEscapesWhatTheyReport) {
  zone("Europe/Berlin");
  const Time now = utc(2026, 6, 10, 8, 0);  // 10:00 in Berlin
  // This computer syncs ten minutes before the report and stays silent afterwards, which is why
  // its row is marked offline. The other one syncs at report time.
  clock_.Set(now.Add(-std::chrono::minutes(10)));
  const pc quiet = join("quiet");
  report(quiet, "quiet", {job("Never", std::nullopt), job("Stop", ran("cancelled", utc(2026, 6, 10, 6, 0), 5))});
  clock_.Set(now);
  // The line break tests the mail headers and the tags test the HTML, both through a name that the
  // other computer chooses.
  const std::string evil = "Evil\r\n<b>PC</b>";
  std::string longMsg(219, 'x');
  longMsg += "\xC3\xA9";  // a two-byte character across the 220-byte cut
  longMsg += std::string(79, 'y');
  // 65 seconds must print as "1m 05s", and the start at 07:00 UTC as 09:00 in Berlin summer time.
  engine::RunRecord docs = ran("ok", utc(2026, 6, 10, 7, 0), 65);
  docs.Files = 12;
  docs.NewStored = 2048;
  const pc e = join(evil);
  report(e, evil,
         {job("Mail", ran("error", utc(2026, 6, 10, 6, 0), 30, longMsg)), job("Docs", docs),
          job("Old", ran("ok", utc(2026, 6, 8, 19, 0), 5)),
          job("Paused", ran("ok", utc(2026, 6, 10, 7, 0), 5), false)});

  auto r = post("/api/central/report", Json::object());
  ASSERT_EQ(r.status, 200) << r.body;
  auto got = mails();
  ASSERT_EQ(got.size(), 1u);
  const mail& m = got[0];
  // Docs is the one success. Mail and the cancelled Stop count as failed. Old, Never and PC1,
  // which has no job, count as not run.
  EXPECT_EQ(m.subject, "[Vaultwick] Backup report (sent by hand): 1 OK, 2 failed, 3 not run \xE2\x80\x93 Acme & Co");
  EXPECT_EQ(m.to, (Json{"boss@office.test"}));
  const std::string& b = m.body;
  EXPECT_EQ(b.find("<b>PC</b>"), std::string::npos);
  EXPECT_NE(b.find("background:#b91c1c"), std::string::npos);
  EXPECT_NE(b.find("<b>Backup report (sent by hand)</b> &mdash; Acme &amp; Co"), std::string::npos);
  // The central's own computer is counted along with the two that joined.
  EXPECT_NE(b.find("<b>3 computers</b>"), std::string::npos);
  EXPECT_NE(b.find(" &middot; 10-06-2026 10:00</div>"), std::string::npos);
  EXPECT_NE(b.find("Vaultwick Central Console on PC1"), std::string::npos);
  // Rows by computer in lower case, then job; each row's cells in order.
  const std::string td = "<td style=\"padding:6px 8px;border-bottom:1px solid #e2e8f0;font-size:13px;vertical-align:top";
  const std::string nw = ";white-space:nowrap\">";
  size_t docsRow = at(b, "<b>Evil\r\n&lt;b&gt;PC&lt;/b&gt;</b></td>" + td + "\">Docs</td>" + td +
                          "\"><b style=\"color:#15803d\">Successful</b></td>" + td + nw + "10-06 09:00</td>" + td + nw +
                          "1m 05s</td>" + td + nw + "12</td>" + td + nw + "2 KB</td>");
  size_t mailRow = at(b, "\">Mail</td>" + td + "\"><b style=\"color:#b91c1c\">FAILED</b></td>" + td + nw + "10-06 08:00</td>" +
                             td + nw + "30s</td>");
  EXPECT_NE(b.find(std::string(219, 'x') + "\xE2\x80\xA6</td>"), std::string::npos);
  EXPECT_EQ(b.find("\xC3"), std::string::npos);  // the cut character is left out whole
  size_t old = at(b, "\">Old</td>" + td + "\"><b style=\"color:#b91c1c\">NOT RUN</b></td>" + td + nw + "\xE2\x80\x94</td>");
  // The last run began on 8 June at 19:00 UTC, 37 hours before the report, so its success is too
  // old to count.
  EXPECT_NE(b.find("No backup in the last 36 hours (last: 08-06-2026 21:00)</td>"), std::string::npos);
  size_t pc1 = at(b, "<b>PC1</b></td>" + td + "\">\xE2\x80\x94</td>" + td + "\"><b style=\"color:#64748b\">No job</b>");
  size_t never = at(b, "<b>quiet</b><br><span style=\"color:#b45309;font-size:12px\">offline</span></td>" + td + "\">Never</td>");
  EXPECT_NE(b.find("No backup in the last 36 hours</td>"), std::string::npos);
  size_t stop = at(b, "\">Stop</td>" + td + "\"><b style=\"color:#475569\">Stopped</b>");
  EXPECT_LT(docsRow, mailRow);
  EXPECT_LT(mailRow, old);
  EXPECT_LT(old, pc1);
  EXPECT_LT(pc1, never);
  EXPECT_LT(never, stop);
  // The disabled job gets no row and is not counted, even though its last run is recent and
  // succeeded.
  EXPECT_EQ(b.find("Paused"), std::string::npos);

  auto st = get("/api/central/status").json();
  EXPECT_EQ(Time::ParseRFC3339(st["last_summary"].get<std::string>())->UnixSec(), now.UnixSec());
  EXPECT_EQ(st["summary_err"], "");
}

TEST_F(CentralReportTest, SendingFailuresAreKeptAndMissingSetupIsAnswered) {
  ASSERT_TRUE(store_->Update([&](engine::Settings& s) {
    // Sending through this port of the test server fails, so the request returns an error and the
    // status keeps the same text.
    s.Email.Port = mail_.Port("busy");
    return Ok();
  }));
  auto r = post("/api/central/report", Json::object());
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.error(), "");
  EXPECT_EQ(get("/api/central/status").json()["summary_err"], r.error());

  ASSERT_TRUE(store_->Update([&](engine::Settings& s) {
    s.Email.To = "";
    // A recipient of blanks counts as none, so the request is refused before any sending is tried.
    s.Central.ReportTo = "  ";
    return Ok();
  }));
  const std::string sendErr = r.error();
  auto nobody = post("/api/central/report", Json::object());
  EXPECT_EQ(nobody.status, 400);
  EXPECT_EQ(nobody.error(), "Enter who gets the report.");
  EXPECT_EQ(get("/api/central/status").json()["summary_err"], sendErr);  // not a sending failure: kept as it was
  EXPECT_TRUE(mails().empty());
}

TEST_F(CentralReportTest, AFailedSyncSendsOneAlertThatCannotInjectHeaders) {
  ASSERT_TRUE(store_->Update([](engine::Settings& s) {
    s.Central.FailAlert = true;
    return Ok();
  }));
  // Copied into the subject as it stands, the line break would end that header and begin a Bcc
  // header with another recipient.
  const std::string evil = "Evil\r\nBcc: victim@else.test\r\n<i>PC</i>";
  const pc e = join(evil);
  std::vector<engine::RunRecord> runs;
  // Gives 75 "error" and 75 "missed" runs. Both kinds count as failed, and all 150 go into a
  // single mail. The successful run added next is not counted.
  for (int i = 0; i < 150; i++) runs.push_back(ran(i % 2 ? "missed" : "error", clock_.Now(), 10, "disk full"));
  runs.push_back(ran("ok", clock_.Now(), 10));
  report(e, evil, {}, runs);
  srv_.reset();  // waits for the alert
  auto got = mails();
  ASSERT_EQ(got.size(), 1u);
  // CR and LF each become one space, hence the double spaces. The body keeps the line breaks,
  // harmless in HTML, but has its tags escaped.
  EXPECT_EQ(got[0].subject, "[Vaultwick] Backup FAILED on Evil  Bcc: victim@else.test  <i>PC</i>: 0 OK, 150 failed, 0 not run "
                            "\xE2\x80\x93 Acme & Co");
  for (const auto& h : got[0].headerLines) EXPECT_FALSE(HasPrefix(h, "Bcc")) << h;
  EXPECT_EQ(got[0].to, (Json{"boss@office.test"}));
  EXPECT_NE(got[0].body.find("<b>Backup FAILED on Evil\r\nBcc: victim@else.test\r\n&lt;i&gt;PC&lt;/i&gt;</b>"),
            std::string::npos);
  EXPECT_NE(got[0].body.find("MISSED"), std::string::npos);
}

TEST_F(CentralReportTest, AfterModeWaitsForTheRoundOrTheGraceTime) {
  ASSERT_TRUE(store_->Update([](engine::Settings& s) {
    s.Central.ReportMode = "after";
    s.Central.GraceHours = 3;
    return Ok();
  }));
  const Time day = utc(2026, 6, 10, 0, 0);
  auto t = [&](int h, int m) { return day.Add(std::chrono::hours(h) + std::chrono::minutes(m)); };
  clock_.Set(t(23, 40));
  const pc a = join("PC9"), b = join("PC8");
  // A ran at its 22:00 slot, but B's last run at 00:10 lies before its 23:30 slot. At 23:40 the
  // round is therefore still open.
  report(a, "PC9", {job("A", ran("ok", t(22, 0), 60), true, "22:00")});
  report(b, "PC8", {job("B", ran("ok", t(0, 10), 60), true, "23:30")});
  central().checkSummary(t(23, 40));
  EXPECT_TRUE(mails().empty());  // B has not run since its slot
  // B started five minutes early: that counts for its slot.
  clock_.Set(t(23, 45));
  report(b, "PC8", {job("B", ran("ok", t(23, 25), 60), true, "23:30")});
  central().checkSummary(t(23, 45));
  // A second look a minute later must not send the same round again.
  central().checkSummary(t(23, 46));
  auto got = mails();
  ASSERT_EQ(got.size(), 1u);
  // PC1 has no job and counts as not run, but it does not hold the report back.
  EXPECT_EQ(got[0].subject, "[Vaultwick] Backup report: 2 OK, 0 failed, 1 not run \xE2\x80\x93 Acme & Co");

  // The next day nobody runs: the report goes once the grace time is over.
  const Time next = t(24 + 23, 30);
  clock_.Set(next);
  report(a, "PC9", {job("A", ran("ok", t(22, 0), 60), true, "22:00")});
  report(b, "PC8", {job("B", ran("ok", t(23, 25), 60), true, "23:30")});
  // Exactly three hours after the 23:30 slot the grace time is not yet over. The mail goes a
  // minute later, and the look after that adds none.
  central().checkSummary(next.Add(std::chrono::hours(3)));
  EXPECT_EQ(mails().size(), 1u);
  central().checkSummary(next.Add(std::chrono::hours(3) + std::chrono::minutes(1)));
  central().checkSummary(next.Add(std::chrono::hours(3) + std::chrono::minutes(2)));
  EXPECT_EQ(mails().size(), 2u);
}

TEST_F(CentralReportTest, DailyReportGoesOncePerDayAlsoAcrossClockChanges) {
  // Each start lies more than six hours after the previous day's slot, so no late report for that
  // day adds to the three expected ones.
  struct Case {
    const char* tz;
    const char* at;
    Time from;  // checked every minute for three days
  } cases[] = {
      {"America/New_York", "02:30", utc(2026, 3, 7, 5, 0)},  // 8 March skips 02:00-03:00
      {"Europe/Berlin", "09:00", utc(2026, 6, 9, 0, 0)},
      {"America/New_York", "01:30", utc(2026, 10, 31, 4, 0)},  // 1 November has 01:00-02:00 twice
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.tz) + " " + tc.at);
    zone(tc.tz);
    ASSERT_TRUE(store_->Update([&](engine::Settings& s) {
      s.Central.ReportMode = "daily";
      s.Central.ReportTime = tc.at;
      return Ok();
    }));
    // Mails pile up over the cases, so each case counts from what was there before it.
    const size_t before = mails().size();
    std::vector<Time> sentAt;
    for (int minute = 0; minute < 3 * 24 * 60; minute++) {
      const Time now = tc.from.Add(std::chrono::minutes(minute));
      clock_.Set(now);
      central().checkSummary(now);
      // At most one time is noted per minute. If two mails went out in one minute, the next minute
      // would note the second, and the total would exceed three.
      if (mails().size() > before + sentAt.size()) sentAt.push_back(now);
    }
    ASSERT_EQ(sentAt.size(), 3u);
    for (size_t i = 1; i < sentAt.size(); i++) {
      const auto gap = sentAt[i].Sub(sentAt[i - 1]);
      // A day with a clock change lasts 23 or 25 hours. The limits leave one more hour on each
      // side for a slot that falls into the skipped or repeated hour.
      EXPECT_GE(gap, std::chrono::hours(22));
      EXPECT_LE(gap, std::chrono::hours(26));
    }
    EXPECT_EQ(mails().back().subject.rfind("[Vaultwick] Daily backup report: ", 0), 0u);
  }
}

TEST_F(CentralReportTest, DailyReportIsSkippedWhenTheCentralWasDownTooLong) {
  ASSERT_TRUE(store_->Update([](engine::Settings& s) {
    s.Central.ReportMode = "daily";
    s.Central.ReportTime = "09:00";
    return Ok();
  }));
  const Time day = utc(2026, 6, 10, 0, 0);
  auto t = [&](int h, int m) { return day.Add(std::chrono::hours(h) + std::chrono::minutes(m)); };
  central().checkSummary(t(8, 59));  // looks at 09:00 of the day before, more than 6 hours ago
  EXPECT_EQ(mails().size(), 0u);
  central().checkSummary(t(15, 0));  // back only at 15:00: that day is skipped
  EXPECT_EQ(mails().size(), 0u);
  // 14:59 is 5 hours 59 minutes after the slot, just inside the six hours. The 15:00 of the day
  // before was exactly six hours late and already too late.
  central().checkSummary(t(24 + 14, 59));  // the next day, back at 14:59: sent
  // Still the same day, so the report that has gone out is not repeated.
  central().checkSummary(t(24 + 15, 30));
  EXPECT_EQ(mails().size(), 1u);
}

}  // namespace
}  // namespace vw::console

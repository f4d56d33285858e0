/*
 * Decides when a backup report is due, builds it as an HTML mail and sends it. Agent records
 * become report rows, summaryHTML turns the rows into a subject and a body, and sendSummary mails
 * them and stores the outcome; sendFailAlert makes its rows straight from runs and stores nothing.
 * The build functions depend on their arguments alone, so the time is passed in. The stored state
 * st_ is read and changed under mu_, which is released before any mail goes out, because
 * sendSummary locks it again.
 */
#include "central/report.h"

#include <algorithm>

#include "base/text.h"
#include "central/central.h"
#include "console/server.h"
#include "engine/format.h"
#include "engine/schedule.h"

namespace vw::console {

namespace {

constexpr const char* kEmDash = "\xE2\x80\x94";
constexpr const char* kEllipsis = "\xE2\x80\xA6";
// Counted from a run's start and longer than a day, so a daily job that last started 30 hours ago
// still shows its result. The "36 hours" in the row's message is separate text and has to change
// with this value.
constexpr auto kRecent = std::chrono::hours(36);
constexpr auto kRoundWindow = std::chrono::hours(24);
constexpr auto kRoundSpan = std::chrono::hours(20);
constexpr auto kEarlyStart = std::chrono::minutes(10);
constexpr auto kDailyLate = std::chrono::hours(6);

// Both pointers are non-null even for an unknown status, which gets empty strings; summaryHTML
// relies on that when it reads the first character of colour.
struct statusLook {
  const char* label;
  const char* colour;  // empty: none
};

statusLook lookOf(std::string_view status) {
  if (status == "ok") return {"Successful", "#15803d"};
  if (status == "warn") return {"Warnings", "#b45309"};
  if (status == "error") return {"FAILED", "#b91c1c"};
  if (status == "missed") return {"MISSED", "#b91c1c"};
  if (status == "cancelled") return {"Stopped", "#475569"};
  if (status == "notrun") return {"NOT RUN", "#b91c1c"};
  if (status == "nojob") return {"No job", "#64748b"};
  return {"", ""};
}

// "DD-MM-YYYY HH:MM" in this computer's local time.
std::string dayAndTime(const Time& t) { return t.Local().Format("%d-%m-%Y %H:%M"); }

// A subject never carries a line break or another control character from a
// computer's name or the company.
std::string oneLine(std::string_view s) {
  // Control characters become spaces, so words stay apart.
  std::string out(s);
  for (char& c : out) {
    // Where char is signed, the bytes of UTF-8 characters are negative and would pass the test
    // below 0x20; the cast keeps them from being blanked.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = ' ';
  }
  return out;
}

// Inserts content as it stands, because some cells carry markup. Callers have to escape text
// before passing it.
std::string cell(const std::string& content, bool nowrap = false) {
  return std::string("<td style=\"padding:6px 8px;border-bottom:1px solid #e2e8f0;font-size:13px;"
                     "vertical-align:top") +
         (nowrap ? ";white-space:nowrap" : "") + "\">" + content + "</td>";
}

}  // namespace

// Gives the latest hour:minute, local time, that isn't after now. For 07:00 asked at 06:30 that is
// yesterday's 07:00; at exactly 07:00 it is today's.
Time dailyMoment(const Time& now, int hour, int minute) {
  const Civil c = now.Local().ToCivil();
  Time m = Time::FromLocalCivil(c.year, c.month, c.day, hour, minute, 0);
  if (!now.Before(m)) return m;
  // The calendar day before, not 24 hours before: a day with a clock
  // change is 23 or 25 hours long.
  int y, mo, d;
  CivilFromDays(DaysFromCivil(c.year, c.month, c.day) - 1, y, mo, d);
  return Time::FromLocalCivil(y, mo, d, hour, minute, 0);
}

// Makes one row per enabled job, and a single "nojob" row for a computer that has none, so a
// computer whose jobs are all paused still appears.
std::vector<reportRow> buildReportRows(const std::vector<agentRec>& agents, const Time& now) {
  std::vector<reportRow> rows;
  for (const auto& a : agents) {
    // The record with the id "local" counts as online whatever its LastSeen says.
    const bool online = a.ID == "local" || now.Sub(a.LastSeen) < kReportOnline;
    bool any = false;
    for (const auto& job : a.Jobs) {
      if (!job.Enabled) continue;
      any = true;
      reportRow row;
      row.Computer = a.Info.Computer;
      row.Job = job.Name;
      row.Online = online;
      row.Size = job.Size;
      // A run that started exactly 36 hours ago is already too old. A newer one is shown with its
      // own status, failed or not.
      if (job.LastRun && now.Sub(job.LastRun->Started) < kRecent) {
        const auto& run = *job.LastRun;
        row.Status = run.Status;
        row.Message = run.Message;
        row.Started = run.Started;
        row.Finished = run.Finished;
        row.Files = run.Files;
        row.New = run.NewStored;
      } else {
        // Started stays zero here, which makes summaryHTML print dashes for time, duration, files
        // and written.
        row.Status = "notrun";
        row.Message = "No backup in the last 36 hours";
        if (job.LastRun) row.Message += " (last: " + dayAndTime(job.LastRun->Started) + ")";
      }
      rows.push_back(std::move(row));
    }
    if (!any) {
      reportRow row;
      row.Computer = a.Info.Computer;
      row.Job = kEmDash;
      row.Status = "nojob";
      row.Message = "No backup job on this computer";
      row.Online = online;
      rows.push_back(std::move(row));
    }
  }
  // Computer names compare without ASCII case, then jobs by their bytes. Rows equal in both keep
  // the order of the agents, so the report doesn't shuffle between runs.
  std::stable_sort(rows.begin(), rows.end(), [](const reportRow& x, const reportRow& y) {
    const std::string lx = ToLowerAscii(x.Computer), ly = ToLowerAscii(y.Computer);
    if (lx != ly) return lx < ly;
    return x.Job < y.Job;
  });
  return rows;
}

// Finds the newest scheduled slot, the round, and counts the jobs of that round that haven't run
// yet. Without any slot it returns the zero time and 0, so callers must test the time before they
// trust a count of 0.
std::pair<Time, int> buildRoundStatus(const std::vector<agentRec>& agents, const Time& now) {
  struct exp {
    Time slot;
    // Points into the caller's agents and is null for a job without a run. The list doesn't
    // outlive this call, so the pointers stay valid.
    const engine::RunRecord* last;
  };
  std::vector<exp> noted;
  for (const auto& a : agents) {
    for (const auto& job : a.Jobs) {
      // Daily and monthly jobs alone take part; jobs in other modes neither set the round nor hold
      // it up.
      if (!job.Enabled || (job.Sched.Mode != "daily" && job.Sched.Mode != "monthly")) continue;
      auto slot = job.Sched.LastSlot(now);
      if (!slot || now.Sub(*slot) > kRoundWindow) continue;
      noted.push_back(exp{*slot, job.LastRun ? &*job.LastRun : nullptr});
    }
  }
  Time round;
  for (const auto& e : noted) {
    if (round.IsZero() || e.slot.After(round)) round = e.slot;
  }
  int pending = 0;
  for (const auto& e : noted) {
    // Keeps yesterday's slots out of today's round. With the round at 07:30 today, a slot at 10:00
    // yesterday lies 21.5 hours back and isn't counted, while one at 22:00 is.
    if (round.Sub(e.slot) > kRoundSpan) continue;
    // A run may start up to ten minutes early: for a 22:00 slot a start at 21:50 counts, one at
    // 21:49 belongs to an earlier slot and leaves the job pending.
    if (!e.last || e.last->Started.Before(e.slot.Add(-kEarlyStart))) pending++;
  }
  return {round, pending};
}

std::pair<std::string, std::string> summaryHTML(std::string_view company, std::string_view title,
                                                const std::vector<reportRow>& rows, const Time& now,
                                                std::string_view host) {
  std::vector<std::string_view> names;
  int ok = 0, failed = 0, notRun = 0;
  for (const auto& r : rows) {
    // Computers are counted by name, so two with the same name count as one. The views point into
    // rows, which outlive them.
    if (std::find(names.begin(), names.end(), r.Computer) == names.end()) names.push_back(r.Computer);
    // Warnings count as OK. The last branch takes everything else, so missed, stopped and unknown
    // statuses count as failed.
    if (r.Status == "ok" || r.Status == "warn") {
      ok++;
    } else if (r.Status == "notrun" || r.Status == "nojob") {
      notRun++;
    } else {
      failed++;
    }
  }
  char counts[160];
  std::snprintf(counts, sizeof counts, "%d OK, %d failed, %d not run", ok, failed, notRun);
  // The subject is plain text, so names are stripped of control characters but not HTML-escaped;
  // the body does the reverse.
  std::string subject = "[Vaultwick] " + oneLine(title) + ": " + counts;
  if (!company.empty()) subject += " \xE2\x80\x93 " + oneLine(company);

  // Failures outrank jobs that didn't run: 1 failed and 3 not run gives red, 0 failed and 3 not
  // run gives amber.
  const char* band = failed >= 1 ? "#b91c1c" : notRun >= 1 ? "#b45309" : "#15803d";
  std::string h;
  h += "<div style=\"font-family:Segoe UI,Arial,sans-serif;font-size:14px;color:#0f172a;max-width:980px\">";
  h += std::string("<div style=\"background:") + band +
       ";color:#ffffff;padding:14px 18px;border-radius:8px 8px 0 0;font-size:18px\"><b>" + HTMLEscape(title) +
       "</b>";
  if (!company.empty()) h += " &mdash; " + HTMLEscape(company);
  h += "</div>";
  h += "<div style=\"border:1px solid #e2e8f0;border-top:none;padding:16px 18px;border-radius:0 0 8px 8px\">";
  h += "<div><b>" + std::to_string(names.size()) + " computers</b> &middot; <b style=\"color:#15803d\">" +
       std::to_string(ok) + " successful</b> &middot; <b style=\"color:#b91c1c\">" + std::to_string(failed) +
       " failed</b> &middot; <b style=\"color:#b45309\">" + std::to_string(notRun) + " not run</b> &middot; " +
       HTMLEscape(dayAndTime(now)) + "</div>";
  h += "<table style=\"width:100%;border-collapse:collapse;margin-top:12px\"><tr>";
  for (const char* head : {"Computer", "Backup job", "Status", "Time", "Duration", "Files", "Written", "Details"}) {
    h += std::string("<th style=\"text-align:left;padding:7px 8px;border-bottom:2px solid #cbd5e1;"
                     "background:#f1f5f9;font-size:13px\">") +
         head + "</th>";
  }
  h += "</tr>";
  for (const auto& r : rows) {
    const statusLook look = lookOf(r.Status);
    std::string computer = "<b>" + HTMLEscape(r.Computer) + "</b>";
    if (!r.Online) computer += "<br><span style=\"color:#b45309;font-size:12px\">offline</span>";
    std::string status = *look.colour ? std::string("<b style=\"color:") + look.colour + "\">" + look.label + "</b>"
                                      : std::string("<b>") + look.label + "</b>";
    std::string when = kEmDash, took = kEmDash, files = kEmDash, written = kEmDash;
    if (!r.Started.IsZero()) {
      when = r.Started.Local().Format("%d-%m %H:%M");
      // The duration stays a dash unless the finish lies after the start, so a finish that was
      // never set can't give a negative time.
      if (r.Finished.After(r.Started)) took = engine::fmtDur(r.Finished.Sub(r.Started));
      files = std::to_string(r.Files);
      written = engine::humanBytes(r.New);
    }
    // Cut on a character boundary first, so no entity and no character is
    // split.
    std::string details = HTMLEscape(Utf8Cut(r.Message, kReportMessageBytes));
    // Tests the length before cutting and escaping, so a message of exactly the limit gets no
    // ellipsis, and entities that lengthen the text don't cause one.
    if (r.Message.size() > kReportMessageBytes) details += kEllipsis;
    h += "<tr>" + cell(computer) + cell(HTMLEscape(r.Job)) + cell(status) + cell(HTMLEscape(when), true) +
         cell(HTMLEscape(took), true) + cell(HTMLEscape(files), true) + cell(HTMLEscape(written), true) +
         cell(details) + "</tr>";
  }
  h += "</table>";
  h += "<div style=\"color:#64748b;font-size:12px;margin-top:14px\">Vaultwick Central Console on " +
       HTMLEscape(host) + "</div>";
  h += "</div></div>";
  return {subject, h};
}

// ---- the central's reports ---------------------------------------------------

std::pair<Time, int> Central::roundStatus(const Time& now) { return buildRoundStatus(agentsCopy(), now); }

std::vector<reportRow> Central::reportRows(const Time& now) { return buildReportRows(agentsCopy(), now); }

// Sends at most one report per call. In both modes the round or moment is marked as done and saved
// before sending, so a failing mail server doesn't cause another attempt at each check.
void Central::checkSummary(const Time& now) {
  const engine::Settings s = srv_.store()->Get();
  if (!s.Central.Enabled) return;
  const std::string& mode = s.Central.ReportMode;
  if (mode == "after") {
    const auto [round, pending] = roundStatus(now);
    if (round.IsZero()) return;
    // Zero or a negative setting means 3 hours.
    const auto grace = std::chrono::hours(s.Central.GraceHours > 0 ? s.Central.GraceHours : 3);
    {
      std::lock_guard<std::mutex> lk(mu_);
      // Goes ahead once per round, when nothing is pending or the grace is over. With a round at
      // 23:30 and 3 hours of grace, one pending job holds the report until after 02:30; with none
      // pending it goes at once.
      if (!round.After(st_.LastRound) || (pending != 0 && !now.After(round.Add(grace)))) return;
      st_.LastRound = round;
      saveLocked();
    }
    (void)sendSummary("Backup report");
  } else if (mode == "daily") {
    const auto hm = engine::parseHM(s.Central.ReportTime);
    // A report time that can't be parsed means no daily report.
    if (!hm) return;
    const Time moment = dailyMoment(now, hm->Hour, hm->Minute);
    {
      std::lock_guard<std::mutex> lk(mu_);
      // Skips a moment already handled, and one missed by six hours or more: a 07:00 report still
      // goes at 12:59 but not at 13:00, and then waits for the next day.
      if (!st_.LastDaily.Before(moment) || now.Sub(moment) >= kDailyLate) return;
      st_.LastDaily = moment;
      saveLocked();
    }
    (void)sendSummary("Daily backup report");
  }
}

Result<std::pair<std::string, engine::EmailSettings>> Central::emailSettings() {
  const engine::Settings s = srv_.store()->Get();
  if (!s.Email.Enabled || TrimSpace(s.Email.Host).empty()) {
    return Fail("Set up email first (Settings \xE2\x80\xBA Email reports).");
  }
  // A copy, so the central's own recipient replaces the general one for this mail without touching
  // the stored settings.
  engine::EmailSettings e = s.Email;
  const std::string to = TrimSpace(s.Central.ReportTo);
  if (!to.empty()) e.To = to;
  if (TrimSpace(e.To).empty()) return Fail("Enter who gets the report.");
  return std::make_pair(s.Company, e);
}

Status Central::sendSummary(const std::string& title) {
  auto es = emailSettings();
  // This return and the one for an empty report leave LastSummary and SummaryErr alone; they
  // record the outcome of real sending attempts.
  if (!es) return tl::unexpected(es.error());
  const Time now = srv_.clock().Now();
  const auto rows = reportRows(now);
  if (rows.empty()) return Fail("No computers have joined yet.");
  const auto [subject, body] = summaryHTML(es->first, title, rows, now, srv_.computerName());
  // Sent without holding mu_, so a slow mail server doesn't block others that need the lock.
  Status sent = engine::SendMail(subject, body, es->second, Context::Background(), opts_.mail);
  std::lock_guard<std::mutex> lk(mu_);
  if (sent) {
    st_.LastSummary = now;
    st_.SummaryErr.clear();
  } else {
    // LastSummary is kept, so after a failure it still gives the time of the last report that went
    // out.
    st_.SummaryErr = sent.error().message();
  }
  saveLocked();
  return sent;
}

void Central::sendFailAlert(const std::vector<centralRun>& runs) {
  if (runs.empty()) return;
  auto es = emailSettings();
  if (!es) return;
  std::vector<reportRow> rows;
  for (const auto& run : runs) {
    reportRow row;
    row.Computer = run.Computer;
    row.Job = run.Rec.JobName;
    row.Status = run.Rec.Status;
    row.Message = run.Rec.Message;
    row.Started = run.Rec.Started;
    row.Finished = run.Rec.Finished;
    row.Files = run.Rec.Files;
    row.New = run.Rec.NewStored;
    // Set so that summaryHTML doesn't mark these computers as offline.
    row.Online = true;
    rows.push_back(std::move(row));
  }
  // The title names the computer of the first run; runs from other computers show up in the table
  // alone.
  const auto [subject, body] = summaryHTML(es->first, "Backup FAILED on " + runs.front().Computer, rows,
                                           srv_.clock().Now(), srv_.computerName());
  (void)engine::SendMail(subject, body, es->second, Context::Background(), opts_.mail);
}

std::pair<Time, std::string> Central::summaryOutcome() {
  // Both values are read under one lock, so the time and the error belong to the same state.
  std::lock_guard<std::mutex> lk(mu_);
  return {st_.LastSummary, st_.SummaryErr};
}

}  // namespace vw::console

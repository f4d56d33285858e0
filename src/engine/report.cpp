/*
 * Turns a finished run into an e-mail and records a failed sending in the history. notify drives
 * the rest: it picks the rule, asks reportWanted, builds subject and body, and hands them to
 * SendMail. Both texts take their wording for the status from lookOf, so a new status needs a row
 * there. The functions keep no state between calls, and notify reads the time from the clock it is
 * given.
 */
#include "engine/report.h"

#include <chrono>
#include <cstdio>

#include "base/text.h"
#include "engine/format.h"
#include "platform/winsys.h"

namespace vw::engine {

namespace {

std::string esc(std::string_view s) { return HTMLEscape(s); }

struct StatusLook {
  const char* colour;
  const char* label;
  const char* word;  // in the subject
};

// An unknown status yields empty strings, not null pointers, because the callers build std::string
// values from these members.
StatusLook lookOf(std::string_view status) {
  if (status == "ok") return {"#15803d", "Successful", "OK"};
  if (status == "warn") return {"#b45309", "Completed with warnings", "Warning"};
  if (status == "error") return {"#b91c1c", "FAILED", "FAILED"};
  if (status == "missed") return {"#b91c1c", "MISSED (backup drive not available)", "MISSED"};
  if (status == "cancelled") return {"#475569", "Stopped", "Stopped"};
  return {"", "", ""};
}

std::string num(int64_t v) { return std::to_string(v); }

constexpr size_t kMaxProblems = 30;

}  // namespace

std::string reportHTML(std::string_view company, const RunRecord& rec, const std::vector<LogLine>& log) {
  const StatusLook look = lookOf(rec.Status);
  std::string h;
  h += "<div style=\"font-family:Segoe UI,Arial,sans-serif;font-size:14px;color:#0f172a;max-width:640px\">";
  h += "<div style=\"background:" + std::string(look.colour) +
       ";color:#ffffff;padding:14px 18px;border-radius:8px 8px 0 0;font-size:18px\">";
  h += "<b>" + esc(rec.JobName) + "</b> &mdash; " + esc(look.label) + "</div>";
  h += "<div style=\"border:1px solid #e2e8f0;border-top:none;padding:16px 18px;border-radius:0 0 8px 8px\">";
  h += "<p style=\"margin:0 0 12px 0\">" + esc(rec.Message) + "</p>";

  h += "<table style=\"border-collapse:collapse\">";
  // Escapes both cells itself, so callers pass plain text; a value escaped beforehand would show
  // its entities to the reader.
  auto row = [&](std::string_view name, std::string_view value) {
    h += "<tr><td style=\"color:#64748b;padding:2px 16px 2px 0\">" + esc(name) +
         "</td><td style=\"font-weight:bold;padding:2px 0\">" + esc(value) + "</td></tr>";
  };
  if (!company.empty()) row("Company", company);
  row("Computer", platform::computerName());
  row("Started", rec.Started.Local().Format("%d-%m-%Y %H:%M:%S"));
  row("Duration", fmtDur(rec.Finished.Sub(rec.Started)));
  // A run that counted no files, such as a missed one, gets no file rows instead of a block of
  // zeros.
  if (rec.Files > 0) {
    row("Files protected", num(rec.Files) + " (" + humanBytes(rec.TotalSize) + ")");
    row("New / changed / removed", num(rec.NewFiles) + " / " + num(rec.Changed) + " / " + num(rec.Removed));
    row("Data written", humanBytes(rec.NewStored));
  }
  if (rec.Skipped > 0) row("Skipped", num(rec.Skipped));
  if (rec.RepoSize > 0) row("Backup size", humanBytes(rec.RepoSize));
  // Zero is a real reading and is shown, as a full drive is worth knowing; a negative value means
  // there is no figure.
  if (rec.DestFree >= 0 && !rec.Dest.empty()) row("Free space on backup drive", humanBytes(rec.DestFree));
  h += "</table>";

  std::vector<const LogLine*> problems;
  for (const auto& l : log) {
    // Every level other than "info" counts as a problem, so a new level would appear in the mail
    // by default.
    if (l.Level == "info") continue;
    problems.push_back(&l);
    // With 45 problem lines the first 30 are listed and the loop ends. The pointers refer into
    // log, which outlives them.
    if (problems.size() == kMaxProblems) break;
  }
  if (!problems.empty()) {
    h += "<p style=\"font-weight:bold;margin:14px 0 4px 0\">Problems:</p>";
    h += "<ul style=\"color:#7f1d1d;margin:0;padding-left:20px\">";
    for (const LogLine* l : problems) h += "<li>" + esc(l->Msg) + "</li>";
    h += "</ul>";
  }
  h += "<p style=\"color:#64748b;font-size:12px;margin:16px 0 0 0\">Vaultwick backup report</p>";
  h += "</div></div>";
  return h;
}

bool reportWanted(std::string_view rule, std::string_view status, const Time& lastGood, const Time& now) {
  if (rule == "never") return false;
  if (rule == "failure") {
    if (status == "ok") return false;
    if (status == "missed") {
      // A drive that is away is mailed once a day at most, and not while
      // the job is still covered by a good run.
      return lastGood.IsZero() || now.Sub(lastGood) > std::chrono::hours(24);
    }
  }
  return true;
}

std::string reportSubject(std::string_view status, std::string_view jobName) {
  return "[Backup " + std::string(lookOf(status).word) + "] " + std::string(jobName) + " on " +
         platform::computerName();
}

NotifyResult notify(const Settings& settings, const Job& job, const RunRecord& rec,
                    const std::vector<LogLine>& log, const Time& lastGood, Clock& clock,
                    const Context& ctx, const MailOptions& opts) {
  try {
    if (!settings.Email.Enabled) return NotifyResult::kSkipped;
    // A job's own rule replaces the general one completely, so a job set to "never" stays silent
    // whatever the settings say. The Enabled switch above still comes first.
    const std::string& rule = job.Email.empty() ? settings.Email.When : job.Email;
    if (!reportWanted(rule, rec.Status, lastGood, clock.Now())) return NotifyResult::kSkipped;

    Status sent = SendMail(reportSubject(rec.Status, job.Name), reportHTML(settings.Company, rec, log),
                           settings.Email, ctx, opts);
    if (sent) return NotifyResult::kSent;

    RunRecord fail;
    // Without an id the record still tells the user; it only has no run log.
    if (auto id = newID()) fail.ID = *id;
    fail.JobID = job.ID;
    fail.JobName = job.Name;
    fail.Kind = "email";
    fail.Started = clock.Now();
    // Start and end share one reading of the clock, which gives the record a duration of zero.
    fail.Finished = fail.Started;
    fail.Status = "error";
    fail.Message = "Email report could not be sent: " + sent.error().message();
    appendHistory(fail, {});
    return NotifyResult::kFailed;
  } catch (...) {
    // The run is recorded already; a report must never take the service
    // down.
    return NotifyResult::kFailed;
  }
}

}  // namespace vw::engine

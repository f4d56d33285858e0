// The central console's e-mail: the summary of every computer's backups
// and the alert when a joined computer reports a failed or missed backup.
//
// The rows and the HTML body are built here from the computers' reports
// alone; the Central (central.h) decides when a summary is due, sends it
// through engine::SendMail and keeps the outcome. Everything a computer
// reports (its name, job names, messages) is outside input: it is escaped in
// the body and never reaches the subject with a line break.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/timeval.h"

namespace vw::console {

struct agentRec;

// One row of a report: one enabled job of one computer, or one computer
// without any enabled job (Status "nojob").
struct reportRow {
  std::string Computer;
  std::string Job;
  std::string Status;  // a run status, "notrun" or "nojob"
  std::string Message;
  bool Online = false;
  Time Started;
  Time Finished;
  int64_t Size = 0;  // the job's backup size; not shown
  int64_t New = 0;   // bytes newly stored by the run
  int64_t Files = 0;
};

// A computer is online while its last contact is under this old.
inline constexpr std::chrono::seconds kReportOnline{180};
// Longest message shown in a row, in bytes, before "…".
inline constexpr size_t kReportMessageBytes = 220;

// The rows of the computers (this one first, as Central::agentsCopy gives
// them) at now, sorted by computer name without regard to case, then by job
// name.
std::vector<reportRow> buildReportRows(const std::vector<agentRec>& agents, const Time& now);

// The latest slot of the enabled daily and monthly jobs whose slot lies at
// most 24 hours before now (zero when none), and the number of those within
// 20 hours of it whose last run started before their slot less 10 minutes.
std::pair<Time, int> buildRoundStatus(const std::vector<agentRec>& agents, const Time& now);

// The subject and HTML body of a report. host is this computer's name, for
// the closing line.
std::pair<std::string, std::string> summaryHTML(std::string_view company, std::string_view title,
                                                const std::vector<reportRow>& rows, const Time& now,
                                                std::string_view host);

// The daily report's moment for "now": today at hour:minute local time, or
// the day before when now is earlier. A time that the day skips (the clock
// is put forward) is placed as the system's local-time rules place it.
Time dailyMoment(const Time& now, int hour, int minute);

}  // namespace vw::console

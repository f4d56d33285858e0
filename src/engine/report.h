// Backup-run reports by e-mail: the HTML body of a report and the rule that
// decides whether a finished backup run is mailed.
//
// notify is the one entry: the backup run's completion calls it after the
// run is recorded, on a thread of its own. It never changes the run's record
// or status; a report that cannot be sent leaves a run record of kind
// "email" in the run history instead.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/timeval.h"
#include "engine/config.h"
#include "engine/email.h"
#include "engine/history.h"

namespace vw::engine {

// The report's body: one HTML fragment with inline styles (header bar in
// the status's colour, the run's message, a table of facts, the first 30
// problem lines of the log), every value escaped.
std::string reportHTML(std::string_view company, const RunRecord& rec, const std::vector<LogLine>& log);

// Whether a run with status is mailed under rule ("never", "failure", or
// any other text, which mails every run). Under "failure" an "ok" run is
// not mailed, and a "missed" run only when the job had no good run in the
// 24 hours before now (lastGood zero or older).
bool reportWanted(std::string_view rule, std::string_view status, const Time& lastGood, const Time& now);

// "[Backup <word>] <job> on <computer>"
std::string reportSubject(std::string_view status, std::string_view jobName);

enum class NotifyResult {
  kSkipped,  // e-mail off, or the rule does not ask for this run
  kSent,
  kFailed,  // not sent; an "email" run record was appended to the history
};

// Sends the report of one finished backup run when the settings ask for it.
//  settings: a copy of the settings (Store::Get); its e-mail settings,
//            report rule and company name are used.
//  job:      the job the run belongs to; its own e-mail rule, when not
//            empty, goes before the general one.
//  rec, log: the run's record and its task's log lines, as recorded.
//  lastGood: the job state's "last_good" (JobStates::State(job.ID).LastGood).
//  clock:    "now" for the 24-hour rule and the failure record.
//  ctx:      ends the sending early (e.g. when the service stops).
// Does not throw: a failure inside is dropped, as the run is already
// recorded.
NotifyResult notify(const Settings& settings, const Job& job, const RunRecord& rec,
                    const std::vector<LogLine>& log, const Time& lastGood, Clock& clock,
                    const Context& ctx = Context::Background(), const MailOptions& opts = {});

}  // namespace vw::engine

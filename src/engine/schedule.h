// Schedules: when a job runs, and the due rule the scheduler applies every
// 30 seconds.
//
// A schedule yields slots, moments in the computer's local time (TZ). Day
// arithmetic is done on the local calendar; the time of day is added to local
// midnight as elapsed time, so on a day when the clock is put forward or back
// the slots keep their distance from midnight.
//
// Schedule is a plain value; none of these functions keeps state or takes a
// lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timeval.h"

namespace vw::engine {

struct Job;
struct JobState;

// "HH:MM" (an optional sign on either number, 7:05 and 07:5 are valid) to
// hour 0-23 and minute 0-59; nullopt for anything else.
struct HourMinute {
  int Hour = 0;
  int Minute = 0;
};
std::optional<HourMinute> parseHM(std::string_view text);

// The "schedule" member of a job. JSON keys in member order.
struct Schedule {
  std::string Mode;        // "manual", "hourly", "daily" or "monthly"
  std::string TimeOfDay;   // "time": "21:00", for daily and monthly
  std::vector<int> Days;   // weekdays 0 Sunday .. 6 Saturday; empty = every day
  int Every = 0;           // hourly: hours between runs, 1-12
  std::string From;        // hourly: first run of the day ("00:00")
  std::string To;          // hourly: latest run of the day ("23:59")
  int MonthDay = 0;        // monthly: 1-31, 0 = last day of the month

  // Normalises in place and returns the first problem as a sentence for the
  // user.
  Status Validate();

  // The weekday filter (an empty or seven-entry day list allows every day).
  bool dayAllowed(const Time& moment) const;
  // The slots on moment's local calendar day, ascending.
  std::vector<Time> slotsOn(const Time& moment) const;
  // The latest slot not after now, looking back up to 62 days.
  std::optional<Time> LastSlot(const Time& now) const;
  // The earliest slot strictly after now, looking ahead up to 62 days.
  std::optional<Time> NextSlot(const Time& now) const;
  // The schedule as a sentence ("Every day at 21:00").
  std::string Describe() const;

  Json ToJSON() const;
  // Decodes j over this value: missing members keep their value, members of
  // the wrong type are skipped and reported in errors.
  void DecodeJSON(const Json& j, std::vector<std::string>& errors);
};

// Whether the scheduler should start job now: its latest slot is unserved,
// not older than the job, within 30 minutes when catch-up is off, and either
// new or still owed a retry (attempts below retries + 1, at least
// max(retry_min, 5) minutes after the last try).
bool Due(const Job& job, const JobState& state, const Time& now, bool catchUp);

}  // namespace vw::engine

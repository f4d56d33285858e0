/*
 * Turns a schedule's settings into moments in time and decides from them whether a job must start.
 * The central step is slotsOn, which works out the slots of one local day; LastSlot and NextSlot
 * call it day by day, backwards or forwards from today, and Due weighs LastSlot's answer against
 * the job's recorded state. Validate normalises what the user entered, but slotsOn parses the
 * times again itself and yields no slots where they are not valid. The rest words a schedule for
 * the user and converts it to and from JSON.
 */
#include "engine/schedule.h"

#include <algorithm>
#include <chrono>

#include "base/text.h"
#include "engine/config.h"
#include "engine/state.h"

namespace vw::engine {

namespace {

// How far LastSlot and NextSlot look: today and 62 calendar days.
constexpr int kScanDays = 62;
// A slot missed by more than this is dropped when catch-up is off.
constexpr auto kCatchUpWindow = std::chrono::minutes(30);
// The shortest pause between two attempts for the same slot.
constexpr int kMinRetryMinutes = 5;

const char* const kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// A decimal integer with an optional sign and nothing else.
std::optional<int> parseInt(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  if (i == s.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    // The limit checked after each digit keeps v small, so this product cannot overflow however
    // long the input is.
    v = v * 10 + (s[i] - '0');
    if (v > 1000000) return std::nullopt;  // far beyond any valid hour or minute
  }
  return static_cast<int>(neg ? -v : v);
}

struct LocalDate {
  int year, month, day;
};

LocalDate dateOf(const Time& moment) {
  Civil c = moment.Local().ToCivil();
  return {c.year, c.month, c.day};
}

// Goes through a serial day number, so month and year ends need no special case: 1 March 2024 plus
// -1 gives 29 February.
LocalDate addDays(LocalDate d, int n) {
  LocalDate r{};
  CivilFromDays(DaysFromCivil(d.year, d.month, d.day) + n, r.year, r.month, r.day);
  return r;
}

// Counts the days from the first of this month to the first of the next, which for December is 1
// January of the following year; leap years come out right by themselves.
int daysInMonth(int year, int month) {
  int ny = month == 12 ? year + 1 : year;
  int nm = month == 12 ? 1 : month + 1;
  return static_cast<int>(DaysFromCivil(ny, nm, 1) - DaysFromCivil(year, month, 1));
}

// Local midnight at the start of the day (mktime's choice where midnight
// falls into a clock change).
Time midnight(const LocalDate& d) { return Time::FromLocalCivil(d.year, d.month, d.day, 0, 0, 0); }

// m plus the hours and minutes as elapsed time, shown in local time.
Time atElapsed(const Time& m, const HourMinute& hm) {
  // When the clock goes from 02:00 to 03:00 that day, 21:00 becomes the moment 21 hours after
  // midnight, shown as 22:00.
  return m.Add(std::chrono::hours(hm.Hour) + std::chrono::minutes(hm.Minute)).Local();
}

}  // namespace

std::optional<HourMinute> parseHM(std::string_view text) {
  std::string s = TrimSpace(text);
  size_t colon = s.find(':');
  // The split is at the first colon; a second one, as in "7:05:00", ends up in the minutes, where
  // parseInt refuses it.
  if (colon == std::string::npos) return std::nullopt;
  auto h = parseInt(std::string_view(s).substr(0, colon));
  auto m = parseInt(std::string_view(s).substr(colon + 1));
  if (!h || !m) return std::nullopt;
  if (*h < 0 || *h > 23 || *m < 0 || *m > 59) return std::nullopt;
  return HourMinute{*h, *m};
}

Status Schedule::Validate() {
  if (Mode == "hourly") {
    if (Every < 1 || Every > 12) return Fail("Choose every 1 to 12 hours.");
    // Empty limits are filled in before the parse checks, which would refuse them, so leaving both
    // empty means the whole day.
    if (From.empty()) From = "00:00";
    if (To.empty()) To = "23:59";
    if (!parseHM(From)) return Fail("Please enter a valid start time.");
    if (!parseHM(To)) return Fail("Please enter a valid end time.");
  } else if (Mode == "daily" || Mode == "monthly") {
    if (!parseHM(TimeOfDay)) return Fail("Please enter a valid time, for example 21:00.");
    if (MonthDay < 0 || MonthDay > 31) return Fail("Please choose a day of the month.");
  } else if (Mode != "manual") {
    return Fail("Please choose when the backup should run.");
  }
  std::vector<int> days;
  for (int d : Days) {
    // Day numbers outside 0 to 6 are dropped without an error.
    if (d >= 0 && d <= 6) days.push_back(d);
  }
  std::sort(days.begin(), days.end());
  Days = std::move(days);
  return Ok();
}

bool Schedule::dayAllowed(const Time& moment) const {
  if (Days.empty() || Days.size() == 7) return true;
  int wd = moment.Local().ToCivil().weekday;
  return std::find(Days.begin(), Days.end(), wd) != Days.end();
}

std::vector<Time> Schedule::slotsOn(const Time& moment) const {
  std::vector<Time> out;
  LocalDate d = dateOf(moment);
  Time m = midnight(d);
  if (Mode == "hourly") {
    if (!dayAllowed(m)) return out;
    auto from = parseHM(From);
    auto to = parseHM(To);
    if (!from || !to) return out;
    Time last = atElapsed(m, *to);
    // An Every of 0 or less counts as 1, so the loop below moves forward and ends.
    auto step = std::chrono::hours(Every < 2 ? 1 : Every);
    // The end is inclusive: 08:00 to 16:00 every 4 hours gives 08:00, 12:00 and 16:00. A start
    // later than the end gives no slots.
    for (Time t = atElapsed(m, *from); !t.After(last); t = t.Add(step).Local()) out.push_back(t);
  } else if (Mode == "daily") {
    if (!dayAllowed(m)) return out;
    if (auto hm = parseHM(TimeOfDay)) out.push_back(atElapsed(m, *hm));
  } else if (Mode == "monthly") {
    int target = daysInMonth(d.year, d.month);
    // A day the month lacks falls back to its last day: 31 gives 30 in April. The weekday list
    // plays no part in monthly mode.
    if (MonthDay != 0 && MonthDay <= target) target = MonthDay;
    if (d.day != target) return out;
    if (auto hm = parseHM(TimeOfDay)) out.push_back(atElapsed(m, *hm));
  }
  return out;
}

std::optional<Time> Schedule::LastSlot(const Time& now) const {
  if (Mode == "manual" || Mode.empty()) return std::nullopt;
  LocalDate today = dateOf(now);
  for (int i = 0; i <= kScanDays; ++i) {
    auto slots = slotsOn(midnight(addDays(today, -i)));
    // Days are visited newest first and each day's slots from the back, so the first one not after
    // now is the latest.
    for (auto it = slots.rbegin(); it != slots.rend(); ++it) {
      if (!it->After(now)) return *it;
    }
  }
  return std::nullopt;
}

std::optional<Time> Schedule::NextSlot(const Time& now) const {
  if (Mode == "manual" || Mode.empty()) return std::nullopt;
  LocalDate today = dateOf(now);
  for (int i = 0; i <= kScanDays; ++i) {
    for (const Time& t : slotsOn(midnight(addDays(today, i)))) {
      // A slot exactly at now belongs to LastSlot, so the two functions never return the same slot
      // for one moment.
      if (t.After(now)) return t;
    }
  }
  return std::nullopt;
}

std::string Schedule::Describe() const {
  std::string days;
  if (!Days.empty() && Days.size() < 7) {
    std::vector<std::string> names;
    // DecodeJSON does not check the weekday range, so a number without a name is shown as it is
    // instead of indexing past the table.
    for (int d : Days) names.push_back(d >= 0 && d <= 6 ? kDayNames[d] : std::to_string(d));
    days = " on " + Join(names, ", ");
  }
  if (Mode == "hourly") {
    return "Every " + (Every > 1 ? std::to_string(Every) + " hours" : std::string("hour")) + " from " +
           From + " to " + To + days;
  }
  if (Mode == "daily") {
    if (!days.empty()) return "At " + TimeOfDay + days;
    return "Every day at " + TimeOfDay;
  }
  if (Mode == "monthly") {
    return "Monthly on " + (MonthDay > 0 ? "day " + std::to_string(MonthDay) : std::string("last day")) +
           " at " + TimeOfDay;
  }
  return "Manual only";
}

namespace {

// The days list is written here and read by Schedule::DecodeJSON itself.
constexpr auto scheduleFields = [](auto& r, auto&& f) {
  f("mode", r.Mode);
  f("time", r.TimeOfDay);
  f("days", r.Days, Put::kNullIfEmpty);
  f("every", r.Every);
  f("from", r.From);
  f("to", r.To);
  f("month_day", r.MonthDay);
};

}  // namespace

Json Schedule::ToJSON() const { return WriteFields(*this, scheduleFields); }

void Schedule::DecodeJSON(const Json& j, std::vector<std::string>& errors) {
  // A null schedule leaves the current values as they are and is no error.
  if (j.is_null()) return;
  if (!j.is_object()) {
    errors.push_back("json: cannot unmarshal " + std::string(j.type_name()) + " into schedule");
    return;
  }
  LooseDecoder d(j);
  ReadFields(*this, d, scheduleFields);
  errors.insert(errors.end(), d.errors().begin(), d.errors().end());
  if (const Json* days = d.Raw("days")) {
    if (days->is_null()) {
      Days.clear();
    } else if (!days->is_array()) {
      errors.push_back("json: cannot unmarshal " + std::string(days->type_name()) + " into field days");
    } else {
      std::vector<int> v;
      bool ok = true;
      for (const auto& e : *days) {
        // One unsuitable element rejects the whole list, and Days keeps its earlier value. The
        // range is tested in 64 bits, before the narrowing to int.
        if (!e.is_number_integer() || e.get<int64_t>() < INT32_MIN || e.get<int64_t>() > INT32_MAX) {
          ok = false;
          break;
        }
        v.push_back(static_cast<int>(e.get<int64_t>()));
      }
      if (ok) {
        Days = std::move(v);
      } else {
        errors.push_back("json: cannot unmarshal " + DumpJSON(*days) + " into field days of type []int");
      }
    }
  }
}

bool Due(const Job& job, const JobState& state, const Time& now, bool catchUp) {
  if (!job.Enabled) return false;
  auto slot = job.Sched.LastSlot(now);
  if (!slot) return false;
  // A good run at the slot's exact moment or later serves it.
  if (!state.LastGood.Before(*slot)) return false;  // the slot is served
  if (slot->Before(job.Created)) return false;       // the job did not exist yet
  // The window applies to retries too: with catch-up off, a 21:00 slot can be started up to and
  // including 21:30.
  if (!catchUp && now.After(slot->Add(kCatchUpWindow))) return false;
  // Attempts belongs to the slot in SlotFor, so for a different slot neither the old count nor the
  // pause applies.
  if (!state.SlotFor.Equal(*slot)) return true;  // first attempt for a new slot
  // Retries come on top of the first attempt: with 2 retries, the third attempt is the last.
  if (state.Attempts >= job.Retries + 1) return false;
  // With RetryMin 0 the pause is 5 minutes; with 10, a try at 21:04 allows the next from 21:14.
  int wait = std::max(job.RetryMin, kMinRetryMinutes);
  // Compared by adding to the last try: a never-set (year 1) time would
  // overflow a nanosecond difference.
  return !now.Before(state.LastTried.Add(std::chrono::minutes(wait)));
}

}  // namespace vw::engine

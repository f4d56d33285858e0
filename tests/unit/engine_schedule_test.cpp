/*
 * Pins down when a backup schedule produces time slots and when a job owes a run for one of them.
 * Small builders make hourly, daily and monthly schedules, which the tests put through parsing,
 * validation, slot listing, last and next slot search, description and JSON. The due tests then
 * combine a job, its saved state and a given moment, so no real clock is read. Local times depend
 * on the process time zone, so the fixtures set the zone before their test bodies build times, and
 * restore it afterwards.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <ctime>
#include <string>
#include <vector>

#include "engine/config.h"
#include "engine/schedule.h"
#include "engine/state.h"

namespace {

using vw::Time;
using vw::engine::Due;
using vw::engine::Job;
using vw::engine::JobState;
using vw::engine::parseHM;
using vw::engine::Schedule;

// Pins the process time zone for one test and puts the old one back.
class ScheduleSlots : public ::testing::Test {
 protected:
  // Starts in UTC, where wall clock and elapsed time agree, so tables can state plain local times.
  // A test that needs clock changes switches the zone itself.
  void SetUp() override {
    const char* old = std::getenv("TZ");
    // Remembered apart from the text, because an unset TZ and a TZ set to an empty string are
    // different states to restore.
    hadTZ_ = old != nullptr;
    // Copied into a string at once, since the pointer from getenv may no longer be valid after the
    // setenv in setZone.
    if (old) oldTZ_ = old;
    setZone("UTC");
  }
  void TearDown() override {
    if (hadTZ_) {
      setenv("TZ", oldTZ_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // The C library caches the zone, so changing TZ alone would leave later local conversions on
    // the old one.
    tzset();
  }
  // The variable has to be set before tzset reads it. Both affect the whole process, so tests
  // sharing a process must not run in parallel threads.
  static void setZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  // Berlin from the zone database when installed, else its POSIX rule.
  static void useBerlin() {
    if (std::filesystem::exists("/usr/share/zoneinfo/Europe/Berlin")) {
      setZone("Europe/Berlin");
    } else {
      // POSIX offsets have the opposite sign to the usual notation, so CET-1 is one hour ahead of
      // UTC. M3.5.0 and M10.5.0 mean the last Sunday of March and October, which in 2024 are the
      // 31st and the 27th, the dates used below.
      setZone("CET-1CEST,M3.5.0,M10.5.0/3");
    }
  }

 private:
  bool hadTZ_ = false;
  std::string oldTZ_;
};

// Reads the fields in whatever zone is set at the moment of the call, so a zone change must come
// before the times that depend on it.
Time L(int y, int mo, int d, int h, int mi, int s = 0) { return Time::FromLocalCivil(y, mo, d, h, mi, s); }

// Renders in the current local zone and drops seconds and offset. That suits the UTC tables, but
// the clock change test compares RFC 3339 text instead, because there the offset is part of the
// result.
std::vector<std::string> wall(const std::vector<Time>& ts) {
  std::vector<std::string> out;
  for (const auto& t : ts) out.push_back(t.Local().Format("%Y-%m-%d %H:%M"));
  return out;
}

// Does no checking, so tests can build schedules that Validate refuses. Empty bounds stay empty
// until Validate fills them in.
Schedule hourly(int every, std::string from, std::string to, std::vector<int> days = {}) {
  Schedule s;
  s.Mode = "hourly";
  s.Every = every;
  s.From = std::move(from);
  s.To = std::move(to);
  s.Days = std::move(days);
  return s;
}

Schedule daily(std::string at, std::vector<int> days = {}) {
  Schedule s;
  s.Mode = "daily";
  s.TimeOfDay = std::move(at);
  s.Days = std::move(days);
  return s;
}

// Day 0 stands for the last day of the month, and days past the month's end fall back to its last
// day.
Schedule monthly(int day, std::string at) {
  Schedule s;
  s.Mode = "monthly";
  s.MonthDay = day;
  s.TimeOfDay = std::move(at);
  return s;
}

// Outer blanks, missing leading zeros and signs are accepted as long as the value is in range:
// "-0:00" is midnight while "-1:00" is refused. A blank inside a part, as in "08 :30", a missing
// part or a second colon is refused.
TEST(ScheduleParseHM, AcceptsAndRefuses) {
  struct C {
    const char* in;
    bool ok;
    int h, m;
  } cases[] = {
      {"21:00", true, 21, 0}, {"7:05", true, 7, 5},    {"07:5", true, 7, 5},    {" 08:30 ", true, 8, 30},
      {"+8:+30", true, 8, 30}, {"-0:00", true, 0, 0},  {"23:59", true, 23, 59}, {"24:00", false, 0, 0},
      {"12:60", false, 0, 0},  {"-1:00", false, 0, 0}, {"1200", false, 0, 0},   {"", false, 0, 0},
      {"12:", false, 0, 0},    {":30", false, 0, 0},   {"1:2:3", false, 0, 0},  {"08 :30", false, 0, 0},
      {"a:b", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = parseHM(c.in);
    // Stops at the first wrong verdict. The zeros in the refused rows are placeholders, as an
    // empty result is not read further.
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (r) {
      EXPECT_EQ(r->Hour, c.h) << c.in;
      EXPECT_EQ(r->Minute, c.m) << c.in;
    }
  }
}

TEST(ScheduleValidate, MessagesAndNormalisation) {
  struct C {
    const char* name;
    Schedule in;
    const char* err;  // nullptr: valid
  } cases[] = {
      {"hourly every 0", hourly(0, "", ""), "Choose every 1 to 12 hours."},
      {"hourly every 13", hourly(13, "", ""), "Choose every 1 to 12 hours."},
      {"hourly bad from", hourly(2, "8", "17:00"), "Please enter a valid start time."},
      {"hourly bad to", hourly(2, "08:00", "25:00"), "Please enter a valid end time."},
      {"daily bad time", daily("9pm"), "Please enter a valid time, for example 21:00."},
      {"daily bad month day", [] { auto s = daily("21:00"); s.MonthDay = 32; return s; }(),
       "Please choose a day of the month."},
      {"monthly -1", monthly(-1, "02:00"), "Please choose a day of the month."},
      {"monthly no time", monthly(5, ""), "Please enter a valid time, for example 21:00."},
      {"empty mode", Schedule{}, "Please choose when the backup should run."},
      {"unknown mode", [] { Schedule s; s.Mode = "weekly"; return s; }(),
       "Please choose when the backup should run."},
      {"manual", [] { Schedule s; s.Mode = "manual"; return s; }(), nullptr},
      {"monthly 31", monthly(31, "02:00"), nullptr},
  };
  // Not const, because Validate rewrites the schedule it checks.
  for (auto& c : cases) {
    auto st = c.in.Validate();
    if (c.err) {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.err) << c.name;
    } else {
      EXPECT_TRUE(st) << c.name << ": " << (st ? "" : st.error().message());
    }
  }

  // Empty hourly bounds take the whole day; the day list loses entries
  // outside 0-6 and is sorted, duplicates kept.
  Schedule s = hourly(1, "", "", {6, 9, 1, -1, 1, 3});
  // From {6, 9, 1, -1, 1, 3} the entries 9 and -1 go, leaving 6, 1, 1, 3, which sort to 1, 1, 3,
  // 6.
  ASSERT_TRUE(s.Validate());
  EXPECT_EQ(s.From, "00:00");
  EXPECT_EQ(s.To, "23:59");
  EXPECT_EQ(s.Days, (std::vector<int>{1, 1, 3, 6}));
  Schedule m;
  m.Mode = "manual";
  // Days are cleaned in manual mode too, although it has no slots. Sunday is 0, so 7 is out of
  // range and is dropped rather than read as Sunday.
  m.Days = {7, 2};
  ASSERT_TRUE(m.Validate());
  EXPECT_EQ(m.Days, std::vector<int>{2});
}

TEST_F(ScheduleSlots, SlotsOnTable) {
  // 2024-03-04 is a Monday.
  struct C {
    const char* name;
    Schedule s;
    // Picks the calendar date; its time of day does not filter the slots. The first row asks at
    // 12:00 and still expects 08:00 and 11:00.
    Time day;
    std::vector<std::string> want;
  } cases[] = {
      {"hourly 3", hourly(3, "08:00", "17:00"), L(2024, 3, 4, 12, 0),
       {"2024-03-04 08:00", "2024-03-04 11:00", "2024-03-04 14:00", "2024-03-04 17:00"}},
      {"hourly 5", hourly(5, "08:00", "17:00"), L(2024, 3, 4, 0, 0), {"2024-03-04 08:00", "2024-03-04 13:00"}},
      {"hourly inverted", hourly(2, "18:00", "08:00"), L(2024, 3, 4, 0, 0), {}},
      {"hourly other weekday", hourly(3, "08:00", "17:00", {2, 4}), L(2024, 3, 4, 0, 0), {}},
      {"hourly every 0 counts 1", hourly(0, "22:00", "23:30"), L(2024, 3, 4, 0, 0),
       {"2024-03-04 22:00", "2024-03-04 23:00"}},
      {"daily on its day", daily("21:00", {1, 5}), L(2024, 3, 4, 23, 59), {"2024-03-04 21:00"}},
      {"daily other day", daily("21:00", {5}), L(2024, 3, 4, 0, 0), {}},
      {"daily seven entries with duplicates", daily("21:00", {1, 1, 2, 3, 4, 5, 6}), L(2024, 3, 3, 0, 0),
       {"2024-03-03 21:00"}},
      {"monthly 31 in Feb", monthly(31, "02:00"), L(2023, 2, 28, 5, 0), {"2023-02-28 02:00"}},
      {"monthly 31 in leap Feb", monthly(31, "02:00"), L(2024, 2, 29, 5, 0), {"2024-02-29 02:00"}},
      {"monthly 31 not on Feb 28 of leap year", monthly(31, "02:00"), L(2024, 2, 28, 5, 0), {}},
      {"monthly 31 in April", monthly(31, "02:00"), L(2024, 4, 30, 5, 0), {"2024-04-30 02:00"}},
      {"monthly 31 in May", monthly(31, "02:00"), L(2024, 5, 30, 5, 0), {}},
      {"monthly last day", monthly(0, "02:00"), L(2024, 6, 30, 5, 0), {"2024-06-30 02:00"}},
      {"monthly ignores days", [] { auto s = monthly(15, "02:00"); s.Days = {3}; return s; }(),
       L(2024, 3, 15, 5, 0), {"2024-03-15 02:00"}},
      {"manual", [] { Schedule s; s.Mode = "manual"; return s; }(), L(2024, 3, 4, 0, 0), {}},
  };
  // Slots step from the start while they are not past the end, and the end itself counts. Every 3
  // hours from 08:00 to 17:00 gives 8, 11, 14 and 17, while every 5 hours gives 8 and 13, since 18
  // is too late. A list of seven days counts as the whole week by its length: the row with Monday
  // twice and no Sunday still has a slot on Sunday the 3rd.
  for (const auto& c : cases) EXPECT_EQ(wall(c.s.slotsOn(c.day)), c.want) << c.name;

  // Validated first so that the empty bounds become 00:00 and 23:59. Steps of one hour then run
  // from 00:00 to 23:00, which is 24 slots, as the next would be past 23:59.
  Schedule full = hourly(1, "", "");
  ASSERT_TRUE(full.Validate());
  auto slots = full.slotsOn(L(2024, 3, 4, 9, 0));
  ASSERT_EQ(slots.size(), 24u);
  EXPECT_EQ(wall({slots.back()}), std::vector<std::string>{"2024-03-04 23:00"});
}

TEST_F(ScheduleSlots, LastAndNextSlot) {
  // Monday 2024-03-04 10:00; Friday before is 03-01, Friday after is 03-08.
  Schedule fri = daily("21:00", {5});
  Time mon = L(2024, 3, 4, 10, 0);
  EXPECT_EQ(wall({*fri.LastSlot(mon)}), std::vector<std::string>{"2024-03-01 21:00"});
  EXPECT_EQ(wall({*fri.NextSlot(mon)}), std::vector<std::string>{"2024-03-08 21:00"});

  // A slot at exactly now is the last slot and not the next one.
  Schedule d = daily("21:00");
  Time at = L(2024, 3, 4, 21, 0);
  // Compares instants rather than text. LastSlot includes the given moment and NextSlot excludes
  // it, so a slot falling exactly on it is reported by just one of the two.
  EXPECT_TRUE(d.LastSlot(at)->Equal(at));
  EXPECT_EQ(wall({*d.NextSlot(at)}), std::vector<std::string>{"2024-03-05 21:00"});

  // Hourly: within the day's range, before it and after it.
  Schedule h = hourly(3, "08:00", "17:00");
  // At 12:59 the 14:00 slot has not come, so 11:00 is the latest. At 07:00 the day has no slot yet
  // and the search moves to the previous day's 17:00. Asking for the next slot at 17:00 skips that
  // slot and lands on the following morning.
  EXPECT_EQ(wall({*h.LastSlot(L(2024, 3, 4, 12, 59))}), std::vector<std::string>{"2024-03-04 11:00"});
  EXPECT_EQ(wall({*h.LastSlot(L(2024, 3, 4, 7, 0))}), std::vector<std::string>{"2024-03-03 17:00"});
  EXPECT_EQ(wall({*h.NextSlot(L(2024, 3, 4, 17, 0))}), std::vector<std::string>{"2024-03-05 08:00"});

  // Monthly on the 31st, asked in early March, looks back to February's end.
  Schedule m = monthly(31, "02:00");
  // The search must go back into the previous month and apply that month's length: day 31 becomes
  // 28 in February 2023, and is 31 again for the next slot in March.
  EXPECT_EQ(wall({*m.LastSlot(L(2023, 3, 10, 0, 0))}), std::vector<std::string>{"2023-02-28 02:00"});
  EXPECT_EQ(wall({*m.NextSlot(L(2023, 3, 10, 0, 0))}), std::vector<std::string>{"2023-03-31 02:00"});

  // No slots at all: manual, empty mode, a range that is always empty.
  Schedule manual;
  manual.Mode = "manual";
  // Both searches have to give up with an empty result instead of looking for a matching day
  // forever. The inverted hourly range has a valid mode but yields nothing on any day.
  for (const Schedule& s : {manual, Schedule{}, hourly(1, "18:00", "08:00")}) {
    EXPECT_FALSE(s.LastSlot(mon)) << s.Mode;
    EXPECT_FALSE(s.NextSlot(mon)) << s.Mode;
  }
}

TEST_F(ScheduleSlots, ClockChangeDaysKeepElapsedDistanceFromMidnight) {
  // Must come before the first L call here, since the same fields would otherwise be taken as UTC.
  useBerlin();
  // 2024-03-31: clocks go from 02:00 to 03:00. 21 elapsed hours after
  // midnight fall on 22:00 on the wall clock.
  Schedule d = daily("21:00");
  // Midnight is still at +01:00, and adding 21 hours of real time crosses the skipped hour, so the
  // wall clock shows 22:00 at +02:00.
  auto spring = d.slotsOn(L(2024, 3, 31, 12, 0));
  ASSERT_EQ(spring.size(), 1u);
  EXPECT_EQ(spring[0].RFC3339(), "2024-03-31T22:00:00+02:00");
  // 2024-10-27: clocks go from 03:00 back to 02:00, 21 hours land at 20:00.
  auto autumn = d.slotsOn(L(2024, 10, 27, 12, 0));
  ASSERT_EQ(autumn.size(), 1u);
  EXPECT_EQ(autumn[0].RFC3339(), "2024-10-27T20:00:00+01:00");

  // Hourly every 1 hour over the whole short day: still 24 slots one hour
  // apart, the last one at the next midnight.
  Schedule h = hourly(1, "00:00", "23:59");
  auto slots = h.slotsOn(L(2024, 3, 31, 12, 0));
  ASSERT_EQ(slots.size(), 24u);
  // Checks real seconds, because wall clock labels would show a jump from 01:00 to 03:00 between
  // the second and third slot. The last slot is 23 elapsed hours after midnight, the full length
  // of this day, hence 00:00 on April 1.
  for (size_t i = 1; i < slots.size(); ++i) {
    EXPECT_EQ(slots[i].UnixSec() - slots[i - 1].UnixSec(), 3600) << i;
  }
  EXPECT_EQ(slots[2].RFC3339(), "2024-03-31T03:00:00+02:00");
  EXPECT_EQ(slots.back().RFC3339(), "2024-04-01T00:00:00+02:00");

  // LastSlot and NextSlot across the change use calendar days.
  EXPECT_EQ(d.LastSlot(L(2024, 3, 31, 21, 30))->RFC3339(), "2024-03-30T21:00:00+01:00");
  EXPECT_EQ(d.NextSlot(L(2024, 3, 30, 21, 30))->RFC3339(), "2024-03-31T22:00:00+02:00");
  EXPECT_EQ(d.NextSlot(L(2024, 3, 31, 22, 30))->RFC3339(), "2024-04-01T21:00:00+02:00");
}

// Uses the times as given, without validation or any time zone. An interval of 1 loses its number,
// a full week replaces the day names, and an empty mode reads the same as manual.
TEST(ScheduleDescribe, Texts) {
  struct C {
    Schedule s;
    const char* want;
  } cases[] = {
      {hourly(2, "08:00", "18:00", {1, 3}), "Every 2 hours from 08:00 to 18:00 on Mon, Wed"},
      {hourly(1, "00:00", "23:59"), "Every hour from 00:00 to 23:59"},
      {daily("21:00", {1, 5}), "At 21:00 on Mon, Fri"},
      {daily("21:00"), "Every day at 21:00"},
      {daily("21:00", {0, 1, 2, 3, 4, 5, 6}), "Every day at 21:00"},
      {daily("21:00", {1, 1, 2, 3, 4, 5, 6}), "Every day at 21:00"},
      {daily("06:30", {0, 6}), "At 06:30 on Sun, Sat"},
      {monthly(15, "02:00"), "Monthly on day 15 at 02:00"},
      {monthly(0, "02:00"), "Monthly on last day at 02:00"},
      {[] { Schedule s; s.Mode = "manual"; return s; }(), "Manual only"},
      {Schedule{}, "Manual only"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.s.Describe(), c.want);
}

TEST(ScheduleJSON, KeyOrderAndRoundTrip) {
  Schedule s = hourly(3, "08:00", "17:00", {1, 5});
  // The exact text fixes the key order and shows that fields of other modes are written too, such
  // as an empty time for an hourly schedule. An empty day list becomes null, not [].
  EXPECT_EQ(vw::DumpJSON(s.ToJSON()),
            R"({"mode":"hourly","time":"","days":[1,5],"every":3,"from":"08:00","to":"17:00","month_day":0})");
  EXPECT_EQ(vw::DumpJSON(Schedule{}.ToJSON()),
            R"({"mode":"","time":"","days":null,"every":0,"from":"","to":"","month_day":0})");
  std::vector<std::string> errs;
  Schedule back;
  back.DecodeJSON(s.ToJSON(), errs);
  EXPECT_TRUE(errs.empty());
  EXPECT_EQ(vw::DumpJSON(back.ToJSON()), vw::DumpJSON(s.ToJSON()));
  Schedule bad;
  // Problems are added to the list while decoding goes on, so the mode is still taken over. The
  // list was empty after the round trip, so one entry means this input caused exactly one error.
  bad.DecodeJSON(*vw::ParseJSON(R"({"mode":"daily","days":["x"]})"), errs);
  EXPECT_EQ(bad.Mode, "daily");
  EXPECT_EQ(errs.size(), 1u);
}

// ---- The due rule ----

class ScheduleDue : public ScheduleSlots {
 protected:
  void SetUp() override {
    // The base part goes first because it sets UTC, and Created below is read in the zone then in
    // force.
    ScheduleSlots::SetUp();
    job.Enabled = true;
    job.Sched = daily("21:00");
    // Two retries allow three attempts in all, with 30 minutes between them. Created lies well
    // before the dates tested, so it does not hide a slot unless a test changes it.
    job.Retries = 2;
    job.RetryMin = 30;
    job.Created = L(2024, 1, 1, 0, 0);
  }
  Job job;
  JobState st;
  Time slot = L(2024, 3, 4, 21, 0);
};

TEST_F(ScheduleDue, FirstAttemptCatchUpAndServedSlot) {
  struct C {
    const char* name;
    Time now;
    bool catchUp;
    bool want;
  } cases[] = {
      {"before the first slot of the day: yesterday's slot is owed", L(2024, 3, 4, 20, 59), true, true},
      {"at the slot", slot, false, true},
      {"exactly 30 minutes late without catch-up", L(2024, 3, 4, 21, 30, 0), false, true},
      {"30 minutes and one second late without catch-up", L(2024, 3, 4, 21, 30, 1), false, false},
      {"a day late with catch-up", L(2024, 3, 5, 20, 0), true, true},
  };
  // The state is still empty here, so lateness alone decides. At 20:59 the latest slot is from the
  // evening before, nearly 24 hours ago, and needs catch-up. Without catch-up a slot stays open
  // for 30 minutes inclusive, so one second more closes it.
  for (const auto& c : cases) EXPECT_EQ(Due(job, st, c.now, c.catchUp), c.want) << c.name;

  // Served: a good run at or after the slot; one before it does not count.
  st.LastGood = slot;
  EXPECT_FALSE(Due(job, st, L(2024, 3, 4, 22, 0), true));
  // One second before the slot belongs to an earlier slot's run, which pins the comparison as "at
  // or after".
  st.LastGood = slot.Add(std::chrono::seconds(-1));
  EXPECT_TRUE(Due(job, st, L(2024, 3, 4, 22, 0), true));

  // Disabled jobs and slotless schedules are never due.
  Job off = job;
  off.Enabled = false;
  // A fresh state and catch-up leave no other ground for refusal: the enabled copy would be due at
  // this moment.
  EXPECT_FALSE(Due(off, JobState{}, L(2024, 3, 4, 21, 5), true));
  Job manual = job;
  manual.Sched.Mode = "manual";
  EXPECT_FALSE(Due(manual, JobState{}, L(2024, 3, 4, 21, 5), true));
  Job inverted = job;
  inverted.Sched = hourly(1, "18:00", "08:00");
  EXPECT_FALSE(Due(inverted, JobState{}, L(2024, 3, 4, 21, 5), true));
}

TEST_F(ScheduleDue, JobCreatedAfterTheSlot) {
  job.Sched = daily("09:00");
  // Created an hour after that day's 09:00 slot, which therefore is not owed, not even with
  // catch-up the next morning at 08:59. The first slot after creation, at 09:00 on the 5th, is due
  // as usual.
  job.Created = L(2024, 3, 4, 10, 0);
  EXPECT_FALSE(Due(job, st, L(2024, 3, 4, 10, 1), true));
  EXPECT_FALSE(Due(job, st, L(2024, 3, 5, 8, 59), true));
  EXPECT_TRUE(Due(job, st, L(2024, 3, 5, 9, 0), true));
}

TEST_F(ScheduleDue, RetriesAndSpacing) {
  // The scheduler's bookkeeping: a start for the slot counts an attempt.
  auto start = [&](Time now) {
    // Attempts belong to one slot, so the count restarts when the remembered slot differs. Due
    // takes part in none of this: its caller must record the start, or the same slot stays due.
    if (!st.SlotFor.Equal(slot)) {
      st.SlotFor = slot;
      st.Attempts = 0;
    }
    st.Attempts++;
    st.LastTried = now;
  };
  // retries 2: three attempts in all, each at least 30 minutes after the last try.
  Time t = L(2024, 3, 4, 21, 0);
  ASSERT_TRUE(Due(job, st, t, true));
  start(t);
  EXPECT_FALSE(Due(job, st, t.Add(std::chrono::minutes(29)), true));
  // Exactly 30 minutes is enough. The tries fall at 21:00, 21:30 and 22:15, so spacing runs from
  // the last try and not from the slot.
  t = t.Add(std::chrono::minutes(30));
  ASSERT_TRUE(Due(job, st, t, true));
  start(t);
  t = t.Add(std::chrono::minutes(45));
  ASSERT_TRUE(Due(job, st, t, true));
  start(t);
  EXPECT_EQ(st.Attempts, 3);
  // At 00:15 the latest slot is still the one from 21:00, and its three attempts are spent, so
  // waiting longer does not help.
  EXPECT_FALSE(Due(job, st, t.Add(std::chrono::hours(2)), true));
  // A new slot starts over even with attempts used up.
  EXPECT_TRUE(Due(job, st, L(2024, 3, 5, 21, 0), true));

  // retries 0: one attempt only.
  job.Retries = 0;
  st = JobState{};
  start(slot);
  EXPECT_FALSE(Due(job, st, slot.Add(std::chrono::hours(1)), true));

  // retry_min below 5 on an unvalidated job still waits 5 minutes.
  job.Retries = 3;
  job.RetryMin = 3;
  EXPECT_FALSE(Due(job, st, slot.Add(std::chrono::minutes(4)), true));
  EXPECT_TRUE(Due(job, st, slot.Add(std::chrono::minutes(5)), true));

  // A retry that comes later than 30 minutes after the slot without
  // catch-up is dropped.
  job.RetryMin = 40;
  // The 40 minutes of spacing are met and attempts remain, so the refusal comes from the 30 minute
  // limit on lateness alone.
  EXPECT_FALSE(Due(job, st, slot.Add(std::chrono::minutes(40)), false));

  // A slot remembered with another offset is the same instant.
  st.SlotFor = slot.UTC();
  job.RetryMin = 5;
  EXPECT_TRUE(Due(job, st, slot.Add(std::chrono::minutes(5)), true));
  // Four attempts exceed the three retries. The refusal also proves that the slot was recognised:
  // had the other offset made it look new, the count would have been ignored and the job would be
  // due.
  st.Attempts = 4;
  EXPECT_FALSE(Due(job, st, slot.Add(std::chrono::minutes(5)), true));
}

TEST_F(ScheduleDue, AfterAWeekOffOnlyTheLatestSlotIsOwed) {
  st.LastGood = L(2024, 2, 26, 21, 5);  // last good run a week earlier
  Time now = L(2024, 3, 4, 8, 0);
  // Several daily slots passed since that run, yet the latest one, from the evening of March 3, is
  // the one that counts, and a single good run settles it.
  ASSERT_TRUE(Due(job, st, now, true));
  EXPECT_EQ(job.Sched.LastSlot(now)->RFC3339(), "2024-03-03T21:00:00Z");
  // That run serves it; nothing older is made up.
  st.LastGood = now;
  EXPECT_FALSE(Due(job, st, now.Add(std::chrono::minutes(1)), true));
}

}  // namespace

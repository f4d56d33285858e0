// The retention rule.
#include <gtest/gtest.h>

#include "repo/retention.h"

namespace vw::repo {
namespace {

// A summary started at an RFC 3339 time (its offset is the recording
// computer's local time).
Summary at(const std::string& name, const std::string& started) {
  Summary s;
  s.Name = name;
  auto t = Time::ParseRFC3339(started);
  EXPECT_TRUE(t) << started;
  s.Started = *t;
  return s;
}

Retention keep(int last, int daily, int weekly, int monthly, int yearly) {
  Retention r;
  r.KeepLast = last;
  r.KeepDaily = daily;
  r.KeepWeekly = weekly;
  r.KeepMonthly = monthly;
  r.KeepYearly = yearly;
  return r;
}

TEST(RetentionTest, Table) {
  // Monday 4 March 2024 (two), Tuesday 5, Wednesday 6: one ISO week.
  const std::vector<Summary> week = {
      at("mon1", "2024-03-04T09:00:00Z"), at("mon2", "2024-03-04T18:00:00Z"),
      at("tue", "2024-03-05T09:00:00Z"), at("wed", "2024-03-06T09:00:00Z")};
  // Sunday 29 December 2024 is ISO week 2024-52; Monday 30 December and
  // Thursday 2 January are both in ISO week 2025-01.
  const std::vector<Summary> yearEnd = {
      at("sun", "2024-12-29T12:00:00Z"), at("mon", "2024-12-30T12:00:00Z"), at("thu", "2025-01-02T12:00:00Z")};
  struct Case {
    const char* name;
    std::vector<Summary> points;
    Retention r;
    std::vector<std::string> keep, remove;
  };
  const Case cases[] = {
      {"all counts 0 keep everything, in input order", {week[2], week[0], week[3], week[1]}, keep(0, 0, 0, 0, 0),
       {"tue", "mon1", "wed", "mon2"}, {}},
      {"keep last 1", week, keep(1, 0, 0, 0, 0), {"wed"}, {"mon1", "mon2", "tue"}},
      {"keep last 2", week, keep(2, 0, 0, 0, 0), {"tue", "wed"}, {"mon1", "mon2"}},
      {"daily 1 with three points on one day", {week[0], week[1], at("mon3", "2024-03-04T20:00:00Z")},
       keep(0, 1, 0, 0, 0), {"mon3"}, {"mon1", "mon2"}},
      {"daily 2: Wednesday and Tuesday", week, keep(0, 2, 0, 0, 0), {"tue", "wed"}, {"mon1", "mon2"}},
      {"weekly 3 within one ISO week keeps one", week, keep(0, 0, 3, 0, 0), {"wed"}, {"mon1", "mon2", "tue"}},
      {"an ISO week across a year end", yearEnd, keep(0, 0, 2, 0, 0), {"sun", "thu"}, {"mon"}},
      {"months split that week", yearEnd, keep(0, 0, 0, 2, 0), {"mon", "thu"}, {"sun"}},
      {"yearly", yearEnd, keep(0, 0, 0, 0, 2), {"mon", "thu"}, {"sun"}},
      {"the newest is found by start time, not input order", {week[3], week[0], week[1], week[2]},
       keep(1, 0, 0, 0, 0), {"wed"}, {"mon1", "mon2", "tue"}},
      {"yearly 2 within one year keeps only the newest", week, keep(0, 0, 0, 0, 2), {"wed"},
       {"mon1", "mon2", "tue"}},
      // 23:30 at UTC-1 is already the next day in UTC; the day is the
      // recording computer's.
      {"days in the recorded time zone", {at("late", "2024-03-04T23:30:00-01:00"), at("next", "2024-03-05T10:00:00Z")},
       keep(0, 2, 0, 0, 0), {"late", "next"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RetentionSplit got = ApplyRetention(c.points, c.r);
    EXPECT_EQ(got.Keep, c.keep);
    EXPECT_EQ(got.Remove, c.remove);
  }
}

TEST(RetentionTest, DailyWeeklyMonthlyOverAYear) {
  // One point a day for 400 days up to Tuesday 31 December 2024.
  std::vector<Summary> points;
  const Time end = *Time::ParseRFC3339("2024-12-31T12:00:00Z");
  for (int i = 399; i >= 0; --i) {
    Summary s;
    s.Started = end.Add(std::chrono::hours(-24 * i));
    s.Name = s.Started.Format("%Y-%m-%d_%H%M%S");
    points.push_back(s);
  }
  RetentionSplit got = ApplyRetention(points, keep(0, 14, 8, 12, 0));
  // 14 days, 5 more week ends (three fall among the days), 11 more month
  // ends (December's is the newest point).
  EXPECT_EQ(got.Keep.size(), 30u);
  EXPECT_EQ(got.Keep.front(), "2024-01-31_120000");
  EXPECT_EQ(got.Keep.back(), "2024-12-31_120000");
  EXPECT_EQ(got.Keep.size() + got.Remove.size(), points.size());
}

}  // namespace
}  // namespace vw::repo

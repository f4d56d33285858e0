/*
 * Splits the points into names to keep and names to remove. With no rule set everything is kept;
 * otherwise the points are ordered newest first and each rule adds names to one shared set, so a
 * single rule is enough to keep a point.
 */
#include "repo/retention.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <set>
#include <unordered_set>

#include <date/date.h>
#include <date/iso_week.h>

namespace vw::repo {

namespace {

std::string dayBucket(const Civil& c) {
  char b[32];
  std::snprintf(b, sizeof b, "%04d-%02d-%02d", c.year, c.month, c.day);
  return b;
}

std::string weekBucket(const Civil& c) {
  const date::sys_days day{date::year{c.year} / date::month{static_cast<unsigned>(c.month)} /
                           date::day{static_cast<unsigned>(c.day)}};
  // The year is that of the ISO week, not of the calendar: 2024-12-30 gives "2025-01", so a week
  // across New Year stays one bucket.
  const iso_week::year_weeknum_weekday w{day};
  char b[32];
  std::snprintf(b, sizeof b, "%d-%02u", static_cast<int>(w.year()),
                static_cast<unsigned>(w.weeknum()));
  return b;
}

std::string monthBucket(const Civil& c) {
  char b[32];
  std::snprintf(b, sizeof b, "%04d-%02d", c.year, c.month);
  return b;
}

std::string yearBucket(const Civil& c) {
  char b[16];
  std::snprintf(b, sizeof b, "%04d", c.year);
  return b;
}

}  // namespace

RetentionSplit ApplyRetention(const std::vector<Summary>& points, const Retention& r) {
  RetentionSplit out;
  if (r.Empty()) {
    for (const auto& p : points) out.Keep.push_back(p.Name);
    return out;
  }
  std::vector<const Summary*> order;
  order.reserve(points.size());
  for (const auto& p : points) order.push_back(&p);
  // Newest first; equal start times fall back to the name, which sorts
  // chronologically ("-2" after the plain name).
  std::stable_sort(order.begin(), order.end(), [](const Summary* a, const Summary* b) {
    if (!a->Started.Equal(b->Started)) return a->Started.After(b->Started);
    return a->Name > b->Name;
  });

  std::unordered_set<std::string> keep;
  for (size_t i = 0; i < order.size(); ++i) {
    // The newest point is kept even when KeepLast is 0, so a non-empty list never loses all its
    // points.
    if (i == 0 || static_cast<int64_t>(i) < r.KeepLast) keep.insert(order[i]->Name);
  }

  struct Rule {
    int count;
    std::string (*bucket)(const Civil&);
  };
  const Rule rules[] = {{r.KeepDaily, dayBucket},
                        {r.KeepWeekly, weekBucket},
                        {r.KeepMonthly, monthBucket},
                        {r.KeepYearly, yearBucket}};
  for (const Rule& rule : rules) {
    std::set<std::string> seen;
    for (const Summary* p : order) {
      // Buckets that hold points are counted, not calendar time: with KeepDaily 2 and points on
      // the 9th, 9th and 4th, the newer of the 9th and the one of the 4th stay. A count of 0 ends
      // the rule at once.
      if (static_cast<int64_t>(seen.size()) >= rule.count) break;
      // Insertion succeeds only for the first point of a bucket, which is its newest because of
      // the order. A point another rule already kept still uses up a bucket here.
      if (seen.insert(rule.bucket(p->Started.ToCivil())).second) keep.insert(p->Name);
    }
  }

  // Both lists follow the order of the input, not the sorted one.
  for (const auto& p : points) (keep.count(p.Name) ? out.Keep : out.Remove).push_back(p.Name);
  return out;
}

}  // namespace vw::repo

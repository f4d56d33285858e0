// The retention rule: which restore points a job keeps.
//
// With all counts 0 every point is kept. Otherwise the newest point is
// always kept, plus the KeepLast newest, plus the newest point of each of
// the KeepDaily most recent days, KeepWeekly most recent ISO weeks,
// KeepMonthly months and KeepYearly years that have points. Days, weeks,
// months and years are taken in the time zone recorded in each point's
// Started time (the computer that made it).
#pragma once

#include <string>
#include <vector>

#include "repo/point.h"
#include "repo/types.h"

namespace vw::repo {

struct RetentionSplit {
  std::vector<std::string> Keep;    // names, in input order
  std::vector<std::string> Remove;  // names, in input order
};

RetentionSplit ApplyRetention(const std::vector<Summary>& points, const Retention& r);

}  // namespace vw::repo

// Records shared by the stores and the job engine: the progress record of
// every task and a job's retention counts.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"

namespace vw::repo {

// The one progress record of backups, mirrors, restores, checks, disk images
// and recovery builds. JSON keys in this order.
struct Progress {
  std::string Phase;
  int64_t FilesTotal = 0;
  int64_t FilesDone = 0;
  int64_t BytesTotal = 0;
  int64_t BytesDone = 0;
  int64_t NewStored = 0;
  std::string Current;

  // The JSON members, in their written order.
  static constexpr auto Fields = [](auto& r, auto&& f) {
    f("phase", r.Phase);
    f("files_total", r.FilesTotal);
    f("files_done", r.FilesDone);
    f("bytes_total", r.BytesTotal);
    f("bytes_done", r.BytesDone);
    f("new_stored", r.NewStored);
    f("current", r.Current);
  };
  Json ToJSON() const { return WriteFields(*this, Fields); }
  static Progress FromJSON(const Json& j) {
    Progress p;
    LooseDecoder d(j);
    ReadFields(p, d, Fields);
    return p;
  }
};

// A job's retention member: how many restore points to keep.
struct Retention {
  int KeepLast = 0;
  int KeepDaily = 0;
  int KeepWeekly = 0;
  int KeepMonthly = 0;
  int KeepYearly = 0;

  bool Empty() const { return KeepLast + KeepDaily + KeepWeekly + KeepMonthly + KeepYearly == 0; }

  // The JSON members, in their written order.
  static constexpr auto Fields = [](auto& r, auto&& f) {
    f("keep_last", r.KeepLast);
    f("keep_daily", r.KeepDaily);
    f("keep_weekly", r.KeepWeekly);
    f("keep_monthly", r.KeepMonthly);
    f("keep_yearly", r.KeepYearly);
  };
  Json ToJSON() const { return WriteFields(*this, Fields); }
  static Retention FromJSON(const Json& j) {
    Retention r;
    LooseDecoder d(j);
    ReadFields(r, d, Fields);
    return r;
  }
};

}  // namespace vw::repo

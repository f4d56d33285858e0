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

  Json ToJSON() const {
    Json j;
    j["phase"] = Phase;
    j["files_total"] = FilesTotal;
    j["files_done"] = FilesDone;
    j["bytes_total"] = BytesTotal;
    j["bytes_done"] = BytesDone;
    j["new_stored"] = NewStored;
    j["current"] = Current;
    return j;
  }
  static Progress FromJSON(const Json& j) {
    Progress p;
    LooseDecoder d(j);
    d.Get("phase", p.Phase);
    d.Get("files_total", p.FilesTotal);
    d.Get("files_done", p.FilesDone);
    d.Get("bytes_total", p.BytesTotal);
    d.Get("bytes_done", p.BytesDone);
    d.Get("new_stored", p.NewStored);
    d.Get("current", p.Current);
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

  Json ToJSON() const {
    Json j;
    j["keep_last"] = KeepLast;
    j["keep_daily"] = KeepDaily;
    j["keep_weekly"] = KeepWeekly;
    j["keep_monthly"] = KeepMonthly;
    j["keep_yearly"] = KeepYearly;
    return j;
  }
  static Retention FromJSON(const Json& j) {
    Retention r;
    LooseDecoder d(j);
    d.Get("keep_last", r.KeepLast);
    d.Get("keep_daily", r.KeepDaily);
    d.Get("keep_weekly", r.KeepWeekly);
    d.Get("keep_monthly", r.KeepMonthly);
    d.Get("keep_yearly", r.KeepYearly);
    return r;
  }
};

}  // namespace vw::repo

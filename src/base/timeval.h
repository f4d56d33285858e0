// Time values: an instant exact to the nanosecond together with the UTC
// offset it is shown in.
//
// The zero Time is 0001-01-01T00:00:00Z and means "never" in the JSON files.
// Text form is RFC 3339 with fractional seconds, trailing zeros dropped
// ("2024-03-05T14:30:00.5+01:00"); reading accepts 0 to 9 fraction digits,
// "Z" and ±hh:mm.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vw {

struct Civil {
  int year = 1, month = 1, day = 1;  // month 1-12
  int hour = 0, minute = 0, second = 0;
  int nanosecond = 0;
  int weekday = 1;  // 0 = Sunday
  int yearday = 1;  // 1-366
};

class Time {
 public:
  // The zero time.
  Time() = default;

  static Time FromUnix(int64_t sec, int32_t nsec = 0, int32_t offsetSec = 0);
  static Time FromUnixNano(int64_t ns, int32_t offsetSec = 0);
  // The given instant shown in the machine's local time (TZ), offset as
  // localtime_r reports it for that instant.
  static Time LocalFromUnixNano(int64_t ns);
  // Local wall-clock fields to an instant, through mktime (so TZ rules and
  // its choice on DST gaps/overlaps apply; isdst = -1).
  static Time FromLocalCivil(int year, int month, int day, int hour, int minute, int second,
                             int nsec = 0);
  // The current time in local time (from the system clock).
  static Time NowLocal();

  bool IsZero() const { return sec_ == kZeroSec && nsec_ == 0; }
  int64_t UnixSec() const { return sec_; }
  int32_t Nanosecond() const { return nsec_; }
  int32_t Offset() const { return offset_; }
  // Nanoseconds since 1970; saturates outside the int64 range (the zero
  // time gives INT64_MIN).
  int64_t UnixNano() const;

  // The same instant in local time / UTC / a given offset.
  Time Local() const;
  Time UTC() const { return In(0); }
  Time In(int32_t offsetSec) const;

  // Wall-clock fields in this value's offset.
  Civil ToCivil() const;

  Time Add(std::chrono::nanoseconds d) const;
  // this - other
  std::chrono::nanoseconds Sub(const Time& other) const;

  bool Before(const Time& o) const { return sec_ < o.sec_ || (sec_ == o.sec_ && nsec_ < o.nsec_); }
  bool After(const Time& o) const { return o.Before(*this); }
  bool Equal(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }
  friend bool operator<(const Time& a, const Time& b) { return a.Before(b); }
  // Same instant and same offset.
  friend bool operator==(const Time& a, const Time& b) {
    return a.sec_ == b.sec_ && a.nsec_ == b.nsec_ && a.offset_ == b.offset_;
  }

  // RFC 3339 with fractional seconds, trailing zeros dropped.
  std::string RFC3339() const;
  static Result<Time> ParseRFC3339(std::string_view text);

  // strftime-like layout in this value's offset. Supports %Y %m %d %H %M %S
  // %y %b %B %a %A %j %e %I %p %% and %f (9 fraction digits).
  std::string Format(std::string_view layout) const;

  static constexpr int64_t kZeroSec = -62135596800;  // 0001-01-01T00:00:00Z

 private:
  int64_t sec_ = kZeroSec;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

// Stamps name restore points and mirror versions after their local start
// time: "YYYY-MM-DD<sep>HHMMSS", 17 characters.
std::string LocalStamp(const Time& t, char sep);
// The wall-clock fields of a stamp (nanosecond, weekday and yearday left at
// their defaults); nullopt unless s is exactly a stamp with this separator
// that names a real date and time of day.
std::optional<Civil> ParseStamp(std::string_view s, char sep);

// Days since 1970-01-01 of a proleptic Gregorian date and back.
int64_t DaysFromCivil(int y, int m, int d);
void CivilFromDays(int64_t days, int& y, int& m, int& d);

}  // namespace vw

/*
 * Converts between instants, calendar fields and text. A Time holds whole seconds since 1970, a
 * nanosecond part from 0 to 999999999 and an offset that affects how the instant is shown, not
 * when it is. Calendar work runs through a pair of day-number conversions: printing adds the
 * offset and splits the seconds into days and time of day, while RFC 3339 parsing goes the other
 * way and subtracts it. Rules for the local time zone come from the C library.
 */
#include "base/timeval.h"

#include <ctime>
#include <limits>

namespace vw {

namespace {

constexpr int64_t kNsPerSec = 1000000000;

// Rounds toward minus infinity, where C++ division rounds toward zero. One second before 1970 must
// fall on day -1: -1 / 86400 is 0, and the correction makes it -1. The remainders callers derive
// from it are then not negative for a positive b.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

const char* const kMonthsShort[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kMonthsLong[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};
const char* const kDaysShort[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kDaysLong[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

int32_t localOffsetAt(int64_t sec) {
  time_t t = static_cast<time_t>(sec);
  struct tm tmv {};
  if (!localtime_r(&t, &tmv)) return 0;
  return static_cast<int32_t>(tmv.tm_gmtoff);
}

int daysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

// The value of n digits at s[at]; -1 when one is not a digit.
int digits(std::string_view s, size_t at, size_t n) {
  // The caller has checked that at + n stays within s. Since -1 is below any valid field, the
  // callers' range checks catch bad digits too.
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// The width counts digits without the sign, so -5 at width 4 gives "-0005". Longer numbers are not
// cut.
void pad(std::string& out, int64_t v, int width) {
  std::string s = std::to_string(v < 0 ? -v : v);
  if (v < 0) out += '-';
  for (int i = static_cast<int>(s.size()); i < width; ++i) out += '0';
  out += s;
}

}  // namespace

int64_t DaysFromCivil(int y, int m, int d) {
  // The year is counted from March, which puts the leap day at its end; January and February
  // belong to the year before.
  y -= m <= 2;
  const int64_t era = floorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days, and 719468 is the day count from 0000-03-01 to 1970-01-01. For
  // 1970-01-01, era is 4, yoe 369, doy 306 and doe 135080, so 584388 + 135080 - 719468 gives 0.
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = floorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // Leap days are taken out before dividing by 365, or the last day of a leap year would spill
  // into the next: for doe 1460, 1460 / 365 is 4, but (1460 - 1) / 365 gives the right year, 3.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // mp counts months from March, so 0 is March and 10 is January. The last line adds the year back
  // for January and February.
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

Time Time::FromUnix(int64_t sec, int32_t nsec, int32_t offsetSec) {
  Time t;
  // Carries nanoseconds outside one second into sec: 5 s and -1 ns become 4 s and 999999999 ns.
  // Comparisons and printing rely on this range.
  sec += floorDiv(nsec, kNsPerSec);
  nsec = static_cast<int32_t>(nsec - floorDiv(nsec, kNsPerSec) * kNsPerSec);
  t.sec_ = sec;
  t.nsec_ = nsec;
  t.offset_ = offsetSec;
  return t;
}

Time Time::FromUnixNano(int64_t ns, int32_t offsetSec) {
  int64_t s = floorDiv(ns, kNsPerSec);
  return FromUnix(s, static_cast<int32_t>(ns - s * kNsPerSec), offsetSec);
}

Time Time::LocalFromUnixNano(int64_t ns) { return FromUnixNano(ns).Local(); }

Time Time::FromLocalCivil(int year, int month, int day, int hour, int minute, int second, int nsec) {
  struct tm tmv {};
  tmv.tm_year = year - 1900;
  tmv.tm_mon = month - 1;
  tmv.tm_mday = day;
  tmv.tm_hour = hour;
  tmv.tm_min = minute;
  tmv.tm_sec = second;
  tmv.tm_isdst = -1;
  time_t t = mktime(&tmv);
  // The offset must be read after mktime, which fills in tm_gmtoff for the zone rule it chose.
  return FromUnix(static_cast<int64_t>(t), nsec, static_cast<int32_t>(tmv.tm_gmtoff));
}

Time Time::NowLocal() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return LocalFromUnixNano(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

int64_t Time::UnixNano() const {
  constexpr int64_t maxSec = std::numeric_limits<int64_t>::max() / kNsPerSec;
  if (sec_ > maxSec) return std::numeric_limits<int64_t>::max();
  if (sec_ < -maxSec) return std::numeric_limits<int64_t>::min();
  return sec_ * kNsPerSec + nsec_;
}

Time Time::Local() const {
  // The zero time keeps its offset, so a default Time still prints as 0001-01-01T00:00:00Z and
  // still equals Time(), as operator== compares offsets too.
  if (IsZero()) return *this;
  return In(localOffsetAt(sec_));
}

Time Time::In(int32_t offsetSec) const {
  Time t = *this;
  t.offset_ = offsetSec;
  return t;
}

Civil Time::ToCivil() const {
  Civil c;
  // Adding the offset first makes the day boundary fall at midnight in that offset rather than in
  // UTC.
  int64_t local = sec_ + offset_;
  int64_t days = floorDiv(local, 86400);
  int64_t rem = local - days * 86400;
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem % 3600 / 60);
  c.second = static_cast<int>(rem % 60);
  c.nanosecond = nsec_;
  // Day 0 was a Thursday, weekday 4. Floor division keeps earlier days in 0 to 6: day -5 gives -1
  // - (-1 * 7) = 6, a Saturday.
  int64_t wd = floorDiv(days + 4, 7);
  c.weekday = static_cast<int>(days + 4 - wd * 7);
  c.yearday = static_cast<int>(days - DaysFromCivil(c.year, 1, 1) + 1);
  return c;
}

Time Time::Add(std::chrono::nanoseconds d) const {
  int64_t ns = d.count();
  int64_t s = floorDiv(ns, kNsPerSec);
  // Both parts are below one second, so n carries at most one. Adding -1 ns to 10 s gives s = -1
  // and n = 999999999, hence 9 s and 999999999 ns.
  int64_t n = ns - s * kNsPerSec + nsec_;
  Time t = *this;
  t.sec_ = sec_ + s + n / kNsPerSec;
  t.nsec_ = static_cast<int32_t>(n % kNsPerSec);
  return t;
}

std::chrono::nanoseconds Time::Sub(const Time& o) const {
  return std::chrono::nanoseconds((sec_ - o.sec_) * kNsPerSec + (nsec_ - o.nsec_));
}

std::string Time::RFC3339() const {
  Civil c = ToCivil();
  std::string out;
  pad(out, c.year, 4);
  out += '-';
  pad(out, c.month, 2);
  out += '-';
  pad(out, c.day, 2);
  out += 'T';
  pad(out, c.hour, 2);
  out += ':';
  pad(out, c.minute, 2);
  out += ':';
  pad(out, c.second, 2);
  if (nsec_ != 0) {
    std::string frac;
    // Padding to nine digits keeps the leading zeros: 5000000 ns becomes "005000000" and then
    // "005".
    pad(frac, nsec_, 9);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (offset_ == 0) {
    out += 'Z';
  } else {
    int32_t off = offset_;
    // The sign is written before the division, because -1800 has 0 whole hours and would otherwise
    // lose it; it prints as "-00:30".
    out += off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    pad(out, off / 3600, 2);
    out += ':';
    pad(out, off % 3600 / 60, 2);
  }
  return out;
}

Result<Time> Time::ParseRFC3339(std::string_view s) {
  auto bad = [&]() { return Fail("cannot parse \"" + std::string(s) + "\" as an RFC 3339 time"); };
  // num and lit share this cursor and advance it only on a match, so the chained conditions below
  // read the text strictly from left to right.
  size_t i = 0;
  auto num = [&](int digits, int& out) -> bool {
    if (i + digits > s.size()) return false;
    int v = 0;
    for (int k = 0; k < digits; ++k) {
      char ch = s[i + k];
      if (ch < '0' || ch > '9') return false;
      v = v * 10 + (ch - '0');
    }
    i += digits;
    out = v;
    return true;
  };
  auto lit = [&](char a, char b = 0) -> bool {
    if (i >= s.size()) return false;
    if (s[i] == a || (b && s[i] == b)) {
      ++i;
      return true;
    }
    return false;
  };
  int y, mo, d, h, mi, se;
  if (!num(4, y) || !lit('-') || !num(2, mo) || !lit('-') || !num(2, d) || !lit('T', 't') ||
      !num(2, h) || !lit(':') || !num(2, mi) || !lit(':') || !num(2, se))
    return bad();
  int32_t nsec = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    int64_t frac = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (digits < 9) {
        frac = frac * 10 + (s[i] - '0');
        ++digits;
      } else {
        // A tenth digit is refused rather than dropped, so no precision is lost silently.
        return bad();
      }
      ++i;
    }
    if (digits == 0) return bad();
    // Scales to nanoseconds: ".5" has one digit, so 5 is multiplied by ten eight times.
    for (int k = digits; k < 9; ++k) frac *= 10;
    nsec = static_cast<int32_t>(frac);
  }
  int32_t offset = 0;
  if (lit('Z', 'z')) {
    offset = 0;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    bool neg = s[i] == '-';
    ++i;
    int oh, om;
    if (!num(2, oh) || !lit(':') || !num(2, om) || oh > 23 || om > 59) return bad();
    offset = (oh * 3600 + om * 60) * (neg ? -1 : 1);
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  // The month must be checked before daysInMonth uses it as a table index.
  if (mo < 1 || mo > 12) return bad();
  if (d < 1 || d > daysInMonth(y, mo) || h > 23 || mi > 59 || se > 59) return bad();
  // The fields are wall-clock time, so the offset is subtracted: 14:30 at +01:00 is 13:30 UTC.
  int64_t sec = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se - offset;
  return FromUnix(sec, nsec, offset);
}

std::string LocalStamp(const Time& t, char sep) {
  const std::string layout = std::string("%Y-%m-%d") + sep + "%H%M%S";
  return t.Local().Format(layout);
}

std::optional<Civil> ParseStamp(std::string_view s, char sep) {
  // The length test comes first, which makes the fixed positions below valid to read.
  if (s.size() != 17 || s[4] != '-' || s[7] != '-' || s[10] != sep) return std::nullopt;
  Civil c;
  c.year = digits(s, 0, 4), c.month = digits(s, 5, 2), c.day = digits(s, 8, 2);
  c.hour = digits(s, 11, 2), c.minute = digits(s, 13, 2), c.second = digits(s, 15, 2);
  if (c.year < 0 || c.month < 1 || c.month > 12 || c.day < 1 || c.day > daysInMonth(c.year, c.month))
    return std::nullopt;
  if (c.hour < 0 || c.hour > 23 || c.minute < 0 || c.minute > 59 || c.second < 0 || c.second > 59)
    return std::nullopt;
  return c;
}

std::string Time::Format(std::string_view layout) const {
  Civil c = ToCivil();
  std::string out;
  for (size_t i = 0; i < layout.size(); ++i) {
    char ch = layout[i];
    // A single % at the very end has no letter after it and is copied as it is.
    if (ch != '%' || i + 1 == layout.size()) {
      out += ch;
      continue;
    }
    char f = layout[++i];
    switch (f) {
      case 'Y': pad(out, c.year, 4); break;
      case 'y': pad(out, c.year % 100, 2); break;
      case 'm': pad(out, c.month, 2); break;
      case 'd': pad(out, c.day, 2); break;
      case 'e': out += std::to_string(c.day); break;
      case 'H': pad(out, c.hour, 2); break;
      // Hours 0 and 12 both show as 12.
      case 'I': pad(out, c.hour % 12 == 0 ? 12 : c.hour % 12, 2); break;
      case 'p': out += c.hour < 12 ? "AM" : "PM"; break;
      case 'M': pad(out, c.minute, 2); break;
      case 'S': pad(out, c.second, 2); break;
      case 'f': pad(out, c.nanosecond, 9); break;
      case 'j': pad(out, c.yearday, 3); break;
      case 'b': out += kMonthsShort[c.month - 1]; break;
      case 'B': out += kMonthsLong[c.month - 1]; break;
      case 'a': out += kDaysShort[c.weekday]; break;
      case 'A': out += kDaysLong[c.weekday]; break;
      case '%': out += '%'; break;
      default:
        // Unknown letters stay in the output with their %.
        out += '%';
        out += f;
    }
  }
  return out;
}

}  // namespace vw

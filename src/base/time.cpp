// RFC 3339 formatting and parsing over a year-1-capable instant; see time.h.
#include "base/time.h"

#include <ctime>

namespace postern::base {

namespace {

// Days since 1970-01-01 for a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years start in March here, so the leap day comes last and one formula fits all month lengths.
  // 1970-01-01 becomes day 306 of year 1969: era 4, yoe 369, doe 135080, and 4 * 146097 + 135080 -
  // 719468 = 0.
  y -= m <= 2;
  // C++ division rounds toward zero; the - 399 makes it round down, so yoe stays within 0 to 399
  // for negative years.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of daysFromCivil, through the same 400-year eras and March-based years. Day 0 gives
// doe 135080, yoe 369, doy 306 and mp 10, hence January 1, and the last line moves the year from
// 1969 to 1970.
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Taking out the leap days first lets a plain division by 365 find the year, even on the last
  // day of a leap year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Rounds down where C++ rounds toward zero, so the remainder callers compute is not negative:
// second -1 lies on day -1 at 86399, which is 23:59:59.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

void appendDigits(std::string& out, int64_t v, int width) {
  char buf[24];
  int n = 0;
  if (v < 0) v = -v;
  // Runs at least once, so 0 still gives a digit; digits arrive lowest first and are written back
  // in reverse.
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (int i = n; i < width; ++i) out += '0';
  while (n > 0) out += buf[--n];
}

// Shifts the instant by the offset, then splits it into a day and a second of that day.
// whole_seconds ends the text before fraction and zone, so the reader has to know the offset.
std::string format(const Time& t, int offset_seconds, bool whole_seconds, char sep) {
  const int64_t local = t.unix_seconds + offset_seconds;
  const int64_t days = floorDiv(local, 86400);
  const int64_t secs = local - days * 86400;
  int64_t y = 0;
  unsigned m = 0;
  unsigned d = 0;
  civilFromDays(days, y, m, d);
  std::string out;
  out.reserve(40);
  appendDigits(out, y, 4);
  out += '-';
  appendDigits(out, m, 2);
  out += '-';
  appendDigits(out, d, 2);
  out += sep;
  appendDigits(out, secs / 3600, 2);
  out += ':';
  appendDigits(out, (secs / 60) % 60, 2);
  out += ':';
  appendDigits(out, secs % 60, 2);
  if (whole_seconds) return out;
  if (t.nanos != 0) {
    std::string frac;
    // Padded to nine digits before the zeros are stripped: 5000 ns is 000005000 and becomes
    // .000005.
    appendDigits(frac, t.nanos, 9);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (offset_seconds == 0) {
    out += 'Z';
  } else {
    int off = offset_seconds;
    out += off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    appendDigits(out, off / 3600, 2);
    out += ':';
    appendDigits(out, (off / 60) % 60, 2);
  }
  return out;
}

}  // namespace

Time Time::Now() { return FromSystem(std::chrono::system_clock::now()); }

Time Time::FromUnixNanos(int64_t ns) {
  Time t;
  t.unix_seconds = floorDiv(ns, 1000000000);
  // nanos counts forward from the second below: -1 ns is second -1 with nanos 999999999.
  t.nanos = static_cast<int32_t>(ns - t.unix_seconds * 1000000000);
  return t;
}

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  return FromUnixNanos(
      std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count());
}

Time Time::Add(Duration d) const {
  const int64_t ns = d.count();
  Time t;
  t.unix_seconds = unix_seconds + floorDiv(ns, 1000000000);
  // The part taken from d is under a second and not negative even when d is, so one carry is
  // enough: 0.6 s plus 1.7 s gives 1.3e9 here, then 2 s and 0.3e9.
  int64_t n = nanos + (ns - floorDiv(ns, 1000000000) * 1000000000);
  if (n >= 1000000000) {
    n -= 1000000000;
    t.unix_seconds += 1;
  }
  t.nanos = static_cast<int32_t>(n);
  return t;
}

Duration Time::Sub(const Time& earlier) const {
  return Duration((unix_seconds - earlier.unix_seconds) * 1000000000 + (nanos - earlier.nanos));
}

std::string FormatRFC3339Nano(const Time& t) { return format(t, 0, false, 'T'); }

std::string FormatRFC3339Seconds(const Time& t) { return format(t, 0, true, ' '); }

std::string FormatRFC5322(const Time& t) {
  static const char* const kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const int64_t days = floorDiv(t.unix_seconds, 86400);
  const int64_t secs = t.unix_seconds - days * 86400;
  int64_t y = 0;
  unsigned m = 0;
  unsigned d = 0;
  civilFromDays(days, y, m, d);
  // The second % 7 follows the lift for days before 1970: day -1 gives 6, Wed.
  std::string out = kDays[((days % 7) + 7) % 7];  // 1970-01-01 was a Thursday
  out += ", ";
  appendDigits(out, d, 2);
  out += ' ';
  out += kMonths[m - 1];
  out += ' ';
  appendDigits(out, y, 4);
  out += ' ';
  appendDigits(out, secs / 3600, 2);
  out += ':';
  appendDigits(out, secs / 60 % 60, 2);
  out += ':';
  appendDigits(out, secs % 60, 2);
  out += " +0000";
  return out;
}

std::string FormatRFC3339NanoLocal(const Time& t) {
  std::tm tm{};
  const time_t secs = static_cast<time_t>(t.unix_seconds);
  int offset = 0;
  // If the conversion fails, offset stays 0 and the text is in UTC with Z.
  if (localtime_r(&secs, &tm) != nullptr) offset = static_cast<int>(tm.tm_gmtoff);
  return format(t, offset, false, 'T');
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&]() { return Fail("parsing time " + std::string("\"") + std::string(s) + "\": not RFC 3339"); };
  auto num = [&](size_t pos, size_t len, int64_t& out) {
    if (pos + len > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int64_t y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  // num checks its own range, and the size test comes before the first direct index; 20 is the
  // shortest form, 19 characters and Z.
  if (!num(0, 4, y) || s.size() < 20 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' ||
      !num(8, 2, d) || (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' ||
      !num(14, 2, mi) || s[16] != ':' || !num(17, 2, se)) {
    return bad();
  }
  // A leap second written as 60 is refused.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59) return bad();
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap)) return bad();
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are read but dropped, not rounded.
      if (digits < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return bad();
    // .5 leaves nanos at 5 after one digit; eight more tens make it 500000000.
    for (size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int64_t oh = 0, om = 0;
    if (!num(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !num(pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  Time t;
  // The offset is how far local time runs ahead of UTC, so it is subtracted: 12:00+02:00 is 10:00
  // UTC.
  t.unix_seconds = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
                   h * 3600 + mi * 60 + se - offset;
  t.nanos = static_cast<int32_t>(nanos);
  // An offset can carry 9999-12-31 or 0000-01-01 across the edge of the
  // four-digit years; such an instant has no UTC form to be written back as.
  static const int64_t kFirst = daysFromCivil(0, 1, 1) * 86400;
  static const int64_t kLast = daysFromCivil(9999, 12, 31) * 86400 + 86399;
  // 0000-01-01T00:00:00+01:00 passes every field check but falls an hour before kFirst.
  if (t.unix_seconds < kFirst || t.unix_seconds > kLast) {
    return Fail("parsing time \"" + std::string(s) + "\": outside the years 0000 to 9999 in UTC");
  }
  return t;
}

}  // namespace postern::base

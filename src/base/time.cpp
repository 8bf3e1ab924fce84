/*
 * Converts instants between Unix time, calendar fields, RFC 3339 text and the internal pair of
 * seconds since year 1 and nanoseconds. Now, FromSys, FromUnixMillis and ParseRFC3339 all go
 * through FromUnix, which brings the nanoseconds into 0 to 999999999; operator+ and Truncate build
 * their results directly. On the way out, FormatRFC3339 takes its fields from ToCivil, which
 * splits UnixSeconds into days and a time of day. Splits use floorDiv, so times before 1970 need
 * no separate case.
 */
#include "base/time.h"

#include <fmt/format.h>

#include <limits>

namespace tb {

namespace {

constexpr int64_t kNanos = 1000000000;
__extension__ typedef __int128 Int128;

// Rounds toward minus infinity, where / cuts toward zero: -1 by 1000 gives -1, not 0. For a
// positive b the rest a - q * b is therefore never negative. b must not be zero.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back
// (Howard Hinnant's civil calendar algorithms).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so that a leap day comes last and does not shift the months
  // after it.
  y -= m <= 2;
  // The 399 makes the division round down for negative years: year -1 falls in era -1 with yoe
  // 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 moves day 0 from 0000-03-01 to 1970-01-01. For
  // that date era is 4, yoe 369, doy 306 and doe 135080, and 584388 + 135080 - 719468 is 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing. Day 1460 is the leap day that ends year 3: (1460 - 1)
  // / 365 is 3, while 1460 / 365 would give 4.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts from March, so 10 and 11 are January and February, which belong to the next calendar
  // year; the line below adds it.
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

}  // namespace

Time Time::Now() {
  return FromSys(std::chrono::system_clock::now());
}

Time Time::FromUnix(int64_t sec, int64_t nsec) {
  // Seconds beyond what the internal count can hold saturate instead of
  // wrapping around.
  int64_t carry = floorDiv(nsec, kNanos);
  // nsec may be negative or more than a second: -1 gives a carry of -1 and leaves 999999999.
  nsec -= carry * kNanos;
  int64_t internal;
  if (__builtin_add_overflow(sec, carry, &sec) ||
      __builtin_add_overflow(sec, kUnixToInternal, &internal)) {
    return sec < 0 || carry < 0 ? Time(std::numeric_limits<int64_t>::min(), 0)
                                : Time(std::numeric_limits<int64_t>::max(), 999999999);
  }
  return Time(internal, static_cast<int32_t>(nsec));
}

Time Time::FromUnixMillis(int64_t ms) {
  // -1 ms becomes second -1 plus 999000000 ns.
  return FromUnix(floorDiv(ms, 1000), (ms - floorDiv(ms, 1000) * 1000) * 1000000);
}

Time Time::FromSys(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  // The whole count goes in as nanoseconds; FromUnix carries the seconds out of it.
  return FromUnix(0, ns);
}

int64_t Time::UnixMillis() const {
  // The seconds are already rounded down and nsec_ is added on top, so one nanosecond before 1970
  // gives -1000 + 999 = -1.
  return UnixSeconds() * 1000 + nsec_ / 1000000;
}

struct timespec Time::ToTimespec() const {
  struct timespec ts {};
  ts.tv_sec = static_cast<time_t>(UnixSeconds());
  ts.tv_nsec = nsec_;
  return ts;
}

Duration Time::operator-(const Time& o) const {
  // Compute in 128 bits and saturate.
  Int128 ns = static_cast<Int128>(sec_ - o.sec_) * kNanos + (nsec_ - o.nsec_);
  constexpr auto kMax = std::numeric_limits<int64_t>::max();
  constexpr auto kMin = std::numeric_limits<int64_t>::min();
  // The range covers about 292 years each way, so the span from the zero time to a present-day
  // date comes back as this limit.
  if (ns > kMax) return Duration{kMax};
  if (ns < kMin) return Duration{kMin};
  return Duration{static_cast<int64_t>(ns)};
}

Time Time::operator+(Duration d) const {
  int64_t n = d.count();
  // The part taken from n is 0 to 999999999 even for a negative n, so the sum stays below two
  // seconds and a single extra carry is enough.
  int64_t nsec = nsec_ + (n - floorDiv(n, kNanos) * kNanos);
  int64_t carry = floorDiv(n, kNanos) + (nsec >= kNanos ? 1 : 0);
  if (nsec >= kNanos) nsec -= kNanos;
  int64_t sec;
  if (__builtin_add_overflow(sec_, carry, &sec)) {
    // The sign of carry tells which end was passed.
    return carry < 0 ? Time(std::numeric_limits<int64_t>::min(), 0)
                     : Time(std::numeric_limits<int64_t>::max(), 999999999);
  }
  return Time(sec, static_cast<int32_t>(nsec));
}

Time Time::Truncate(Duration d) const {
  if (d.count() <= 0) return *this;
  // Nanoseconds since year 1 are about 6.4e19 for a present-day date, more than 64 bits hold.
  Int128 total = static_cast<Int128>(sec_) * kNanos + nsec_;
  total -= total % d.count();
  return Time(static_cast<int64_t>(total / kNanos), static_cast<int32_t>(total % kNanos));
}

CivilTime ToCivil(Time t) {
  int64_t unix = t.UnixSeconds();
  // Second -1 is day -1 with 86399 left, which is 1969-12-31 23:59:59.
  int64_t days = floorDiv(unix, 86400);
  int64_t rem = unix - days * 86400;
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  return CivilTime{y,
                   static_cast<int>(m),
                   static_cast<int>(d),
                   static_cast<int>(rem / 3600),
                   static_cast<int>(rem % 3600 / 60),
                   static_cast<int>(rem % 60)};
}

std::string FormatRFC3339(Time t) {
  CivilTime c = ToCivil(t);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  // A zero fraction would leave the loop below no digit to stop at. 5000000 ns prints as ".005".
  if (t.Nanos() != 0) {
    std::string frac = fmt::format("{:09d}", t.Nanos());
    while (frac.back() == '0') frac.pop_back();
    out.append(".").append(frac);
  }
  out.push_back('Z');
  return out;
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail("ongeldige tijd " + std::string(s)); };
  std::size_t pos = 0;
  // Moves pos only when all n digits are there, so fields have a fixed width and "2026-1-5" fails.
  auto digits = [&](std::size_t n, int64_t& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (std::size_t i = 0; i < n; ++i) {
      char c = s[pos + i];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    pos += n;
    return true;
  };
  auto expect = [&](char c) {
    if (pos < s.size() && s[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  };
  int64_t year, month, day, hour, minute, second;
  if (!digits(4, year) || !expect('-') || !digits(2, month) || !expect('-') || !digits(2, day) ||
      !expect('T') || !digits(2, hour) || !expect(':') || !digits(2, minute) || !expect(':') ||
      !digits(2, second)) {
    return bad();
  }
  int64_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are read but dropped, so the fraction is cut, not rounded.
      if (n < 9) nsec = nsec * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return bad();
    // Scales to nanoseconds: ".5" is multiplied by ten eight times, giving 500000000.
    for (std::size_t i = n; i < 9; ++i) nsec *= 10;
  }
  int64_t offset = 0;
  // Nothing to do in this branch: expect has consumed the Z and offset stays 0.
  if (expect('Z')) {
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    int64_t oh, om;
    if (!digits(2, oh) || !expect(':') || !digits(2, om) || oh > 23 || om > 59) return bad();
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month is tested first because it indexes kDays. Second 60 is refused, so leap seconds do
  // not parse.
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] ||
      (month == 2 && day == 29 && !leap) || hour > 23 || minute > 59 || second > 59) {
    return bad();
  }
  int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // The offset is how far local time runs ahead of UTC, so it is subtracted: 12:00:00+02:00 is
  // 10:00:00Z.
  int64_t unix = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  return Time::FromUnix(unix, nsec);
}

}  // namespace tb

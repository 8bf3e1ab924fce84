#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"

namespace tb {

// An instant with nanosecond precision. The default value is the zero time,
// 0001-01-01T00:00:00Z, which stands for "unset" and is written that way.
class Time {
 public:
  constexpr Time() = default;

  static Time Now();
  static Time FromUnix(int64_t sec, int64_t nsec);
  static Time FromUnixMillis(int64_t ms);
  static Time FromTimespec(const struct timespec& ts) { return FromUnix(ts.tv_sec, ts.tv_nsec); }
  static Time FromSys(std::chrono::system_clock::time_point tp);

  bool IsZero() const { return sec_ == 0 && nsec_ == 0; }
  int64_t UnixSeconds() const { return sec_ - kUnixToInternal; }
  int32_t Nanos() const { return nsec_; }
  // Milliseconds since 1970, rounded toward minus infinity.
  int64_t UnixMillis() const;
  struct timespec ToTimespec() const;

  // Saturates at the ends of the 64-bit nanosecond range.
  Duration operator-(const Time& other) const;
  Time operator+(Duration d) const;
  Time operator-(Duration d) const { return *this + (-d); }

  // The instant cut down to a multiple of d (d > 0), counted from the zero time.
  Time Truncate(Duration d) const;

  auto operator<=>(const Time&) const = default;
  bool operator==(const Time&) const = default;

 private:
  // Seconds from 0001-01-01T00:00:00Z to 1970-01-01T00:00:00Z.
  static constexpr int64_t kUnixToInternal = 62135596800;
  Time(int64_t sec, int32_t nsec) : sec_(sec), nsec_(nsec) {}
  int64_t sec_ = 0;   // seconds since the zero time
  int32_t nsec_ = 0;  // 0 .. 999999999
};

// RFC 3339 in UTC with the fraction of a second only as far as needed:
// 2026-12-15T02:43:09Z, 2026-12-15T02:43:09.5Z.
std::string FormatRFC3339(Time t);
// Reads an RFC 3339 time (a fraction of up to nine digits, "Z" or an offset).
Result<Time> ParseRFC3339(std::string_view text);

// UTC calendar fields of an instant.
struct CivilTime {
  int64_t year;
  int month, day, hour, minute, second;
};
CivilTime ToCivil(Time t);

}  // namespace tb

/*
 * Checks the Time type: its RFC 3339 text, arithmetic at nanosecond precision, and its split into
 * calendar fields. A default Time is the start of year 1, not the Unix epoch, and results outside
 * the range stop at its limits.
 */
#include "base/time.h"

#include <gtest/gtest.h>

namespace tb {
namespace {

using namespace std::chrono_literals;

// The fraction is printed without its trailing zeros: 120 ns is .00000012, and a whole second has
// no fraction.
TEST(RFC3339, Format) {
  struct Case {
    Time t;
    std::string want;
  };
  const Case cases[] = {
      {Time{}, "0001-01-01T00:00:00Z"},
      {Time::FromUnix(0, 0), "1970-01-01T00:00:00Z"},
      {Time::FromUnix(1781491389, 0), "2026-06-15T02:43:09Z"},
      {Time::FromUnix(1781491389, 500000000), "2026-06-15T02:43:09.5Z"},
      {Time::FromUnix(1781491389, 120), "2026-06-15T02:43:09.00000012Z"},
      {Time::FromUnix(1781491389, 999999999), "2026-06-15T02:43:09.999999999Z"},
      {Time::FromUnix(-1, 0), "1969-12-31T23:59:59Z"},
      {Time::FromUnixMillis(951782400123), "2000-02-29T00:00:00.123Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRFC3339(c.t), c.want);
}

// Offsets are folded into UTC, which can change the date: 23:13:09 at -03:30 is 02:43:09 the next
// day. A day has to exist in its year, so 29 February 2026 is refused.
TEST(RFC3339, ParseRoundTripsAndNormalisesOffsets) {
  for (const char* s : {"0001-01-01T00:00:00Z", "2026-06-15T02:43:09.5Z", "1969-12-31T23:59:59Z",
                        "2000-02-29T00:00:00.123456789Z"}) {
    auto t = ParseRFC3339(s);
    ASSERT_TRUE(t.has_value()) << s;
    EXPECT_EQ(FormatRFC3339(*t), s);
  }
  EXPECT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
  EXPECT_EQ(FormatRFC3339(*ParseRFC3339("2026-06-15T04:43:09.100+02:00")),
            "2026-06-15T02:43:09.1Z");
  EXPECT_EQ(FormatRFC3339(*ParseRFC3339("2026-06-14T23:13:09-03:30")), "2026-06-15T02:43:09Z");
  for (const char* bad :
       {"", "2026-06-15", "2026-06-15 02:43:09Z", "2026-13-01T00:00:00Z", "2026-02-29T00:00:00Z",
        "2026-06-15T24:00:00Z", "2026-06-15T02:43:09", "2026-06-15T02:43:09.Z",
        "2026-06-15T02:43:09Zx", "2026-06-15T02:43:09+2"}) {
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
  }
}

TEST(Time, Arithmetic) {
  // 100.9 s plus 200ms carries into the seconds and gives 101 with 100000000 ns.
  Time a = Time::FromUnix(100, 900000000);
  Time b = a + 200ms;
  EXPECT_EQ(b.UnixSeconds(), 101);
  EXPECT_EQ(b.Nanos(), 100000000);
  EXPECT_EQ(b - a, 200ms);
  EXPECT_EQ(a - b, -200ms);
  EXPECT_EQ((b - 200ms), a);
  EXPECT_LT(a, b);
  EXPECT_EQ(Time::FromUnixMillis(-1).UnixMillis(), -1);
  // The nanoseconds stay positive before the epoch as well: -1 ms is second -1 plus 999000000 ns.
  EXPECT_EQ(Time::FromUnixMillis(-1).Nanos(), 999000000);
  EXPECT_EQ(a.Truncate(1s), Time::FromUnix(100, 0));
  // Far-apart instants saturate instead of wrapping.
  EXPECT_EQ(Time::FromUnix(0, 0) - Time{}, Duration{INT64_MAX});
  // The two instants lie some 1969 years apart, while an int64 of nanoseconds spans about 292
  // years each way.
  EXPECT_EQ(Time{} - Time::FromUnix(0, 0), Duration{INT64_MIN});
  // Instants beyond the range saturate instead of wrapping around.
  Time far = Time::FromUnix(INT64_MAX, 0);
  EXPECT_EQ(far + std::chrono::hours(1), far);
  // Ten seconds less gives the same instant, so the upper limit lies below both inputs.
  EXPECT_EQ(Time::FromUnix(INT64_MAX - 10, 0), far);
  EXPECT_GT(Time::FromUnix(INT64_MAX, 0), Time::FromUnix(0, 0));
  EXPECT_LT(Time::FromUnix(INT64_MIN, 0), Time{});
}

TEST(Time, CivilFields) {
  CivilTime c = ToCivil(Time::FromUnix(1781491389, 0));
  EXPECT_EQ(c.year, 2026);
  EXPECT_EQ(c.month, 6);
  EXPECT_EQ(c.day, 15);
  EXPECT_EQ(c.hour, 2);
  EXPECT_EQ(c.minute, 43);
  EXPECT_EQ(c.second, 9);
}

}  // namespace
}  // namespace tb

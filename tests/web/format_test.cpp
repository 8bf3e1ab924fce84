#include "web/format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

namespace tb::web {
namespace {

TEST(HumanBytes, UnitChosenBeforeRounding) {
  struct Case {
    int64_t n;
    std::string want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {0, "0 B"},
           {512, "512 B"},
           {1023, "1023 B"},
           {1024, "1.0 KiB"},
           {1536, "1.5 KiB"},
           {1048575, "1024.0 KiB"},
           {1048576, "1.0 MiB"},
           {int64_t{2} << 30, "2.0 GiB"},
           {int64_t{3} << 40, "3.0 TiB"},
           {int64_t{5} << 50, "5.0 PiB"},
           {std::numeric_limits<int64_t>::max(), "8.0 EiB"},
           {-5, "-5 B"},
           {std::numeric_limits<int64_t>::min(), "-9223372036854775808 B"},
       }) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(HumanBytes(c.n), c.want);
  }
}

TEST(EscapePathSegment, OnlyUnreservedBytesStay) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"tessik-20260502-100000.tar.gz", "tessik-20260502-100000.tar.gz"},
           {"A-Z_a~z.09", "A-Z_a~z.09"},
           {"a/b", "a%2Fb"},
           {"..", ".."},
           {"a b?c#d%e", "a%20b%3Fc%23d%25e"},
           {"\"<&'>", "%22%3C%26%27%3E"},
           {std::string("\xc3\xa9\0", 3), "%C3%A9%00"},
           {"", ""},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EscapePathSegment(c.in), c.want);
  }
}

// Sets TZ for the test's life and restores it after.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~LocalZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(When, LocalTimeWithItsOffsetAndTheZeroTime) {
  EXPECT_EQ(When(Time()), "nog niet");
  // 2024-03-01T13:05:09Z: 14:05:09 in Central European winter time, 21:05:09
  // eight hours east; a 24-hour clock with leading zeros. Zones as POSIX
  // rules, so no time-zone database is needed.
  Time t = Time::FromUnix(1709298309, 500000000);
  {
    LocalZone z("UTC");
    EXPECT_EQ(When(t), "2024-03-01 13:05:09 +00:00");
  }
  {
    LocalZone z("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(When(t), "2024-03-01 14:05:09 +01:00");
  }
  {
    LocalZone z("CST-8");
    EXPECT_EQ(When(t), "2024-03-01 21:05:09 +08:00");
  }
  {
    // West of Greenwich, with minutes in the offset, and in summer time.
    LocalZone z("NST3:30NDT,M3.2.0,M11.1.0");
    EXPECT_EQ(When(t), "2024-03-01 09:35:09 -03:30");
    EXPECT_EQ(When(Time::FromUnix(1719835509, 0)), "2024-07-01 09:35:09 -02:30");
  }
}

}  // namespace
}  // namespace tb::web

/*
 * Pins the text forms of a Duration in both directions: parsing a string to nanoseconds, and
 * printing either exactly or in a compact form. Tables drive the checks, and a failing row prints
 * its input or its nanosecond count. The round trip ties the exact printer to the parser, so a
 * change to that output has to stay readable for the parser.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

namespace tb {
namespace {

using namespace std::chrono_literals;

// The parts add up and a sign in front covers the whole sum: "-2m3.4s" is -(120 + 3.4) s, or
// -123400ms. Units may come in any order, as "10.5s4m" gives 10.5 + 240 = 250.5 s.
TEST(ParseStdDuration, Accepted) {
  struct Case {
    std::string in;
    Duration want;
  };
  // The row of threes times an hour falls just short of 20min, so cutting the fraction to whole
  // nanoseconds would give 1ns too little. INT64_MIN has a magnitude one above INT64_MAX, so it
  // cannot be read as a positive count and then negated.
  const Case cases[] = {
      {"0", 0ns},
      {"+0", 0ns},
      {"-0", 0ns},
      {"0s", 0ns},
      {"5s", 5s},
      {"30s", 30s},
      {"1478s", 1478s},
      {"-5s", -5s},
      {"+5s", 5s},
      {"1.5s", 1500ms},
      {"1.s", 1s},
      {".5s", 500ms},
      {"1.0004s", 1000400us},
      {"10ns", 10ns},
      {"11us", 11us},
      {"12\u00b5s", 12us},
      {"12\u03bcs", 12us},
      {"13ms", 13ms},
      {"14s", 14s},
      {"15m", 15min},
      {"16h", 16h},
      {"3h30m", 210min},
      {"10.5s4m", 250500ms},
      {"-2m3.4s", -123400ms},
      {"1h2m3s4ms5us6ns", 3723004005006ns},
      {"39h9m14.425s", 140954425ms},
      {"52763797000ns", 52763797us},
      {"0.3333333333333333333h", 20min},
      {"9223372036854775807ns", Duration{INT64_MAX}},
      {"9223372036.854775807s", Duration{INT64_MAX}},
      {"-9223372036854775808ns", Duration{INT64_MIN}},
      {"0.100000000000000000000h", 6min},
  };
  for (const auto& c : cases) {
    auto r = ParseStdDuration(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Message();
    EXPECT_EQ(r->count(), c.want.count()) << c.in;
  }
}

// Zero is the one number that may lack a unit. A sign counts only in front, hence no "1h-1m", and
// 3000000h is 1.08e19 ns, beyond an int64.
TEST(ParseStdDuration, Refused) {
  const char* cases[] = {"",
                         "3",
                         "-",
                         "s",
                         ".",
                         "-.",
                         ".s",
                         "+.s",
                         "1d",
                         "3000",
                         "1.5d",
                         "1 s",
                         " 1s",
                         "1s ",
                         "1e3s",
                         "1x",
                         "1µ",
                         "9223372036854775808ns",
                         "9223372036854775.808us",
                         "-9223372036854775809ns",
                         "3000000h",
                         "1h-1m"};
  for (const char* c : cases) {
    auto r = ParseStdDuration(c);
    EXPECT_FALSE(r.has_value()) << c;
  }
  EXPECT_EQ(ParseStdDuration("1.5d").error().Message(), "ongeldige duur \"1.5d\"");
  EXPECT_EQ(ParseStdDuration("").error().Message(), "ongeldige duur \"\"");
}

TEST(FormatStdDuration, Table) {
  struct Case {
    Duration in;
    std::string want;
  };
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1µs"},
      {2200us, "2.2ms"},
      {500ms, "500ms"},
      {1500ms, "1.5s"},
      {10s, "10s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {24h, "24h0m0s"},
      {4h + 5min + 6s + 7ms, "4h5m6.007s"},
      {-1h, "-1h0m0s"},
      {-1ns, "-1ns"},
      {Duration{INT64_MAX}, "2562047h47m16.854775807s"},
      {Duration{INT64_MIN}, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatStdDuration(c.in), c.want) << c.in.count();
}

TEST(FormatStdDuration, RoundTrips) {
  for (Duration d : {Duration{0}, Duration{1}, Duration{999ms}, Duration{61s}, Duration{36h},
                     Duration{-123456789}, Duration{INT64_MAX}}) {
    EXPECT_EQ(ParseStdDuration(FormatStdDuration(d)).value(), d);
  }
}

// Units that are zero at the end are dropped. Days appear for whole days from 48h on: 48h is "2d",
// but 24h, 73h and the negative -48h stay in hours.
TEST(FormatCompactDuration, Table) {
  struct Case {
    Duration d;
    std::string_view want;
  };
  const Case cases[] = {
      {24h, "24h"},     {48h, "2d"},          {168h, "7d"},   {72h + 1h, "73h"}, {0s, "0s"},
      {-1h, "-1h"},     {-48h, "-48h"},       {90min, "90m"}, {90s, "90s"},      {1500ms, "1.5s"},
      {250ms, "250ms"}, {90500ms, "1m30.5s"}, {60s, "1m"},    {10min, "10m"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatCompactDuration(c.d), c.want) << c.d.count();
}

}  // namespace
}  // namespace tb

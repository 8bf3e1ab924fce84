#include "base/text.h"

#include <gtest/gtest.h>

namespace tb {
namespace {

TEST(Quote, Table) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"a\nb\tc\r", R"("a\nb\tc\r")"},
      {std::string("\a\b\f\v", 4), R"("\a\b\f\v")"},
      {std::string("x\0y", 3), R"("x\x00y")"},
      {"\x1b[0m\x7f", R"("\x1b[0m\x7f")"},
      {"één archiefnaam", "\"één archiefnaam\""},  // printable non-ASCII stays
      {"日本", "\"日本\""},                        // multi-byte stays
      {"a\xffz", R"("a\xffz")"},                   // invalid byte
      {"\xc3", R"("\xc3")"},                       // cut short
      {"\xc0\xaf", R"("\xc0\xaf")"},               // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},       // surrogate
      {"\xc2\x85", R"("\u0085")"},                 // C1 control
      {"a\xc2\xa0"
       "b",
       R"("a\u00a0b")"},                        // no-break space
      {"\xe2\x80\xa8", R"("\u2028")"},          // line separator
      {"\xef\xbb\xbf", R"("\ufeff")"},          // byte order mark
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},  // private use plane
      {"😀", "\"😀\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(TrimSpace, Table) {
  EXPECT_EQ(TrimSpace(""), "");
  EXPECT_EQ(TrimSpace("  \t\n"), "");
  EXPECT_EQ(TrimSpace(" a b \r\n"), "a b");
  EXPECT_EQ(TrimSpace("\xc2\xa0x\xc2\x85"), "x");
  EXPECT_EQ(TrimSpace("é "), "é");
}

TEST(ParseInt64, Table) {
  struct Case {
    std::string in;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"0", 0},
      {"14", 14},
      {"+7", 7},
      {"-1", -1},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.5", std::nullopt},
      {"0x10", std::nullopt},
      {"1_000", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseInt64(c.in), c.want) << c.in;
}

TEST(HexLower, Bytes) {
  EXPECT_EQ(HexLower(std::string("\x00\xab\xff", 3)), "00abff");
}

TEST(SplitHostPort, Table) {
  struct Case {
    std::string in;
    bool ok;
    std::string host, port;
  };
  const Case cases[] = {
      {"0.0.0.0:8080", true, "0.0.0.0", "8080"},
      {":8080", true, "", "8080"},
      {"[::]:9000", true, "::", "9000"},
      {"[::1]:9000", true, "::1", "9000"},
      {"host:", true, "host", ""},
      {"8080", false, "", ""},
      {"::1:80", false, "", ""},
      {"[::1]", false, "", ""},
      {"[::1:80", false, "", ""},
      {"a]:80", false, "", ""},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(r->host, c.host) << c.in;
      EXPECT_EQ(r->port, c.port) << c.in;
    }
  }
  EXPECT_EQ(SplitHostPort("8080").error().Message(), "adres 8080: poort ontbreekt");
  EXPECT_EQ(JoinHostPort("127.0.0.1", "80"), "127.0.0.1:80");
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
}

}  // namespace
}  // namespace tb

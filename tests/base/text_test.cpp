/*
 * Table tests for the small text helpers: quoting, trimming, integer parsing, hex, host and port,
 * and base64. Many rows hold bytes that are not valid UTF-8 or characters that cannot be seen,
 * because these helpers receive text from outside and must treat each byte in a defined way.
 * Parsers report bad input as an empty optional or an error and do not return a partial value.
 */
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

// Trimming works on whole characters, not bytes. U+0085 is c2 85 and goes, but a lone 85 stays.
// U+3000 is e3 80 80, so the cut-short e3 80 at the end stays too, and it shields the space before
// it.
TEST(TrimSpace, Table) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"  \t\n\v\f\r", ""},
      {" a b \r\n", "a b"},
      {"é ", "é"},
      // Every other white-space character of Unicode, at either end.
      {"\u0085x\u00a0", "x"},
      {"\u1680x\u1680", "x"},
      {"\u2000\u2001\u2002\u2003\u2004\u2005x\u2006\u2007\u2008\u2009\u200a", "x"},
      {"\u2028x\u2029", "x"},
      {"\u202fx\u205f", "x"},
      {"\u3000x y\u3000 ", "x y"},
      {"\u3000\u2028 \u00a0", ""},
      // Look-alikes that are not white space stay.
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero width space
      {"\ufeffx\u180e", "\ufeffx\u180e"},  // byte order mark, Mongolian vowel separator
      {"\u200cx\u2060", "\u200cx\u2060"},
      {std::string("\0x\0", 3), std::string("\0x\0", 3)},
      // Bytes that are not UTF-8, and cut-short forms of white space.
      {"\xa0x\x85", "\xa0x\x85"},
      {"\xe3\x80x \xe3\x80", "\xe3\x80x \xe3\x80"},
      {" \xff ", "\xff"},
  };
  for (const Case& c : cases) {
    // Quoted, so that a failing row with invisible characters can be told from its neighbours.
    SCOPED_TRACE(Quote(c.in));
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

// The whole string must be the number, without blanks around it. A value one past either end of
// the range gives nullopt and is not clamped.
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

// The port is only split off, not checked, so "host:" gives an empty one. After a bracketed host
// the closing bracket must be followed directly by the last colon: "[::1]80" lacks a port, and
// "[::1]:80:1" has a colon too many.
TEST(SplitHostPort, Table) {
  struct Case {
    std::string in;
    std::string host, port;  // when it splits
    std::string why;         // otherwise: the reason after "adres <in>: "
  };
  const Case cases[] = {
      {"0.0.0.0:8080", "0.0.0.0", "8080", ""},
      {":8080", "", "8080", ""},
      {":", "", "", ""},
      {"[::]:9000", "::", "9000", ""},
      {"[::1]:9000", "::1", "9000", ""},
      {"[]:80", "", "80", ""},
      {"host:", "host", "", ""},
      {"", "", "", "poort ontbreekt"},
      {"8080", "", "", "poort ontbreekt"},
      {"::1:80", "", "", "te veel dubbele punten"},
      {"[::1]", "", "", "poort ontbreekt"},
      {"[::1]80", "", "", "poort ontbreekt"},
      {"[::1]:80:1", "", "", "te veel dubbele punten"},
      {"[a]b:80", "", "", "poort ontbreekt"},
      {"[::1:80", "", "", "']' ontbreekt"},
      // Brackets only around the whole host, and only once.
      {"a:8[0", "", "", "onverwachte '['"},
      {"a[b:80", "", "", "onverwachte '['"},
      {"[a[b]:80", "", "", "onverwachte '['"},
      {"[::1]:8[0", "", "", "onverwachte '['"},
      {"a]:80", "", "", "onverwachte ']'"},
      {"a:80]", "", "", "onverwachte ']'"},
      {"[::1]:8]0", "", "", "onverwachte ']'"},
      {"[::1]]:80", "", "", "poort ontbreekt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = SplitHostPort(c.in);
    // The empty reason marks a row that splits. Host and port cannot do that, as ":" splits into
    // two empty strings.
    if (c.why.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->port, c.port);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), "adres " + c.in + ": " + c.why);
    }
  }
  EXPECT_EQ(JoinHostPort("127.0.0.1", "80"), "127.0.0.1:80");
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
}

// One byte fills 8 of the 12 bits in two characters, and the 4 left over must be zero. "Zg" and
// "Zh" both start with the bits of "f", but h has a leftover bit set and is refused, so that each
// byte string has one spelling.
TEST(Base64, RoundTripsOnlyTheCanonicalForm) {
  // The vectors of RFC 4648, section 10.
  struct Case {
    std::string bytes, padded, bare;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00", 3), "//4A", "//4A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.padded);
    EXPECT_EQ(Base64(c.bytes), c.padded);
    EXPECT_EQ(Base64(c.bytes, false), c.bare);
    EXPECT_EQ(DecodeBase64(c.padded), c.bytes);
    EXPECT_EQ(DecodeBase64(c.bare, false), c.bytes);
  }
  // The same bytes written otherwise, and what is no base64 at all.
  for (std::string_view bad : {"Zh==", "Zm9=", "Zg", "Z===", "Zm 9v", "Zm9v\n", "Zg=a", "Zm-v"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeBase64(bad));
  }
  // Without padding an equals sign is an error. A single character left over, as in "Z" or
  // "Zm9v/", carries 6 bits and cannot make a byte.
  for (std::string_view bad : {"Zh", "Zg==", "Zm8=", "Z", "Zm9v/"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeBase64(bad, false));
  }
}

}  // namespace
}  // namespace tb

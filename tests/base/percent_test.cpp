/*
 * Checks percent-encoding against a table, including the flag that leaves slashes alone.
 */
#include "base/percent.h"

#include <gtest/gtest.h>

namespace tb {
namespace {

// A space becomes %20, not a plus, and hex digits are upper case. The row with a NUL byte passes
// its length, since a bare literal would end there.
TEST(PercentEncode, Table) {
  struct Case {
    std::string_view in;
    bool keepSlash;
    std::string_view want;
  } cases[] = {
      {"", false, ""},
      {"AZaz09-._~", false, "AZaz09-._~"},
      {"a b+c", false, "a%20b%2Bc"},
      {"tessik-2026.tar.gz", false, "tessik-2026.tar.gz"},
      {"a/b", false, "a%2Fb"},
      {"a/b", true, "a/b"},
      {"%", false, "%25"},
      {"?#&=", true, "%3F%23%26%3D"},
      {"\xC3\xA9", false, "%C3%A9"},  // UTF-8 bytes one by one
      {std::string_view("\0\x7F\xFF", 3), false, "%00%7F%FF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(PercentEncode(c.in, c.keepSlash), c.want);
  }
}

}  // namespace
}  // namespace tb

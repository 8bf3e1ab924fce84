/*
 * Tests which logical paths CleanLogical lets through. A path is either returned exactly as given
 * or refused; it is never repaired into an acceptable one. The first test lists the accepted
 * layout under data and state, the second the near misses around it, and the last checks the exact
 * name comparison in detail::has.
 */
#include "protocol/logical.h"

#include <gtest/gtest.h>

#include <string>

#include "protocol/detail.h"

namespace tb::protocol {
namespace {

TEST(CleanLogical, AcceptsThePeersLayoutUnchanged) {
  for (std::string_view p : {
           "data/repos/a/b.git/HEAD", "data/releases/x", "data/artifacts/1/2/3",
           "data/repos/x/.incoming",  // only the third component is special
           "state/tessik.db", "state/secret.key", "state/ssh/host_key", "state/logos/a.png",
           "state/avatars/1/2.png",
           "data/repos/..x/y..",  // dots inside names are ordinary names
       }) {
    auto got = CleanLogical(p);
    ASSERT_TRUE(got.has_value()) << p;
    EXPECT_EQ(*got, p);
  }
}

TEST(CleanLogical, RefusesEverythingElse) {
  using namespace std::string_literals;
  // The s suffix builds each string with its full length, so the rows with \0 keep the zero byte
  // and what follows it; a plain literal would be cut there. The other rows cover empty and dot
  // components, unknown or wrongly cased names, directories without an entry below them, and
  // state/tessik.db used as a directory.
  for (const std::string& p : {
           ""s,
           "/data/repos/x"s,
           "data\\repos\\x"s,
           "data/repos/x\\y"s,
           "data//repos/x"s,
           "data/repos/x/"s,
           "./data/repos/x"s,
           "data/repos/./x"s,
           "data/repos/x/."s,
           "data/../state/tessik.db"s,
           "data/repos/x/../../../../etc/passwd"s,
           "../data/repos/x"s,
           ".."s,
           "."s,
           "/"s,
           "data"s,
           "data/repos"s,
           "data/other/x"s,
           "data/repos/.incoming"s,
           "data/repos/.incoming/x"s,
           "state"s,
           "state/ssh"s,
           "state/other.db"s,
           "state/tessik.db/x"s,
           "state/secret.key/"s,
           "other/x"s,
           "Data/repos/x"s,
           "data/Repos/x"s,
           "STATE/tessik.db"s,
           "data/repos/x\0y"s,
           "\0data/repos/x"s,
           "state/tessik.db\0"s,
       }) {
    EXPECT_FALSE(CleanLogical(p).has_value()) << testing::PrintToString(p);
  }
}

TEST(Has, ComparesExactly) {
  constexpr std::string_view names[] = {"repos", "releases"};
  EXPECT_TRUE(detail::has(names, "repos"));
  EXPECT_FALSE(detail::has(names, "Repos"));
  EXPECT_FALSE(detail::has(names, "repo"));
  // An empty list matches nothing.
  EXPECT_FALSE(detail::has({}, "repos"));
}

}  // namespace
}  // namespace tb::protocol

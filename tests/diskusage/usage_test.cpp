#include "diskusage/usage.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <string>

namespace {

TEST(Usage, MatchesTheUnprivilegedFreeSpace) {
  struct statvfs st {};
  ASSERT_EQ(::statvfs(".", &st), 0);
  auto got = tb::diskusage::Usage(".");
  ASSERT_TRUE(got) << got.error().Message();
  // f_bavail, not f_bfree: the root reserve does not count. Allow for other
  // writers on the shared volume between the two queries.
  uint64_t want = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  uint64_t slack = uint64_t{256} << 20;
  EXPECT_LE(*got, want + slack);
  EXPECT_GE(*got + slack, want);
}

TEST(Usage, BadPathsFail) {
  EXPECT_FALSE(tb::diskusage::Usage("/no/such/dir/anywhere"));
  auto nul = tb::diskusage::Usage(std::string("/tmp\0/x", 7));
  ASSERT_FALSE(nul);
  EXPECT_EQ(tb::ErrnoOf(nul.error()), EINVAL);
}

}  // namespace

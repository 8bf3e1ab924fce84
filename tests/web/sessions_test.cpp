#include "web/sessions.h"

#include <gtest/gtest.h>

#include <string>

#include "testutil/fakeenv.h"

namespace tb::web {
namespace {

using namespace std::chrono_literals;

class SessionsTest : public ::testing::Test {
 protected:
  testutil::FakeEnv env{Time::FromUnix(1777716000, 0)};
  Sessions s{env};
};

bool LowerHex(const std::string& s, std::size_t n) {
  return s.size() == n && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(SessionsTest, FixedTwelveHourLifeEndsAtTheFirstLookupAfterIt) {
  std::string id = s.Open();
  ASSERT_TRUE(LowerHex(id, 64)) << id;
  std::optional<Session> got = s.Find(id);
  ASSERT_TRUE(got);
  EXPECT_TRUE(LowerHex(got->csrf, 32)) << got->csrf;
  EXPECT_EQ(got->expires, env.Now() + 12h);
  EXPECT_NE(s.Open(), id);  // every login its own session

  env.Advance(12h);  // the exact expiry instant is still valid, use or not
  EXPECT_TRUE(s.Find(id));
  env.Advance(1ns);
  EXPECT_FALSE(s.Find(id));
  EXPECT_EQ(s.SessionCount(), 1u);  // deleted, not only refused
  EXPECT_FALSE(s.Find(""));
}

TEST_F(SessionsTest, ALoginSweepsExpiredSessions) {
  std::string old = s.Open();
  env.Advance(11h);
  std::string younger = s.Open();
  env.Advance(2h);  // old has expired, younger has not
  std::string fresh = s.Open();
  EXPECT_EQ(s.SessionCount(), 2u);
  EXPECT_TRUE(s.Find(younger));
  EXPECT_TRUE(s.Find(fresh));
  EXPECT_FALSE(s.Find(old));
}

TEST_F(SessionsTest, FlashIsShownOnceAndTheNewestWins) {
  std::string id = s.Open();
  s.SetFlash(id, "eerste", false);
  s.SetFlash(id, "tweede", true);
  Flash f = s.TakeFlash(id);
  EXPECT_EQ(f.text, "tweede");
  EXPECT_TRUE(f.isErr);
  f = s.TakeFlash(id);
  EXPECT_EQ(f.text, "");
  EXPECT_FALSE(f.isErr);

  s.SetFlash("onbekend", "x", true);  // no session: nothing stored
  EXPECT_EQ(s.SessionCount(), 1u);
  EXPECT_EQ(s.TakeFlash("onbekend").text, "");

  s.Close(id);
  EXPECT_FALSE(s.Find(id));
}

TEST_F(SessionsTest, FiveFailuresWithinAMinuteBlockTheAddressUntilTheOldestAgesOut) {
  const std::string a = "192.0.2.7", b = "2001:db8::1";
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(s.LoginAllowed(a, false));
    EXPECT_TRUE(s.LoginAllowed(a, true)) << i;  // 1..4 failures
    env.Advance(10s);
  }
  EXPECT_FALSE(s.LoginAllowed(a, true));  // the fifth, 40 s after the first
  EXPECT_FALSE(s.LoginAllowed(a, false));
  EXPECT_TRUE(s.LoginAllowed(b, false)) << "each address has its own limit";

  env.Advance(20s);  // the first failure is exactly 60 s old: no longer counted
  EXPECT_TRUE(s.LoginAllowed(a, false));
  EXPECT_FALSE(s.LoginAllowed(a, true)) << "a new failure makes five again";

  // Once every failure has aged out, the address is forgotten.
  EXPECT_EQ(s.AddressCount(), 1u);
  env.Advance(61s);
  EXPECT_TRUE(s.LoginAllowed(a, false));
  EXPECT_EQ(s.AddressCount(), 0u);
}

}  // namespace
}  // namespace tb::web

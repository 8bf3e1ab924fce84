#include "server/replay.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace tb::server::detail {
namespace {

using namespace std::chrono_literals;
using Outcome = SeenSignatures::Outcome;

TEST(SeenSignatures, RemembersUntilTheWindowHasPassedAndStaysBounded) {
  const Time t0 = Time::FromUnix(1'800'000'000, 0);
  const int64_t s0 = t0.UnixSeconds();
  SeenSignatures seen(2);
  struct Step {
    std::string label, sig;
    int64_t ts;
    Time now;
    Outcome want;
  };
  const Step steps[] = {
      {"first", "aa", s0, t0, Outcome::kFirst},
      {"again", "aa", s0, t0 + 1s, Outcome::kSeen},
      {"same signature text, other time", "aa", s0 + 1, t0 + 1s, Outcome::kFirst},
      {"no room left", "bb", s0, t0 + 2s, Outcome::kFull},
      {"still remembered at the window's edge", "aa", s0, t0 + 300s, Outcome::kSeen},
      // Past the window the old ones are forgotten (the signature check
      // refuses their time from then on), which makes room again.
      {"room once the old ones are past", "bb", s0 + 301, t0 + 301s, Outcome::kFirst},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.label);
    EXPECT_EQ(seen.Remember(s.sig, s.ts, s.now), s.want);
    EXPECT_LE(seen.Size(), 2u);
  }
}

}  // namespace
}  // namespace tb::server::detail

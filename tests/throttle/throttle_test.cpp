#include "throttle/throttle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testutil/fakeenv.h"

namespace tb::throttle {
namespace {

using namespace std::chrono_literals;

// A limiter on a fake clock whose sleeps are recorded and (unless asked
// otherwise) advance the clock, so every rule is checked without real
// waiting.
struct Fixture {
  explicit Fixture(int64_t rate,
                   testutil::FakeEnv::PauseMode pauses = testutil::FakeEnv::PauseMode::Advance)
      : env(Time(), pauses), l(Limiter::New(rate, env)) {}
  std::vector<Duration> sleeps() const { return env.Slept(); }
  Duration slept() const {
    Duration sum{0};
    for (Duration d : sleeps()) sum += d;
    return sum;
  }
  testutil::FakeEnv env;
  std::shared_ptr<Limiter> l;
};

TEST(Limiter, BurstIsAQuarterSecondButAtLeast16KiB) {
  struct Case {
    int64_t rate;
    double burst;
  };
  for (const Case& c : std::initializer_list<Case>{
           {1024 * 1024, 262144},
           {10 * 1024, 16384},
           {65536, 16384},
           {65540, 16385},
           {0, 16384},
           {-5, 16384},
       }) {
    auto l = Limiter::New(c.rate);
    EXPECT_EQ(l->Burst(), c.burst) << c.rate;
    EXPECT_EQ(l->Tokens(), c.burst) << c.rate;  // starts full
    EXPECT_EQ(Limiter::Chunk(l.get()), static_cast<std::size_t>(c.burst)) << c.rate;
    EXPECT_EQ(Limiter::Rate(l.get()), c.rate);
  }
}

TEST(Limiter, FullBucketThenTheRate) {
  Fixture f(1024 * 1024);
  ASSERT_TRUE(Limiter::Wait(f.l.get(), {}, 262144));
  EXPECT_TRUE(f.sleeps().empty());
  // A further MiB, in reads of one burst, takes one second in all.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(Limiter::Wait(f.l.get(), {}, 262144));
  EXPECT_EQ(f.sleeps().size(), 4U);
  EXPECT_EQ(f.slept(), 1s);
}

TEST(Limiter, HalfSecondFor500BytesAtRate1000) {
  Fixture f(1000);
  ASSERT_TRUE(Limiter::Wait(f.l.get(), {}, 16384));  // empty the bucket
  EXPECT_TRUE(f.sleeps().empty());
  ASSERT_TRUE(Limiter::Wait(f.l.get(), {}, 500));
  ASSERT_EQ(f.sleeps().size(), 1U);
  EXPECT_EQ(f.sleeps()[0], 500ms);
  // Time that passed refills the bucket, fractions included, up to the burst.
  f.env.Advance(250ms);
  ASSERT_TRUE(Limiter::Wait(f.l.get(), {}, 1));
  EXPECT_DOUBLE_EQ(f.l->Tokens(), 249);
  f.env.Advance(1h);
  ASSERT_TRUE(Limiter::Wait(f.l.get(), {}, 1));
  EXPECT_DOUBLE_EQ(f.l->Tokens(), 16383);
}

TEST(Limiter, DebtQueuesLaterCallers) {
  // The clock does not move: callers overlap.
  Fixture f(1000, testutil::FakeEnv::PauseMode::Return);
  ASSERT_TRUE(Limiter::Wait(f.l.get(), {}, 16384 + 1000));
  ASSERT_TRUE(Limiter::Wait(f.l.get(), {}, 1000));
  EXPECT_EQ(f.sleeps(), (std::vector<Duration>{1s, 2s}));
}

TEST(Limiter, ReturnsAtOnce) {
  Fixture unlimited(0);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(Limiter::Wait(unlimited.l.get(), {}, 1 << 20));
  EXPECT_TRUE(unlimited.sleeps().empty());
  EXPECT_EQ(unlimited.l->Tokens(), 16384);  // not touched

  Fixture f(1);
  ASSERT_TRUE(Limiter::Wait(f.l.get(), {}, 0));
  ASSERT_TRUE(Limiter::Wait(f.l.get(), {}, -100));
  EXPECT_EQ(f.l->Tokens(), 16384);
  EXPECT_TRUE(f.sleeps().empty());

  ASSERT_TRUE(Limiter::Wait(nullptr, {}, 1 << 30));
  Limiter::SetRate(nullptr, 5);
  EXPECT_EQ(Limiter::Rate(nullptr), 0);
  EXPECT_EQ(Limiter::Chunk(nullptr), 16384U);
}

TEST(Limiter, CancelledWaitKeepsTheDebt) {
  Fixture f(1000);
  std::stop_source stop;
  stop.request_stop();
  auto r = Limiter::Wait(f.l.get(), stop.get_token(), 16384 + 2000);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled));
  EXPECT_DOUBLE_EQ(f.l->Tokens(), -2000);
  ASSERT_TRUE(Limiter::Wait(f.l.get(), {}, 1000));
  EXPECT_EQ(f.sleeps().back(), 3s);
}

TEST(Limiter, SetRate) {
  Fixture f(1024 * 1024);
  Limiter::SetRate(f.l.get(), 10240);
  EXPECT_EQ(f.l->Burst(), 16384);
  EXPECT_EQ(f.l->Tokens(), 16384);
  EXPECT_EQ(Limiter::Rate(f.l.get()), 10240);
  // A debt stays, and a higher rate does not fill the bucket.
  ASSERT_TRUE(Limiter::Wait(f.l.get(), {}, 16384 + 10240));
  EXPECT_EQ(f.sleeps().back(), 1s);
  // The second slept refills 1000 tokens at the new rate; the rest of the
  // old debt and the new bytes are paid at the new rate.
  Limiter::SetRate(f.l.get(), 1000);
  ASSERT_TRUE(Limiter::Wait(f.l.get(), {}, 500));
  EXPECT_EQ(f.sleeps().back(), 9740ms);
  Limiter::SetRate(f.l.get(), 1 << 22);
  EXPECT_DOUBLE_EQ(f.l->Tokens(), -9740);
  EXPECT_EQ(f.l->Burst(), 1 << 20);
  Limiter::SetRate(f.l.get(), 0);
  EXPECT_EQ(Limiter::Chunk(f.l.get()), 16384U);
}

TEST(Limiter, HugeDebtSaturatesTheWait) {
  Fixture f(1);
  ASSERT_TRUE(Limiter::Wait(f.l.get(), {}, std::numeric_limits<int64_t>::max()));
  EXPECT_EQ(f.sleeps().back(), Duration::max());
}

// Hands out its data in reads as large as asked.
class Source : public Reader {
 public:
  explicit Source(std::size_t n) : left_(n) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    n = std::min(n, left_);
    std::fill_n(buf, n, 'x');
    left_ -= n;
    asked.push_back(n);
    return n;
  }
  std::vector<std::size_t> asked;

 private:
  std::size_t left_;
};

TEST(Reader, CutsReadsToTheBurstAndPaysAfter) {
  struct Case {
    int64_t rate;
    std::size_t total;
    std::vector<std::size_t> reads;
    Duration slept;
  };
  for (const Case& c : std::initializer_list<Case>{
           {1024 * 1024, 3 * 262144, {262144, 262144, 262144, 0}, 500ms},
           {0, 40000, {16384, 16384, 7232, 0}, 0s},
           {10240, 16384 + 5120, {16384, 5120, 0}, 500ms},
       }) {
    Fixture f(c.rate);
    Source src(c.total);
    reader r({}, src, *f.l);
    std::vector<char> buf(1 << 20);
    for (;;) {
      auto n = r.Read(buf.data(), buf.size());
      ASSERT_TRUE(n);
      if (*n == 0) break;
    }
    EXPECT_EQ(src.asked, c.reads) << c.rate;
    EXPECT_EQ(f.slept(), c.slept) << c.rate;
  }
}

TEST(Reader, CancelledWaitLosesTheReadBytes) {
  Fixture f(1000);
  Source src(100000);
  std::stop_source stop;
  reader r(stop.get_token(), src, *f.l);
  std::vector<char> buf(100000);
  ASSERT_EQ(r.Read(buf.data(), buf.size()).value_or(0), 16384U);
  stop.request_stop();
  auto n = r.Read(buf.data(), buf.size());
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(ErrCanceled));
  EXPECT_EQ(src.asked.back(), 16384U);
}

TEST(Deliver, PiecesOfOneBurstEachPaidBeforeHandingOn) {
  Fixture f(10240);
  std::vector<std::pair<std::size_t, Duration>> got;
  std::string data(16384 * 2 + 10, 'd');
  auto r = Limiter::Deliver(f.l.get(), {}, data, [&](std::string_view piece) -> Result<void> {
    got.emplace_back(piece.size(), f.slept());
    return {};
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(got,
            (std::vector<std::pair<std::size_t, Duration>>{
                {16384, 0s}, {16384, 1600ms}, {10, 1600ms + 976562ns}}));  // 10/10240 s, truncated

  // Unlimited and absent limiters cut the same way and never sleep.
  got.clear();
  ASSERT_TRUE(Limiter::Deliver(nullptr, {}, data, [&](std::string_view piece) -> Result<void> {
    got.emplace_back(piece.size(), 0s);
    return {};
  }));
  EXPECT_EQ(got.size(), 3U);

  // A failing sink stops the delivery with its error.
  int calls = 0;
  auto bad = Limiter::Deliver(f.l.get(), {}, data, [&](std::string_view) -> Result<void> {
    ++calls;
    return Fail("schijf vol");
  });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "schijf vol");
  EXPECT_EQ(calls, 1);

  // A cancelled wait hands nothing more on.
  std::stop_source stop;
  stop.request_stop();
  calls = 0;
  auto cancelled =
      Limiter::Deliver(f.l.get(), stop.get_token(), data, [&](std::string_view) -> Result<void> {
        ++calls;
        return {};
      });
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(ErrCanceled));
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace tb::throttle

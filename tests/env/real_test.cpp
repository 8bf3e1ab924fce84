#include "env/real.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/io.h"
#include "testutil/tempdir.h"

namespace tb::env {
namespace {

using namespace std::chrono_literals;

TEST(RealEnv, StopWakesAWaitingSleep) {
  Env& env = Real();
  std::stop_source stop;
  Result<void> r;
  // Whether the stop comes before the pause begins or during it, the
  // pause ends canceled.
  std::jthread sleeper([&] { r = env.Sleep(stop.get_token(), std::chrono::hours(1)); });
  stop.request_stop();
  sleeper.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled));

  EXPECT_TRUE(env.Sleep({}, 0s));
  EXPECT_TRUE(env.Sleep({}, 1ms));
  EXPECT_FALSE(env.Sleep(stop.get_token(), 0s));
}

// A loop's wait ends at its time, at a wake-up that makes woken() hold, and
// at a stop; a wake-up whose condition does not hold does not end it.
TEST(RealEnv, LoopWaitsEndAtTheirTimeAWakeUpOrAStop) {
  Env& env = Real();
  env.WaitFor({}, 1ms, nullptr);
  env.WaitFor({}, Duration::max(), [] { return true; });  // checked at once

  std::atomic<bool> kicked{false};
  std::atomic<bool> waiting{false};
  std::jthread loop([&] {
    env.WaitFor({}, std::chrono::hours(1), [&] {
      waiting = true;
      return kicked.load();
    });
  });
  while (!waiting) std::this_thread::yield();
  env.Wake();  // not yet kicked: the wait goes on
  kicked = true;
  env.Wake();
  loop.join();

  std::stop_source stop;
  std::jthread stopped([&] { env.WaitFor(stop.get_token(), std::chrono::hours(1), nullptr); });
  stop.request_stop();
  stopped.join();
}

TEST(RealEnv, FlushAndFreeSpace) {
  testutil::TempDir dir;
  Env& env = Real();
  EXPECT_TRUE(env.Flush(dir.path()));
  EXPECT_TRUE(env.Flush(dir.path() / "nog-niet")) << "a missing directory holds nothing";
  Result<void> notDir = env.Flush("/dev/null");
  ASSERT_FALSE(notDir);
  EXPECT_EQ(ErrnoOf(notDir.error()), ENOTDIR);
  EXPECT_TRUE(env.FreeBytes(dir.path()));
  EXPECT_TRUE(env.MayWrite(std::size_t{1} << 40));
}

}  // namespace
}  // namespace tb::env

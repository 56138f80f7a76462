#include "fs/common/clock.h"

#include <thread>

#include <gtest/gtest.h>

#include "tests/support/test_clock.h"

namespace tovi::fs {
namespace {

using namespace std::chrono_literals;

TEST(ClockTest, SleepingMovesAnInstalledClockInsteadOfWaiting) {
  test::TestClock& clock = test::TestClock::Install();
  const int64_t wallBefore = NowSeconds();
  const SteadyTime steadyBefore = SteadyNow();

  SleepFor(12h);

  EXPECT_GE(NowSeconds() - wallBefore, 12 * 3600);
  EXPECT_GE(SteadyNow() - steadyBefore, 12h);
  EXPECT_EQ(clock.TakeSleeps(), std::vector<Duration>{12h});
}

TEST(ClockTest, AWaitEndsWhenTheClockJumpsPastItsDeadline) {
  test::TestClock& clock = test::TestClock::Install();
  std::mutex mutex;
  std::condition_variable never;
  std::unique_lock lock(mutex);
  const SteadyTime deadline = SteadyNow() + 1h;

  const std::jthread jumper([&] {
    const std::lock_guard onceTheWaitHasBegun(mutex);
    clock.Advance(1h);
  });

  EXPECT_FALSE(WaitUntil(never, lock, deadline, [] { return false; }));
  lock.unlock();
}

}  // namespace
}  // namespace tovi::fs

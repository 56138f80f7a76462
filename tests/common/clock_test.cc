#include "fs/common/clock.h"

#include <optional>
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

// The real wait that a held clock must not count. Time read while held strays from the held time
// only by what the system's clock runs between the library's reading of it and the clock's own.
constexpr auto kRealWait = 200ms;

TEST(ClockTest, AHeldClockStandsStillSaveForAdvancesAndRunsAgainOnceReleased) {
  test::TestClock& clock = test::TestClock::Install();
  SteadyTime held;
  {
    const auto hold = clock.Hold();
    held = SteadyNow();
    const int64_t heldMillis = NowMillis();
    std::this_thread::sleep_for(kRealWait);
    EXPECT_LT(SteadyNow() - held, kRealWait);
    EXPECT_LT(NowMillis() - heldMillis, std::chrono::milliseconds(kRealWait).count());

    const SteadyTime beforeMoves = SteadyNow();
    clock.Advance(1h);
    SleepFor(1min);
    held = SteadyNow();
    EXPECT_GT(held - beforeMoves, 1h + 1min - kRealWait);
    EXPECT_LT(held - beforeMoves, 1h + 1min + kRealWait);
  }
  const SteadyTime running = SteadyNow();
  EXPECT_GE(running, held);
  std::this_thread::sleep_for(kRealWait);
  EXPECT_GE(SteadyNow() - running, kRealWait);
  clock.TakeSleeps();
}

TEST(ClockTest, OverlappingHoldsKeepTheClockHeldUntilTheLastEnds) {
  test::TestClock& clock = test::TestClock::Install();
  auto outer = std::make_optional(clock.Hold());
  const SteadyTime held = SteadyNow();
  { const auto inner = clock.Hold(); }
  std::this_thread::sleep_for(kRealWait);
  EXPECT_LT(SteadyNow() - held, kRealWait);

  outer.reset();
  std::this_thread::sleep_for(kRealWait);
  EXPECT_GE(SteadyNow() - held, kRealWait);
}

TEST(ClockTest, WaitsOnAHeldClockEndWhenTheirThingArrivesOrTheClockIsMovedPastThem) {
  test::TestClock& clock = test::TestClock::Install();
  const auto hold = clock.Hold();
  std::mutex mutex;
  std::condition_variable changed;
  bool arrived = false;
  std::unique_lock lock(mutex);

  std::jthread sender([&] {
    const std::lock_guard onceTheWaitHasBegun(mutex);
    arrived = true;
    changed.notify_all();
  });
  EXPECT_TRUE(WaitUntil(changed, lock, SteadyNow() + 1h, [&] { return arrived; }));
  lock.unlock();
  sender.join();

  lock.lock();
  const std::jthread jumper([&] {
    const std::lock_guard onceTheWaitHasBegun(mutex);
    clock.Advance(1h);
  });
  EXPECT_FALSE(WaitUntil(changed, lock, SteadyNow() + 1h, [] { return false; }));
  lock.unlock();
}

}  // namespace
}  // namespace tovi::fs

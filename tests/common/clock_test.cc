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

// A real wait, which a held clock must not count.
constexpr auto kRealWait = 200ms;

// A reading of the library's time, with the real time that the reading took. The library adds the
// clock's lead to its own reading of the system's clock, so a reading of a held clock strays from
// the held time by no more than that span, however long the machine stalls the test.
struct Reading {
  SteadyTime shown;
  Duration span;
};

Reading Read() {
  const auto before = std::chrono::steady_clock::now();
  const SteadyTime shown = SteadyNow();
  return {shown, std::chrono::steady_clock::now() - before};
}

// `later` shows `earlier`'s time moved on by `moved`, as far as their spans let one tell.
void ExpectMovedBy(const Reading& earlier, const Reading& later, Duration moved) {
  const Duration off = later.shown - earlier.shown - moved;
  EXPECT_LE(off < Duration::zero() ? -off : off, earlier.span + later.span)
      << "moved " << (later.shown - earlier.shown).count() << " ns";
}

TEST(ClockTest, AHeldClockStandsStillSaveForAdvancesAndRunsAgainOnceReleased) {
  test::TestClock& clock = test::TestClock::Install();
  Reading moved;
  {
    const auto hold = clock.Hold();
    const Reading held = Read();
    std::this_thread::sleep_for(kRealWait);
    ExpectMovedBy(held, Read(), Duration::zero());

    clock.Advance(1h);
    SleepFor(1min);
    moved = Read();
    ExpectMovedBy(held, moved, 1h + 1min);
  }
  const SteadyTime running = SteadyNow();
  EXPECT_GE(running + moved.span, moved.shown);
  std::this_thread::sleep_for(kRealWait);
  EXPECT_GE(SteadyNow() - running, kRealWait);
  clock.TakeSleeps();
}

TEST(ClockTest, OverlappingHoldsKeepTheClockHeldUntilTheLastEnds) {
  test::TestClock& clock = test::TestClock::Install();
  auto outer = std::make_optional(clock.Hold());
  const Reading held = Read();
  { const auto inner = clock.Hold(); }
  std::this_thread::sleep_for(kRealWait);
  ExpectMovedBy(held, Read(), Duration::zero());

  outer.reset();
  std::this_thread::sleep_for(kRealWait);
  EXPECT_GE(SteadyNow() - held.shown, kRealWait - held.span);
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

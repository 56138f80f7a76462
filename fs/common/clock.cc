/*
 * Derives the library's time from the system clocks plus the lead of an installed clock, if there
 * is one. The pointer is stored with release and loaded with acquire, so a thread that sees a
 * clock also sees it fully built.
 */
#include "fs/common/clock.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace tovi::fs {
namespace {

std::atomic<Clock*> installedClock{nullptr};

Duration Lead() {
  Clock* clock = installedClock.load(std::memory_order_acquire);
  return clock ? clock->Lead() : Duration::zero();
}

template <typename Unit>
int64_t SinceEpoch() {
  // The cast drops the fraction: 1999 ms after the epoch is 1 s.
  return std::chrono::duration_cast<Unit>(WallNow().time_since_epoch()).count();
}

}  // namespace

void InstallClock(Clock* clock) { installedClock.store(clock, std::memory_order_release); }

WallTime WallNow() { return std::chrono::system_clock::now() + Lead(); }
int64_t NowSeconds() { return SinceEpoch<std::chrono::seconds>(); }
int64_t NowMillis() { return SinceEpoch<std::chrono::milliseconds>(); }
int64_t NowMicros() { return SinceEpoch<std::chrono::microseconds>(); }

SteadyTime SteadyNow() { return std::chrono::steady_clock::now() + Lead(); }

SteadyTime MachineNow() { return std::chrono::steady_clock::now(); }

void SleepFor(Duration duration) {
  if (Clock* clock = installedClock.load(std::memory_order_acquire)) return clock->Sleep(duration);
  std::this_thread::sleep_for(duration);
}

// With 10 s left and a LongestBlock of 5 ms this returns 5 ms, so WaitUntil soon looks at the
// installed clock again.
Duration TimeToBlock(SteadyTime deadline) {
  const Duration left = std::max(deadline - SteadyNow(), Duration::zero());
  Clock* clock = installedClock.load(std::memory_order_acquire);
  return clock ? std::min(left, clock->LongestBlock()) : left;
}

}  // namespace tovi::fs

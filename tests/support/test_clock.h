#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "fs/common/clock.h"

namespace tovi::fs::test {

// The system's time plus a lead that the test controls. A SleepFor returns at once, moves the
// clock on by its duration and is recorded; timers notice a jump within a few milliseconds.
//
// Thread-safe. There is one for the process, and it stays installed: time must not step back
// under the library's threads.
class TestClock final : public Clock {
 public:
  static TestClock& Install();

  void Advance(Duration duration) { lead_ += duration.count(); }

  // The durations slept since the last call, oldest first.
  std::vector<Duration> TakeSleeps();

  // Runs `hook` on the sleeping thread at every later sleep, as to bring a server back after the
  // third back-off.
  void OnSleep(std::function<void(Duration)> hook);

  Duration Lead() override { return Duration(lead_.load()); }
  void Sleep(Duration duration) override;
  Duration LongestBlock() override { return std::chrono::milliseconds(5); }

 private:
  std::atomic<Duration::rep> lead_{0};
  std::mutex mutex_;
  std::vector<Duration> sleeps_;
  std::function<void(Duration)> onSleep_;
};

}  // namespace tovi::fs::test

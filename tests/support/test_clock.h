#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "fs/common/clock.h"

namespace tovi::fs::test {

// The system's time plus a lead that the test controls. A SleepFor returns at once, moves the
// clock on by its duration and is recorded; timers notice a jump within a few milliseconds.
//
// The clock can be held, so that what the library keeps for a few seconds, as a cached path, lasts
// however long the machine stalls the test between two steps:
//
//   const auto held = clock().Hold();
//   ASSERT_EQ(client().LookupFid("/a/f", &fid), 0);
//   clock().Advance(1s);  // still moves it on
//
// While held, only Advance and SleepFor move the library's time, so a held test must not wait for
// a time-out that it does not advance past. Once released it is the system's time plus the lead
// again, advances made while held included, so it jumps over the time that it stood still and
// never steps back.
//
// Thread-safe. There is one for the process, and it stays installed: time must not step back
// under the library's threads.
class TestClock final : public Clock {
 public:
  // Holds the clock while it lives. Holds may overlap; the clock runs again once the last ends.
  class [[nodiscard]] Held {
   public:
    explicit Held(TestClock& clock) : clock_(&clock) {}
    Held(Held&& other) noexcept : clock_(std::exchange(other.clock_, nullptr)) {}
    Held& operator=(Held&&) = delete;
    ~Held() {
      if (clock_) clock_->Release();
    }

   private:
    TestClock* clock_;
  };

  static TestClock& Install();

  void Advance(Duration duration);
  Held Hold();

  // The durations slept since the last call, oldest first.
  std::vector<Duration> TakeSleeps();

  // Runs `hook` on the sleeping thread at every later sleep, as to bring a server back after the
  // third back-off.
  void OnSleep(std::function<void(Duration)> hook);

  Duration Lead() override;
  void Sleep(Duration duration) override;
  // A thread that waits for a time looks again soon after a jump, or once a hold ends.
  Duration LongestBlock() override { return std::chrono::milliseconds(5); }

 private:
  // The whole state in one word, so that a reader on any thread sees a hold begin or end and the
  // advances made meanwhile at one instant: twice a value, plus one while held. Running, the value
  // is the lead; held, it is the time that the clock shows, on the system's steady clock. In
  // nanoseconds.
  static Duration::rep Running(Duration::rep lead) { return lead * 2; }
  static Duration::rep HeldAt(Duration::rep shown) { return shown * 2 + 1; }
  static bool IsHeld(Duration::rep state) { return (state & 1) != 0; }
  static Duration::rep ValueOf(Duration::rep state) { return (state - (state & 1)) / 2; }

  void Release();
  // Replaces the state with what `change` makes of it, however other threads move it meanwhile.
  template <typename Change>
  void Update(Change change);

  std::atomic<Duration::rep> state_{Running(0)};

  // Guards what follows.
  std::mutex mutex_;
  int holds_ = 0;
  // When the first of the holds began, on the system's steady clock, in nanoseconds.
  Duration::rep heldSince_ = 0;
  std::vector<Duration> sleeps_;
  std::function<void(Duration)> onSleep_;
};

}  // namespace tovi::fs::test

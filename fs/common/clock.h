// The library's one source of time. Every expiry, back-off and timer goes through these
// functions, so that a test can cross hours at once by installing another Clock.
//
// Thread-safe.

#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tovi::fs {

using Duration = std::chrono::nanoseconds;
using WallTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

// A replacement for the system's time.
class Clock {
 public:
  virtual ~Clock() = default;

  // How far this clock is ahead of the system's.
  virtual Duration Lead() = 0;
  virtual void Sleep(Duration duration) = 0;
  // The longest that a thread may block without looking at this clock again.
  virtual Duration LongestBlock() = 0;
};

// Null goes back to the system's time. The clock must outlive every thread that reads it.
void InstallClock(Clock* clock);

// For times that peers and files see.
WallTime WallNow();
int64_t NowSeconds();
int64_t NowMillis();
int64_t NowMicros();

// For intervals within the process; never steps back.
SteadyTime SteadyNow();

// The machine's own steady time, which no installed clock moves. Only for how long a thread
// spends looking for work before it sleeps: that window is CPU time, not a time that a call, a
// back-off or a peer waits on, and on a held clock it would never end.
SteadyTime MachineNow();

// Pauses an operation, as between two tries. A periodic thread uses WaitUntil instead.
void SleepFor(Duration duration);

// How long to block in the kernel on the way to `deadline`; zero once it has passed. May be short
// of the deadline, so callers ask again when they wake.
Duration TimeToBlock(SteadyTime deadline);

// Waits on `changed` until `done()` holds or `deadline` passes. Returns `done()`.
template <typename Predicate>
bool WaitUntil(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
               SteadyTime deadline, Predicate done) {
  while (!done()) {
    const Duration block = TimeToBlock(deadline);
    if (block == Duration::zero()) return false;
    changed.wait_for(lock, block);
  }
  return true;
}

}  // namespace tovi::fs

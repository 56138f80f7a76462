#include "tests/support/test_clock.h"

#include <thread>
#include <utility>

#include "fs/common/immortal.h"

namespace tovi::fs::test {

TestClock& TestClock::Install() {
  static Immortal<TestClock> clock;
  InstallClock(&*clock);
  return *clock;
}

std::vector<Duration> TestClock::TakeSleeps() {
  const std::lock_guard lock(mutex_);
  return std::exchange(sleeps_, {});
}

void TestClock::OnSleep(std::function<void(Duration)> hook) {
  const std::lock_guard lock(mutex_);
  onSleep_ = std::move(hook);
}

void TestClock::Sleep(Duration duration) {
  std::unique_lock lock(mutex_);
  sleeps_.push_back(duration);
  const auto hook = onSleep_;
  lock.unlock();

  Advance(duration);
  if (hook) hook(duration);
  // A retry loop must leave the other threads and the servers some real time.
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace tovi::fs::test

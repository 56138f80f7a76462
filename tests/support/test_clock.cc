#include "tests/support/test_clock.h"

#include <chrono>
#include <thread>
#include <utility>

#include "fs/common/immortal.h"

namespace tovi::fs::test {
namespace {

Duration::rep SteadySinceEpoch() {
  return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

TestClock& TestClock::Install() {
  static Immortal<TestClock> clock;
  InstallClock(&*clock);
  return *clock;
}

template <typename Change>
void TestClock::Update(Change change) {
  Duration::rep state = state_.load();
  while (!state_.compare_exchange_weak(state, change(state))) {
  }
}

void TestClock::Advance(Duration duration) {
  Update([&](Duration::rep state) {
    const Duration::rep value = ValueOf(state) + duration.count();
    return IsHeld(state) ? HeldAt(value) : Running(value);
  });
}

TestClock::Held TestClock::Hold() {
  const std::lock_guard lock(mutex_);
  if (holds_++ == 0) {
    heldSince_ = SteadySinceEpoch();
    Update([&](Duration::rep state) { return HeldAt(ValueOf(state) + heldSince_); });
  }
  return Held(*this);
}

void TestClock::Release() {
  const std::lock_guard lock(mutex_);
  // A time read while held may be ahead of the held time by what the system's time ran between
  // the reader's own reading and Lead, so going on from the held time could step back. The time
  // that stood still is far longer than that.
  if (--holds_ == 0) {
    Update([&](Duration::rep state) { return Running(ValueOf(state) - heldSince_); });
  }
}

Duration TestClock::Lead() {
  const Duration::rep state = state_;
  return Duration(IsHeld(state) ? ValueOf(state) - SteadySinceEpoch() : ValueOf(state));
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

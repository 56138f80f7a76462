// The natives of com.tovi.test.HeldClock, which only the copy of the library built for the tests
// that hold its clock has (CMakeLists.txt). Between hold() and release() the library's time stands
// still, so that what it keeps for a few seconds, as a cached path, lasts however slow the machine,
// and a pause between two tries costs no time.
//
// Thread-safe: any Java thread may hold or release the clock while the library's threads read it.

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <jni.h>

#include "fs/common/clock.h"
#include "fs/common/immortal.h"

namespace tovi::fs::test {
namespace {

using std::chrono::steady_clock;

// The system's time plus a lead. Held, it stands still, and a pause returns at once and moves it
// on by its length. Released, it is the system's time plus the pauses taken while it was held, so
// it jumps over the time that it stood still and never steps back.
class HeldClock final : public Clock {
 public:
  // Holding a held clock keeps it where it stands.
  void Hold() {
    const std::lock_guard lock(mutex_);
    const Duration::rep now = SinceEpoch();
    const bool wasHeld = Update(
        [&](Duration::rep state) { return IsHeld(state) ? state : HeldAt(Value(state) + now); });
    if (!wasHeld) heldSince_ = now;
  }
  void Release() {
    const std::lock_guard lock(mutex_);
    Update([&](Duration::rep state) {
      return IsHeld(state) ? Running(Value(state) - heldSince_) : state;
    });
  }

  Duration Lead() override {
    const Duration::rep state = state_;
    return Duration(IsHeld(state) ? Value(state) - SinceEpoch() : Value(state));
  }
  // Without the hold, a pause takes its real time, as without a clock.
  void Sleep(Duration duration) override {
    const bool held = Update([&](Duration::rep state) {
      return IsHeld(state) ? HeldAt(Value(state) + duration.count()) : state;
    });
    if (!held) std::this_thread::sleep_for(duration);
  }
  // A thread that waits for a time while the clock stands still looks again once it goes on.
  Duration LongestBlock() override { return std::chrono::milliseconds(5); }

 private:
  // The whole state in one word, so that a reader sees a hold begin or end and the pauses taken
  // meanwhile at one instant: twice a value, plus one while held. Running, the value is the lead;
  // held, it is the time that the clock shows, on the system's steady clock. In nanoseconds.
  static Duration::rep Running(Duration::rep lead) { return lead * 2; }
  static Duration::rep HeldAt(Duration::rep shown) { return shown * 2 + 1; }
  static bool IsHeld(Duration::rep state) { return (state & 1) != 0; }
  static Duration::rep Value(Duration::rep state) { return (state - (state & 1)) / 2; }

  static Duration::rep SinceEpoch() {
    return std::chrono::duration_cast<Duration>(steady_clock::now().time_since_epoch()).count();
  }

  // Replaces the state with what `change` makes of it, however other threads move it meanwhile;
  // whether the clock was held before.
  template <typename Change>
  bool Update(Change change) {
    Duration::rep state = state_;
    while (!state_.compare_exchange_weak(state, change(state))) {
    }
    return IsHeld(state);
  }

  std::atomic<Duration::rep> state_{Running(0)};
  // Guards what follows, and orders holds and releases.
  std::mutex mutex_;
  // When the clock was last held, on the system's steady clock.
  Duration::rep heldSince_ = 0;
};

// Installed the first time that Java holds or releases it, and for good, since the library's
// threads read it from then on.
HeldClock& InstalledClock() {
  static Immortal<HeldClock> clock;
  static std::once_flag once;
  std::call_once(once, [] { InstallClock(&*clock); });
  return *clock;
}

}  // namespace
}  // namespace tovi::fs::test

extern "C" JNIEXPORT void JNICALL Java_com_tovi_test_HeldClock_holdClock(JNIEnv* /*env*/,
                                                                         jclass /*type*/) {
  tovi::fs::test::InstalledClock().Hold();
}

extern "C" JNIEXPORT void JNICALL Java_com_tovi_test_HeldClock_releaseClock(JNIEnv* /*env*/,
                                                                            jclass /*type*/) {
  tovi::fs::test::InstalledClock().Release();
}

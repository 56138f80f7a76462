// The natives of com.tovi.test.HeldClock, which only the copy of the library built for the tests
// that hold its clock has (CMakeLists.txt). Between hold() and release() the library's time stands
// still, so that what it keeps for a few seconds, as a cached path, lasts however slow the machine.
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

// The system's time, which stands still while held and afterwards is the system's again: it never
// steps back.
class HeldClock final : public Clock {
 public:
  // Holding a held clock keeps it where it stands.
  void Hold() {
    Duration::rep expected = kNotHeld;
    heldAt_.compare_exchange_strong(expected, SinceEpoch());
  }
  void Release() { heldAt_ = kNotHeld; }

  Duration Lead() override {
    const Duration::rep heldAt = heldAt_;
    return heldAt == kNotHeld ? Duration::zero() : Duration(heldAt - SinceEpoch());
  }
  // A pause takes its real time, as without a clock.
  void Sleep(Duration duration) override { std::this_thread::sleep_for(duration); }
  // A thread that waits for a time while the clock stands still looks again once it goes on.
  Duration LongestBlock() override { return std::chrono::milliseconds(5); }

 private:
  static constexpr Duration::rep kNotHeld = -1;

  static Duration::rep SinceEpoch() {
    return std::chrono::duration_cast<Duration>(steady_clock::now().time_since_epoch()).count();
  }

  // On the steady clock; kNotHeld while the clock runs.
  std::atomic<Duration::rep> heldAt_{kNotHeld};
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

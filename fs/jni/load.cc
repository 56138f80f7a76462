#include "fs/jni/load.h"

#include <csignal>

#include <jni.h>

namespace tovi::fs {

void RepairSigillHandler() {
  struct sigaction ill = {};
  struct sigaction segv = {};
  if (sigaction(SIGILL, nullptr, &ill) != 0 || sigaction(SIGSEGV, nullptr, &segv) != 0) return;
  if ((ill.sa_flags & SA_SIGINFO) != 0 || (segv.sa_flags & SA_SIGINFO) == 0) return;
  if (reinterpret_cast<void*>(ill.sa_handler) != reinterpret_cast<void*>(segv.sa_sigaction)) {
    return;
  }
  ill.sa_sigaction = segv.sa_sigaction;
  ill.sa_flags = segv.sa_flags;
  ill.sa_mask = segv.sa_mask;
  sigaction(SIGILL, &ill, nullptr);
}

namespace {

// The handler lacks its flags from the dependency's initialisation until this runs, and the virtual
// machine, which checks its handlers every few milliseconds, may see it so: as little as can be
// runs in between. The library is linked so that the dependency is the last one initialised before
// it, and this comes before the library's own initialisers, the generated messages' among them,
// which take 101, the first priority that is not the toolchain's.
#pragma GCC diagnostic push
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wprio-ctor-dtor"
#endif
[[gnu::constructor(100)]] void RepairAtLoad() { RepairSigillHandler(); }
#pragma GCC diagnostic pop

}  // namespace
}  // namespace tovi::fs

JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM*, void*) {
  tovi::fs::RepairSigillHandler();
  return JNI_VERSION_1_8;
}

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

// As early as the library's own code runs, so that the handler is whole for as little time as
// can be; the dependency's code has run before.
[[gnu::constructor(101)]] void RepairAtLoad() { RepairSigillHandler(); }

}  // namespace
}  // namespace tovi::fs

JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM*, void*) {
  tovi::fs::RepairSigillHandler();
  return JNI_VERSION_1_8;
}

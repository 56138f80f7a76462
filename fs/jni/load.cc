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

}  // namespace tovi::fs

// The cipher library is linked into libtovi.so from its archive, with its calls of signal() sent
// here (cmake/targets.cmake). As it is initialised it reads the processor's features with CPUID,
// under a SIGILL handler of its own put in with signal(), and then puts the host's handler back
// with signal() as well, which loses the handler's flags and mask: a Java virtual machine, which
// checks its handlers every few milliseconds, would see them changed, and its handler would no
// longer get the signal's details. On x86-64 CPUID cannot fault, so there SIGILL is left as it is
// from start to end. Other signals, and SIGILL elsewhere, go on to the C library.
extern "C" {
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the linker's names
using SignalHandler = void (*)(int);
// Weak, so that the layer links without the wrapping too, as the tests' programs do.
[[gnu::weak]] SignalHandler __real_signal(int signum, SignalHandler handler);
SignalHandler __wrap_signal(int signum, SignalHandler handler);

SignalHandler __wrap_signal(int signum, SignalHandler handler) {
#if defined(__x86_64__)
  if (signum == SIGILL) {
    struct sigaction current = {};
    return sigaction(SIGILL, nullptr, &current) == 0 ? current.sa_handler : SIG_ERR;
  }
#endif
  return __real_signal(signum, handler);
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
}

JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM*, void*) {
  tovi::fs::RepairSigillHandler();
  return JNI_VERSION_1_8;
}

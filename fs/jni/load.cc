// What the library does when a Java virtual machine loads it.

#include <csignal>

#include <jni.h>

namespace {

// A dependency probes the processor as it is loaded, by catching SIGILL, and then puts the old
// handler back with signal(), which drops the flags that it had. In a virtual machine that handler
// is the machine's own, which would then be called without the signal's details. It gets back the
// flags and mask that the machine gave it, which are those of the machine's handler for SIGSEGV.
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

}  // namespace

JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM*, void*) {
  RepairSigillHandler();
  return JNI_VERSION_1_8;
}

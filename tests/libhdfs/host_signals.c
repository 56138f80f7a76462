/* A host whose signal handlers take the signal's details, as a Java virtual machine's do, loads
 * libtovi.so and uses it, under tovi-testcluster:
 *
 *   host_signals LIBTOVI [by-signal]
 *
 * No handler, flag or mask may change, from the load to the disconnect: the machine checks its
 * handlers every few milliseconds and would take any change, even one put right later, for
 * another program's. SIGILL's handler is not SIGSEGV's here, so that the library's mending of a
 * handler that lost its flags cannot hide a change.
 *
 * With by-signal, the host is no virtual machine, and puts in SIGILL's handler with signal(): the
 * same function as SIGSEGV's, which takes the signal's details. It looks like a machine's handler
 * that a cipher library put back without its flags, which the library mends in a machine; in any
 * other host it must stay as the host chose it. */

#define _XOPEN_SOURCE 700

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include "hdfs.h"

enum { kSignals = 32 };

static struct sigaction before[kSignals];

static void details(int signum, siginfo_t* info, void* context) {
  (void)signum, (void)info, (void)context;
}

static void other_details(int signum, siginfo_t* info, void* context) {
  (void)signum, (void)info, (void)context;
}

static void install(int signum, void (*handler)(int, siginfo_t*, void*)) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_sigaction = handler;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGUSR2);
  sigaction(signum, &action, NULL);
}

static int same(const struct sigaction* a, const struct sigaction* b) {
  int signum;
  if ((void*)a->sa_sigaction != (void*)b->sa_sigaction || a->sa_flags != b->sa_flags) return 0;
  for (signum = 1; signum < kSignals; ++signum) {
    if (sigismember(&a->sa_mask, signum) != sigismember(&b->sa_mask, signum)) return 0;
  }
  return 1;
}

/* The number of signals whose handling changed since `before`. */
static int changed(const char* when) {
  int signum, count = 0;
  for (signum = 1; signum < kSignals; ++signum) {
    struct sigaction now;
    if (signum == SIGKILL || signum == SIGSTOP) continue;
    sigaction(signum, NULL, &now);
    if (same(&before[signum], &now)) continue;
    fprintf(stderr, "%s: the handling of signal %d changed (flags %#x, were %#x)\n", when, signum,
            (unsigned)now.sa_flags, (unsigned)before[signum].sa_flags);
    ++count;
  }
  return count;
}

#define LOOK_UP(name)                                                             \
  __typeof__(name)* const call_##name = (__typeof__(name)*)dlsym(library, #name); \
  if (call_##name == NULL) return fprintf(stderr, "%s\n", dlerror()), 1

int main(int argc, char** argv) {
  static const char kText[] = "handled as the host wants";
  char back[sizeof kText];
  int signum, failures;
  void* library;
  hdfsFS fs;
  hdfsFile file;
  if (argc < 2 || argc > 3 || (argc == 3 && strcmp(argv[2], "by-signal") != 0)) {
    return fprintf(stderr, "usage: host_signals LIBTOVI [by-signal]\n"), 2;
  }

  install(SIGILL, details);
  install(SIGSEGV, other_details);
  install(SIGBUS, other_details);
  install(SIGFPE, other_details);
  install(SIGPIPE, other_details);
  if (argc == 3) signal(SIGILL, (void (*)(int))(void (*)(void))other_details);
  for (signum = 1; signum < kSignals; ++signum) sigaction(signum, NULL, &before[signum]);

  library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) return fprintf(stderr, "%s\n", dlerror()), 1;
  failures = changed("loaded");

  {
    LOOK_UP(hdfsConnect);
    LOOK_UP(hdfsOpenFile);
    LOOK_UP(hdfsWrite);
    LOOK_UP(hdfsRead);
    LOOK_UP(hdfsCloseFile);
    LOOK_UP(hdfsDelete);
    LOOK_UP(hdfsDisconnect);
    const char* const path = "/host_signals";
    fs = call_hdfsConnect("default", 0);
    if (fs == NULL) return perror("hdfsConnect"), 1;
    file = call_hdfsOpenFile(fs, path, O_WRONLY, 0, 0, 0);
    if (file == NULL || call_hdfsWrite(fs, file, kText, sizeof kText) != (tSize)sizeof kText ||
        call_hdfsCloseFile(fs, file) != 0) {
      return perror("writing"), 1;
    }
    file = call_hdfsOpenFile(fs, path, O_RDONLY, 0, 0, 0);
    if (file == NULL || call_hdfsRead(fs, file, back, sizeof back) != (tSize)sizeof back ||
        memcmp(back, kText, sizeof kText) != 0 || call_hdfsCloseFile(fs, file) != 0) {
      return perror("reading"), 1;
    }
    if (call_hdfsDelete(fs, path, 0) != 0 || call_hdfsDisconnect(fs) != 0) {
      return perror("ending"), 1;
    }
  }
  failures += changed("used");
  return failures == 0 ? 0 : 1;
}

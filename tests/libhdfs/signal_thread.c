/* A host that takes a signal in a thread of its own, as one with a signal thread, sigwait or
 * signalfd does, under tovi-testcluster:
 *
 *   signal_thread
 *
 * Once the library's threads run (it has connected, written and read), the main thread blocks
 * SIGUSR1 and waits for each of 200 sent to the process with sigtimedwait. It must get every one:
 * a thread of the library that lets SIGUSR1 through takes it instead, and runs the handler that the
 * host keeps for it. Each thread of the library must block every signal but SIGSEGV, SIGBUS,
 * SIGFPE and SIGILL, which a fault raises. */

#define _GNU_SOURCE

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "hdfs.h"

enum { kSignals = 200, kPiece = 256 << 10, kPieces = 8 };

static volatile sig_atomic_t handled;

static void count(int signum) {
  (void)signum;
  ++handled;
}

static int fail(const char* what) {
  fprintf(stderr, "%s failed: %s\n", what, strerror(errno));
  return 1;
}

/* Sets the library's threads to work: the RPC thread, the writer threads and the others. */
static int use_library(void) {
  static char piece[kPiece], back[kPiece];
  hdfsFS fs = hdfsConnect("default", 0);
  hdfsFile file;
  int i;
  if (fs == NULL) return fail("hdfsConnect");
  memset(piece, 's', sizeof(piece));
  file = hdfsOpenFile(fs, "/signals", O_WRONLY, 0, 0, 0);
  if (file == NULL) return fail("hdfsOpenFile");
  for (i = 0; i < kPieces; ++i) {
    if (hdfsWrite(fs, file, piece, kPiece) != kPiece) return fail("hdfsWrite");
  }
  if (hdfsCloseFile(fs, file) != 0) return fail("hdfsCloseFile");
  file = hdfsOpenFile(fs, "/signals", O_RDONLY, 0, 0, 0);
  if (file == NULL || hdfsRead(fs, file, back, kPiece) != kPiece || hdfsCloseFile(fs, file) != 0) {
    return fail("reading");
  }
  return memcmp(back, piece, kPiece) == 0 ? 0 : fail("reading back");
}

/* 1 if `mask`, as /proc shows it, blocks a signal that a fault raises or lets through another. */
static int wrong_mask(const char* thread, unsigned long long mask) {
  int signum, wrong = 0;
  for (signum = 1; signum <= 64; ++signum) {
    const int blocked = (int)((mask >> (signum - 1)) & 1);
    const int fault = signum == SIGSEGV || signum == SIGBUS || signum == SIGFPE || signum == SIGILL;
    /* No thread can block these, nor the C library's own two. */
    if (signum == SIGKILL || signum == SIGSTOP || signum == 32 || signum == 33) continue;
    if (blocked != !fault) ++wrong;
  }
  if (wrong != 0) fprintf(stderr, "thread %s blocks the signals %#llx\n", thread, mask);
  return wrong != 0;
}

/* The library's threads are named tovi-...; others, a sanitizer's say, are not looked at. Returns
 * the number of threads with a wrong mask, and the number looked at in `seen`. */
static int check_masks(int* seen) {
  char path[512], line[256], name[64];
  struct dirent* entry;
  int wrong = 0;
  DIR* tasks = opendir("/proc/self/task");
  *seen = 0;
  if (tasks == NULL) return fail("/proc/self/task");
  while ((entry = readdir(tasks)) != NULL) {
    unsigned long long mask = 0;
    int have_mask = 0;
    FILE* status;
    if (entry->d_name[0] == '.') continue;
    snprintf(path, sizeof(path), "/proc/self/task/%s/status", entry->d_name);
    if ((status = fopen(path, "r")) == NULL) continue; /* it has ended */
    name[0] = '\0';
    while (fgets(line, sizeof(line), status) != NULL) {
      if (sscanf(line, "Name: %63s", name) == 1) continue;
      if (sscanf(line, "SigBlk: %llx", &mask) == 1) have_mask = 1;
    }
    fclose(status);
    if (strncmp(name, "tovi-", 5) != 0) continue;
    if (!have_mask) return fprintf(stderr, "no SigBlk in %s\n", path), wrong + 1;
    ++*seen;
    wrong += wrong_mask(name, mask);
  }
  closedir(tasks);
  return wrong;
}

int main(void) {
  const struct timespec wait = {0, 200 * 1000 * 1000};
  struct sigaction action;
  sigset_t usr1;
  int i, received = 0, wrong, seen = 0;

  memset(&action, 0, sizeof(action));
  action.sa_handler = count;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGUSR1, &action, NULL) != 0) return fail("sigaction");
  if (use_library() != 0) return 1;

  /* As a host that starts taking its signals in one thread once it has set up the rest. */
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  if (sigprocmask(SIG_BLOCK, &usr1, NULL) != 0) return fail("sigprocmask");
  for (i = 0; i < kSignals; ++i) {
    if (kill(getpid(), SIGUSR1) != 0) return fail("kill");
    if (sigtimedwait(&usr1, NULL, &wait) == SIGUSR1) ++received;
  }
  if (received != kSignals) {
    fprintf(stderr, "the host's thread received %d of %d signals; %d ran its handler elsewhere\n",
            received, kSignals, (int)handled);
  }

  wrong = check_masks(&seen);
  if (seen == 0) fprintf(stderr, "no thread of the library was found\n");
  return received == kSignals && wrong == 0 && seen > 0 ? 0 : 1;
}

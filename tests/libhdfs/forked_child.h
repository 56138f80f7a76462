/* For C host programs that fork, and check what the library does in the child: the clock, the
 * child's end, and calls that must be refused at once. Include after defining _POSIX_C_SOURCE. */

#ifndef TOVI_TESTS_LIBHDFS_FORKED_CHILD_H
#define TOVI_TESTS_LIBHDFS_FORKED_CHILD_H

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>

/* A call that fails for want of the library's threads must not wait for anything. */
static const double kAtOnceSeconds = 1.0;

static inline double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static inline int fail(const char* what) {
  fprintf(stderr, "%s failed: %s\n", what, strerror(errno));
  return 1;
}

static inline void pause_briefly(void) {
  const struct timespec pause = {0, 10 * 1000 * 1000};
  nanosleep(&pause, NULL);
}

/* The exit status of the child, or -1 if it had to be killed at the deadline or ended by a
 * signal, its own alarm among them. */
static inline int await(pid_t pid, int seconds, const char* what) {
  const double deadline = now() + seconds;
  int status = 0;
  pid_t ended;
  while ((ended = waitpid(pid, &status, WNOHANG)) == 0 && now() < deadline) pause_briefly();
  if (ended == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    fprintf(stderr, "%s: did not end within %d seconds\n", what, seconds);
    return -1;
  }
  if (ended < 0) {
    fail(what);
    return -1;
  }
  if (WIFSIGNALED(status)) {
    fprintf(stderr, "%s: ended by signal %d%s\n", what, WTERMSIG(status),
            WTERMSIG(status) == SIGALRM ? ", having waited too long" : "");
    return -1;
  }
  return WEXITSTATUS(status);
}

/* Whether the call `call`, begun at `started`, failed at once with ENOTSUP; says why not. */
static inline int refused(int failed, const char* call, double started) {
  const double seconds = now() - started;
  if (!failed) {
    fprintf(stderr, "in the child, %s succeeded\n", call);
    return 0;
  }
  if (errno != ENOTSUP) {
    fprintf(stderr, "in the child, %s failed with %s, not ENOTSUP\n", call, strerror(errno));
    return 0;
  }
  if (seconds > kAtOnceSeconds) {
    fprintf(stderr, "in the child, %s took %.1f seconds to fail\n", call, seconds);
    return 0;
  }
  return 1;
}

/* For a function with a `double started`. The clock starts before the call: the comma operator
 * orders it. */
#define REFUSED(failed) (errno = 0, started = now(), refused((failed), #failed, started))

#endif

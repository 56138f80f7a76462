/* A host that leaves SIGPIPE as it is by default, under tovi-testcluster --remote:
 *
 *   host_sigpipe TESTCLUSTER
 *
 * After it has connected and used a file, SIGPIPE must still be SIG_DFL, and so in the programs
 * that it runs: `yes | head -n1` run by system() must end quietly, yes ending by the signal, and
 * not with "yes: standard output: Broken pipe" as it does when it inherits SIG_IGN. Then, while
 * threads of the host write, every connection of the library breaks under its sends, as it does
 * when its peer has gone, and the servers are killed: the host must go on, with SIGPIPE still
 * SIG_DFL. It ends with its writers where they are: writing, closing their files, or done. */

#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "hdfs.h"

enum { kWriters = 3, kPiece = 256 << 10 };

static const char* testcluster;
static hdfsFS fs;
static char piece[kPiece];

static int fail(const char* what) {
  fprintf(stderr, "%s failed: %s\n", what, strerror(errno));
  return 1;
}

static int sigpipe_is_default(const char* when) {
  struct sigaction action;
  if (sigaction(SIGPIPE, NULL, &action) != 0) return fail("sigaction");
  if (action.sa_handler == SIG_DFL && (action.sa_flags & SA_SIGINFO) == 0) return 1;
  fprintf(stderr, "%s, SIGPIPE is %s\n", when,
          action.sa_handler == SIG_IGN ? "ignored" : "handled");
  return 0;
}

static int control(const char* words) {
  char command[4096];
  snprintf(command, sizeof(command), "'%s' --control %s >/dev/null", testcluster, words);
  if (system(command) != 0) return fprintf(stderr, "%s failed\n", command), 1;
  return 0;
}

/* 0 if a pipeline whose writer outlives its reader ends as it does without the library. */
static int pipeline_is_quiet(void) {
  char errors[] = "/tmp/host_sigpipe.XXXXXX", command[256], said[512];
  size_t length;
  FILE* file;
  const int fd = mkstemp(errors);
  if (fd < 0) return fail("mkstemp");
  close(fd);
  snprintf(command, sizeof(command), "yes 2>'%s' | head -n1 >/dev/null", errors);
  if (system(command) != 0) return fprintf(stderr, "%s failed\n", command), 1;
  if ((file = fopen(errors, "r")) == NULL) return fail(errors);
  length = fread(said, 1, sizeof(said) - 1, file);
  said[length] = '\0';
  fclose(file);
  unlink(errors);
  if (length == 0) return 0;
  fprintf(stderr, "yes | head -n1 said: %s", said);
  return 1;
}

/* Shuts down the sending side of every TCP connection of the process, all of them the library's,
 * as a connection whose peer has gone would be: every later send on one fails with EPIPE, which
 * raises SIGPIPE in the thread that sends unless the send says MSG_NOSIGNAL or the thread blocks
 * the signal. Returns the number of connections. */
static int break_connections(void) {
  long fd, last = sysconf(_SC_OPEN_MAX);
  int broken = 0;
  if (last < 0 || last > 65536) last = 65536;
  for (fd = 0; fd < last; ++fd) {
    struct sockaddr_storage peer;
    socklen_t length = sizeof(peer);
    int type = 0;
    socklen_t type_length = sizeof(type);
    if (getsockopt((int)fd, SOL_SOCKET, SO_TYPE, &type, &type_length) != 0 || type != SOCK_STREAM ||
        getpeername((int)fd, (struct sockaddr*)&peer, &length) != 0 || peer.ss_family != AF_INET) {
      continue;
    }
    if (shutdown((int)fd, SHUT_WR) == 0) ++broken;
  }
  return broken;
}

/* Calls from the host's main thread, each of a name not asked for before, so that it goes to the
 * servers: the first wakes the RPC thread with a send of its own. Their results do not matter. */
static void ask_from_host(void) {
  static int asked;
  char path[64];
  int i;
  for (i = 0; i < 20; ++i) {
    snprintf(path, sizeof(path), "/sigpipe/asked%d", asked++);
    hdfsExists(fs, path);
  }
}

static void* keep_writing(void* arg) {
  char path[64];
  hdfsFile file;
  snprintf(path, sizeof(path), "/sigpipe/writer%d", (int)(long)arg);
  if ((file = hdfsOpenFile(fs, path, O_WRONLY, 0, 0, 0)) == NULL) return NULL;
  /* Until a broken connection or the servers' deaths fail the file, which the writer then closes,
   * as any host does: whatever a leak check finds at the end is the library's. */
  while (hdfsWrite(fs, file, piece, kPiece) == kPiece) {
  }
  hdfsCloseFile(fs, file);
  return NULL;
}

int main(int argc, char** argv) {
  const struct timespec half_a_second = {0, 500 * 1000 * 1000};
  const struct timespec a_moment = {0, 100 * 1000 * 1000};
  static const char kText[] = "a pipe's end";
  char back[sizeof(kText)];
  pthread_t writer;
  hdfsFile file;
  int i;

  if (argc != 2) return fprintf(stderr, "usage: %s TESTCLUSTER\n", argv[0]), 2;
  testcluster = argv[1];
  memset(piece, 'p', sizeof(piece));
  /* Whatever the test's own parent left. */
  signal(SIGPIPE, SIG_DFL);

  if ((fs = hdfsConnect("default", 0)) == NULL) return fail("hdfsConnect");
  file = hdfsOpenFile(fs, "/sigpipe/first", O_WRONLY, 0, 0, 0);
  if (file == NULL || hdfsWrite(fs, file, kText, sizeof(kText)) != (tSize)sizeof(kText) ||
      hdfsCloseFile(fs, file) != 0) {
    return fail("writing");
  }
  file = hdfsOpenFile(fs, "/sigpipe/first", O_RDONLY, 0, 0, 0);
  if (file == NULL || hdfsRead(fs, file, back, sizeof(back)) != (tSize)sizeof(back) ||
      memcmp(back, kText, sizeof(kText)) != 0 || hdfsCloseFile(fs, file) != 0) {
    return fail("reading");
  }
  if (!sigpipe_is_default("after connecting")) return 1;
  if (pipeline_is_quiet() != 0) return 1;

  /* The connections break while the RPC thread waits for work, which the host's next call wakes it
   * for, sending from the host's thread. */
  if (break_connections() == 0) return fprintf(stderr, "no connection to break\n"), 1;
  nanosleep(&a_moment, NULL);
  ask_from_host();

  /* Threads of the host write; their connections break under the library's sends, and then the
   * servers die. */
  for (i = 0; i < kWriters; ++i) {
    if (pthread_create(&writer, NULL, keep_writing, (void*)(long)i) != 0) {
      return fail("pthread_create");
    }
    pthread_detach(writer);
  }
  nanosleep(&half_a_second, NULL);
  if (break_connections() == 0) return fprintf(stderr, "no connection to break\n"), 1;
  ask_from_host();
  nanosleep(&half_a_second, NULL);
  if (control("stop at=fs0") != 0 || control("stop at=fs1") != 0 || control("stop at=fs2") != 0) {
    return 1;
  }
  for (i = 0; i < 2; ++i) nanosleep(&half_a_second, NULL);
  if (!sigpipe_is_default("after the servers died")) return 1;
  if (pipeline_is_quiet() != 0) return 1;
  /* Writers may still be in the library, writing or closing, which lets the process end all the
   * same. */
  exit(0);
}

/* A host program that forks, as a pre-forking server does, under tovi-testcluster:
 *
 *   fork_child TESTCLUSTER
 *
 * A child forked before the program first used the library uses it as any process does. A child
 * forked after it has none of the library's threads: each of its calls must fail at once with
 * ENOTSUP, sending nothing and closing nothing of the parent's, and it must end at once. The
 * parent must go on as if nothing had happened. Every wait has a deadline. */

#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "hdfs.h"
#include "tests/libhdfs/forked_child.h"

enum { kPiece = 100000 };
/* Less than a write-behind buffer holds, so that it stays in the open one. */
enum { kTail = 1000 };

static const int kChildSeconds = 10;
/* This child starts the library of its own, and sees the cluster for the first time. */
static const int kUsingChildSeconds = 60;

static const char* testcluster;
static char first[kPiece], second[kPiece], third[kPiece];
/* Records of the parent's, which the child has copies of and must not free. */
static struct hdfsBuilder* builder;
static struct hdfsReadStatistics* statistics;

static void fill(char* piece, char seed) {
  int i;
  for (i = 0; i < kPiece; ++i) piece[i] = (char)(seed + i % 61);
}

/* The calls that the cluster has answered so far, at every server. */
static long calls_answered(void) {
  char command[4096];
  long count = -1;
  FILE* answer;
  snprintf(command, sizeof(command), "'%s' --control count", testcluster);
  if ((answer = popen(command, "r")) == NULL) return -1;
  if (fscanf(answer, "count=%ld", &count) != 1) count = -1;
  if (pclose(answer) != 0) return -1;
  return count;
}

static int write_file(hdfsFS fs, const char* path, const char* data) {
  hdfsFile out = hdfsOpenFile(fs, path, O_WRONLY, 0, 0, 0);
  if (out == NULL) return fail("hdfsOpenFile for writing");
  if (hdfsWrite(fs, out, data, kPiece) != kPiece) return fail("hdfsWrite");
  if (hdfsCloseFile(fs, out) != 0) return fail("hdfsCloseFile");
  return 0;
}

/* 0 if the file holds exactly the pieces given, the second of which may be null. */
static int check_holds(hdfsFS fs, const char* path, const char* a, const char* b) {
  static char got[3 * kPiece];
  const tSize expected = b == NULL ? kPiece : 2 * kPiece;
  tSize total = 0, n;
  hdfsFile in = hdfsOpenFile(fs, path, O_RDONLY, 0, 0, 0);
  if (in == NULL) return fail("hdfsOpenFile for reading");
  while ((n = hdfsRead(fs, in, got + total, (tSize)sizeof(got) - total)) > 0) total += n;
  if (n < 0) return fail("hdfsRead");
  if (hdfsCloseFile(fs, in) != 0) return fail("hdfsCloseFile");
  if (total != expected || memcmp(got, a, kPiece) != 0 ||
      (b != NULL && memcmp(got + kPiece, b, kPiece) != 0)) {
    fprintf(stderr, "%s holds %d bytes, not the %d written\n", path, (int)total, (int)expected);
    return 1;
  }
  return 0;
}

/* The child of a program that has not used the library yet: the library is its own. */
static int use_library(void) {
  hdfsFS fs = hdfsConnect("default", 0);
  if (fs == NULL) return fail("hdfsConnect in the early child");
  if (write_file(fs, "/fork/early", first) != 0) return 1;
  if (check_holds(fs, "/fork/early", first, NULL) != 0) return 1;
  if (hdfsDisconnect(fs) != 0) return fail("hdfsDisconnect in the early child");
  return 0;
}

/* The child of a program that uses the library, with the parent's handles. The status is the
 * number of calls that did not fail as they should. */
static int use_parents_handles(hdfsFS fs, hdfsFile out, hdfsFile in) {
  char buffer[64];
  double started;
  int wrong = 0;
  alarm((unsigned)kChildSeconds);

  wrong += !REFUSED(hdfsConnect("default", 0) == NULL);
  wrong += !REFUSED(hdfsOpenFile(fs, "/fork/child", O_WRONLY, 0, 0, 0) == NULL);
  wrong += !REFUSED(hdfsWrite(fs, out, second, kPiece) == -1);
  wrong += !REFUSED(hdfsFlush(fs, out) == -1);
  wrong += !REFUSED(hdfsRead(fs, in, buffer, (tSize)sizeof(buffer)) == -1);
  wrong += !REFUSED(hdfsExists(fs, "/fork/parent") == -1);
  wrong += !REFUSED(hdfsCreateDirectory(fs, "/fork/child-dir") == -1);
  wrong += !REFUSED(hdfsCloseFile(fs, out) == -1);
  wrong += !REFUSED(hdfsCloseFile(fs, in) == -1);
  wrong += !REFUSED(hdfsDisconnect(fs) == -1);
  /* They say nothing in the child, whose trace may be locked for ever, and refuse before anything
   * else: EINVAL would mean that they looked at their arguments. */
  wrong += !REFUSED((hdfsFreeFileInfo(NULL, 1), 1));
  wrong += !REFUSED((hdfsFreeHosts(NULL), 1));
  wrong += !REFUSED((hdfsFreeBuilder(builder), 1));
  wrong += !REFUSED((hdfsFileFreeReadStatistics(statistics), 1));
  return wrong;
}

int main(int argc, char** argv) {
  hdfsFS fs;
  hdfsFile out, in;
  long before, after;
  pid_t pid;

  if (argc != 2) {
    fprintf(stderr, "usage: %s TESTCLUSTER\n", argv[0]);
    return 2;
  }
  testcluster = argv[1];
  fill(first, 'a');
  fill(second, 'b');
  fill(third, 'c');

  if ((pid = fork()) < 0) return fail("fork");
  if (pid == 0) exit(use_library());
  if (await(pid, kUsingChildSeconds, "the child forked before the library started") != 0) return 1;

  fs = hdfsConnect("default", 0);
  if (fs == NULL) return fail("hdfsConnect");
  if (check_holds(fs, "/fork/early", first, NULL) != 0) return 1;
  out = hdfsOpenFile(fs, "/fork/parent", O_WRONLY, 0, 0, 0);
  if (out == NULL) return fail("hdfsOpenFile for writing");
  if (hdfsWrite(fs, out, first, kPiece) != kPiece) return fail("hdfsWrite");
  /* A write that fills a buffer hands it to the writer threads, which send it in their own time.
   * The flush waits until the cluster has answered, so that the count below finds every call of
   * the parent's. */
  if (hdfsWrite(fs, out, second, kPiece - kTail) != kPiece - kTail) return fail("hdfsWrite");
  if (hdfsFlush(fs, out) != 0) return fail("hdfsFlush");
  /* Left in the write-behind buffer across the forks, where a child's flush or close would send
   * it a second time, or lose it. */
  if (hdfsWrite(fs, out, second + kPiece - kTail, kTail) != kTail) return fail("hdfsWrite");
  in = hdfsOpenFile(fs, "/fork/early", O_RDONLY, 0, 0, 0);
  if (in == NULL) return fail("hdfsOpenFile for reading");
  if ((builder = hdfsNewBuilder()) == NULL) return fail("hdfsNewBuilder");
  if (hdfsFileGetReadStatistics(in, &statistics) != 0) return fail("hdfsFileGetReadStatistics");
  if ((before = calls_answered()) < 0) return fail("counting the calls");

  if ((pid = fork()) < 0) return fail("fork");
  if (pid == 0) exit(use_parents_handles(fs, out, in));
  if (await(pid, kChildSeconds, "the child with the parent's handles") != 0) return 1;

  /* One that uses nothing, and simply exits. */
  if ((pid = fork()) < 0) return fail("fork");
  if (pid == 0) exit(0);
  if (await(pid, kChildSeconds, "the child that uses nothing") != 0) return 1;

  if ((after = calls_answered()) < 0) return fail("counting the calls");
  if (after != before) {
    fprintf(stderr, "the cluster answered %ld calls while the children ran\n", after - before);
    return 1;
  }

  /* The parent's handles, records, connections and threads are as they were. */
  hdfsFreeBuilder(builder);
  hdfsFileFreeReadStatistics(statistics);
  if (hdfsConnect("default", 0) != fs) return fail("hdfsConnect after the forks");
  if (hdfsCloseFile(fs, out) != 0) return fail("hdfsCloseFile");
  if (check_holds(fs, "/fork/parent", first, second) != 0) return 1;
  if (hdfsCloseFile(fs, in) != 0) return fail("hdfsCloseFile");
  if (write_file(fs, "/fork/later", third) != 0) return 1;
  if (check_holds(fs, "/fork/later", third, NULL) != 0) return 1;
  return 0;
}

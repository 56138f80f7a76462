/* A host program that ends while its writes are in flight, under tovi-testcluster:
 *
 *   exit_mid_write exit|return TESTCLUSTER
 *
 * Once a first file is with the cluster, the servers are told to hold every write, threads keep
 * writing files of their own, and the program ends with exit() or by returning from main, streams
 * still open. It must end at once and with status 0: the library neither waits for the held
 * writes nor crashes under the threads that are still in its calls. */

#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "hdfs.h"

enum { kWriters = 3, kPiece = 256 << 10 };

static hdfsFS fs;
static char piece[kPiece];
/* The streams left open at the end, the first the main thread's. A program that leaves them so
 * still holds them, as here, and a leak check must find nothing else. */
static hdfsFile open_streams[1 + kWriters];

static void* keep_writing(void* arg) {
  const long writer = (long)arg;
  char path[64];
  hdfsFile file;
  snprintf(path, sizeof(path), "/exit/writer%d", (int)writer);
  file = open_streams[1 + writer] = hdfsOpenFile(fs, path, O_WRONLY, 0, 0, 0);
  if (file == NULL) return NULL;
  /* Once the pool's pages are all waiting for the servers, a write blocks in the library. */
  while (hdfsWrite(fs, file, piece, kPiece) == kPiece) {
  }
  return NULL;
}

static int fail(const char* what) {
  fprintf(stderr, "%s failed: %s\n", what, strerror(errno));
  return 1;
}

int main(int argc, char** argv) {
  const struct timespec half_a_second = {0, 500 * 1000 * 1000};
  char command[4096];
  pthread_t writer;
  hdfsFile file;
  long i;

  if (argc != 3 || (strcmp(argv[1], "exit") != 0 && strcmp(argv[1], "return") != 0)) {
    fprintf(stderr, "usage: %s exit|return TESTCLUSTER\n", argv[0]);
    return 2;
  }
  memset(piece, 'x', sizeof(piece));

  fs = hdfsConnect("default", 0);
  if (fs == NULL) return fail("hdfsConnect");
  file = open_streams[0] = hdfsOpenFile(fs, "/exit/first", O_WRONLY, 0, 0, 0);
  if (file == NULL) return fail("hdfsOpenFile");
  if (hdfsWrite(fs, file, piece, kPiece) != kPiece) return fail("hdfsWrite");
  if (hdfsFlush(fs, file) != 0) return fail("hdfsFlush");

  /* From here on no write is answered. */
  snprintf(command, sizeof(command), "'%s' --control fault proc=28.123 do=stall", argv[2]);
  if (system(command) != 0) return fail("stalling the writes");

  if (hdfsWrite(fs, file, piece, kPiece) != kPiece) return fail("hdfsWrite");
  for (i = 0; i < kWriters; ++i) {
    if (pthread_create(&writer, NULL, keep_writing, (void*)i) != 0) return fail("pthread_create");
    pthread_detach(writer);
  }
  nanosleep(&half_a_second, NULL);

  if (strcmp(argv[1], "exit") == 0) exit(0);
  return 0;
}

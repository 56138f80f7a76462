/* A host program that forks while the library starts, or after its start failed, under
 * tovi-testcluster:
 *
 *   fork_mid_start held|failed
 *
 * held: a thread's first hdfsConnect is held inside the start, reading core-site.xml, which is
 * here a FIFO that the main thread has opened and writes nothing to; meanwhile the main thread
 * forks. The start's locks are held in the child by a thread that did not come along.
 * failed: the first hdfsConnect fails, core-site.xml naming a working directory that is refused,
 * before the RPC runtime starts; then the main thread forks.
 *
 * Either way each call of the child must fail at once with ENOTSUP, and the child must end at
 * once. The parent then connects and uses the cluster as if nothing had happened. Every wait has
 * a deadline. */

#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "hdfs.h"
#include "tests/libhdfs/forked_child.h"

static const int kChildSeconds = 10;
static const int kHoldSeconds = 30;

static const char kGoodOptions[] = "<configuration></configuration>\n";
static const char kRefusedOptions[] =
    "<configuration><property><name>fs.tovi.working.dir</name>"
    "<value>http://elsewhere/w</value></property></configuration>\n";

static char core_site[4096];

/* Makes the folders of $TOVI_HOME/hadoop/hadoop-0.20.2/conf and sets core_site to the file's path
 * in them. */
static int find_core_site(void) {
  static const char* const kFolders[] = {"/hadoop", "/hadoop-0.20.2", "/conf"};
  const char* home = getenv("TOVI_HOME");
  size_t i;
  if (home == NULL) return fprintf(stderr, "TOVI_HOME is not set\n"), 1;
  snprintf(core_site, sizeof(core_site), "%s", home);
  for (i = 0; i < sizeof(kFolders) / sizeof(kFolders[0]); ++i) {
    strncat(core_site, kFolders[i], sizeof(core_site) - strlen(core_site) - 1);
    if (mkdir(core_site, 0755) != 0 && errno != EEXIST) return fail(core_site);
  }
  strncat(core_site, "/core-site.xml", sizeof(core_site) - strlen(core_site) - 1);
  return 0;
}

static int write_core_site(const char* text) {
  FILE* file = fopen(core_site, "w");
  if (file == NULL || fputs(text, file) < 0 || fclose(file) != 0) return fail("core-site.xml");
  return 0;
}

/* The status is the number of calls that did not fail as they should. */
static int child(void) {
  double started;
  int wrong = 0;
  /* A call that waits for a lock of the parent's start waits for ever. */
  alarm((unsigned)kChildSeconds);
  wrong += !REFUSED(hdfsConnect("default", 0) == NULL);
  wrong += !REFUSED(hdfsConnectNewInstance("default", 0) == NULL);
  wrong += !REFUSED(hdfsNewBuilder() == NULL);
  wrong += !REFUSED(hdfsSetThreads(4) == -1);
  wrong += !REFUSED(hdfsSetRpcTimeout(60) == -1);
  return wrong;
}

/* The parent connects, and the cluster answers it. */
static int use_cluster(hdfsFS fs) {
  static const char kText[] = "after the fork";
  char back[sizeof(kText)];
  hdfsFile file;
  if (fs == NULL) return fail("hdfsConnect in the parent");
  if (hdfsConnect("default", 0) != fs) return fail("a second hdfsConnect");
  file = hdfsOpenFile(fs, "/mid_start", O_WRONLY, 0, 0, 0);
  if (file == NULL || hdfsWrite(fs, file, kText, sizeof(kText)) != (tSize)sizeof(kText) ||
      hdfsCloseFile(fs, file) != 0) {
    return fail("writing");
  }
  file = hdfsOpenFile(fs, "/mid_start", O_RDONLY, 0, 0, 0);
  if (file == NULL || hdfsRead(fs, file, back, sizeof(back)) != (tSize)sizeof(back) ||
      memcmp(back, kText, sizeof(kText)) != 0 || hdfsCloseFile(fs, file) != 0) {
    return fail("reading");
  }
  return 0;
}

static hdfsFS first_fs;
static int first_errno;

static void* connect_first(void* unused) {
  (void)unused;
  first_fs = hdfsConnect("default", 0);
  first_errno = errno;
  return NULL;
}

static int fork_while_held(void) {
  char replacement[sizeof(core_site) + 8];
  FILE* file;
  pthread_t connector;
  double deadline;
  int writer = -1;
  pid_t pid;
  int status;

  if (mkfifo(core_site, 0644) != 0) return fail("mkfifo");
  if (pthread_create(&connector, NULL, connect_first, NULL) != 0) return fail("pthread_create");
  /* Opening the FIFO without waiting succeeds once the connecting thread has opened it to read:
   * from then on that thread is inside the start, and stays there until the FIFO is closed. */
  deadline = now() + kHoldSeconds;
  while ((writer = open(core_site, O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && errno == ENXIO &&
         now() < deadline) {
    pause_briefly();
  }
  if (writer < 0) return fail("waiting for the first connect to read core-site.xml");

  if ((pid = fork()) < 0) return fail("fork");
  /* Without a leak check: what the connecting thread holds, it holds on a stack that the child
   * lacks. */
  if (pid == 0) _exit(child());
  status = await(pid, kChildSeconds + 5, "the child forked during the first connect");

  /* The start goes on with an empty option file, and whatever reads core-site.xml after it finds
   * a plain file with the same. */
  snprintf(replacement, sizeof(replacement), "%s.good", core_site);
  if ((file = fopen(replacement, "w")) == NULL || fputs(kGoodOptions, file) < 0 ||
      fclose(file) != 0 || rename(replacement, core_site) != 0) {
    return fail("replacing core-site.xml");
  }
  if (fcntl(writer, F_SETFL, 0) != 0 ||
      write(writer, kGoodOptions, strlen(kGoodOptions)) != (ssize_t)strlen(kGoodOptions) ||
      close(writer) != 0) {
    return fail("writing core-site.xml");
  }
  if (pthread_join(connector, NULL) != 0) return fail("pthread_join");
  if (status != 0) return 1;
  errno = first_errno;
  return use_cluster(first_fs);
}

static int fork_after_failure(void) {
  pid_t pid;
  int status;
  if (write_core_site(kRefusedOptions) != 0) return 1;
  errno = 0;
  if (hdfsConnect("default", 0) != NULL || errno != EINVAL) {
    fprintf(stderr, "the first hdfsConnect did not fail with EINVAL: %s\n", strerror(errno));
    return 1;
  }
  if ((pid = fork()) < 0) return fail("fork");
  if (pid == 0) _exit(child());
  status = await(pid, kChildSeconds + 5, "the child forked after a failed first connect");

  /* The parent tries again, and this time the options are good. */
  if (write_core_site(kGoodOptions) != 0) return 1;
  if (status != 0) return 1;
  status = use_cluster(hdfsConnect("default", 0));
  unlink(core_site);
  return status;
}

int main(int argc, char** argv) {
  if (argc != 2 || (strcmp(argv[1], "held") != 0 && strcmp(argv[1], "failed") != 0)) {
    fprintf(stderr, "usage: %s held|failed\n", argv[0]);
    return 2;
  }
  if (find_core_site() != 0) return 1;
  return strcmp(argv[1], "held") == 0 ? fork_while_held() : fork_after_failure();
}

/* Writes two files into a new directory, reads one back, lists the directory and removes it all,
 * saying what it does. Run it as
 *
 *   hello_files [HOST [PORT]]
 *
 * against the cluster "default" of $TOVI_HOME/conf/tovi-clusters.conf, or the one with a DUDA at
 * HOST (and PORT). */

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "hdfs.h"

static int fail(const char* what) {
  fprintf(stderr, "%s failed: %s\n", what, strerror(errno));
  return 1;
}

static int write_file(hdfsFS fs, const char* path, const char* text) {
  hdfsFile file = hdfsOpenFile(fs, path, O_WRONLY, 0, 0, 0);
  if (file == NULL) return fail("hdfsOpenFile");
  if (hdfsWrite(fs, file, text, (tSize)strlen(text)) < 0) {
    hdfsCloseFile(fs, file);
    return fail("hdfsWrite");
  }
  /* Writes go out in the background: closing is where their errors show. */
  if (hdfsCloseFile(fs, file) != 0) return fail("hdfsCloseFile");
  printf("wrote %zu bytes to %s\n", strlen(text), path);
  return 0;
}

int main(int argc, char** argv) {
  const char* host = argc > 1 ? argv[1] : "default";
  const tPort port = argc > 2 ? (tPort)atoi(argv[2]) : 0;
  char buffer[256];
  hdfsFileInfo* infos;
  hdfsFile file;
  tSize count;
  int entries = 0;
  int i;

  hdfsFS fs = hdfsConnect(host, port);
  if (fs == NULL) return fail("hdfsConnect");
  printf("connected to %s\n", host);

  if (hdfsCreateDirectory(fs, "/hello") != 0) return fail("hdfsCreateDirectory");
  printf("made /hello\n");
  if (write_file(fs, "/hello/greeting.txt", "Hello from C!\n") != 0) return 1;
  if (write_file(fs, "/hello/numbers.txt", "1 2 3 5 8 13 21\n") != 0) return 1;

  file = hdfsOpenFile(fs, "/hello/greeting.txt", O_RDONLY, 0, 0, 0);
  if (file == NULL) return fail("hdfsOpenFile");
  count = hdfsRead(fs, file, buffer, sizeof(buffer) - 1);
  hdfsCloseFile(fs, file);
  if (count < 0) return fail("hdfsRead");
  buffer[count] = '\0';
  printf("read back /hello/greeting.txt: %s", buffer);

  infos = hdfsListDirectory(fs, "/hello", &entries);
  if (infos == NULL) return fail("hdfsListDirectory");
  printf("/hello holds %d files:\n", entries);
  for (i = 0; i < entries; ++i) {
    printf("  %c %5lld bytes  %s\n", infos[i].mKind, (long long)infos[i].mSize, infos[i].mName);
  }
  /* Even an empty listing is an array, of no records. */
  hdfsFreeFileInfo(infos, entries);

  if (hdfsDelete(fs, "/hello", 1) != 0) return fail("hdfsDelete");
  printf("removed /hello: %s\n", hdfsExists(fs, "/hello") == 0 ? "still there!" : "gone");
  hdfsDisconnect(fs);
  return 0;
}

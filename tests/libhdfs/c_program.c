/* The C interface from a C program, under tovi-testcluster: a file written, read back, listed,
 * renamed and removed, with the checks that C callers make. Exits with 0 when all passed. */

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "hdfs.h"

/* A failed check is counted and the program goes on, so that one run reports them all. */
static int failures = 0;

/* The do-while makes the macro a single statement, which needs its semicolon and fits after an if. */
#define CHECK(condition)                                                                      \
  do {                                                                                        \
    if (!(condition)) {                                                                       \
      fprintf(stderr, "%s:%d: %s failed, errno %d\n", __FILE__, __LINE__, #condition, errno); \
      ++failures;                                                                             \
    }                                                                                         \
  } while (0)

int main(void) {
  const char text[] = "written from C\n";
  char buffer[64];
  hdfsFileInfo* infos;
  int count = 0;
  hdfsFile file;
  struct hdfsBuilder* builder;
  hdfsFS fs;

  /* errno is read in the same condition, before another call can change it. */
  CHECK(hdfsSetThreads(0) == -1 && errno == EINVAL);
  CHECK(hdfsSetThreads(4) == 0);

  builder = hdfsNewBuilder();
  CHECK(builder != NULL);
  hdfsBuilderSetNameNode(builder, "default");
  hdfsBuilderSetForceNewInstance(builder);
  CHECK(hdfsBuilderConfSetStr(builder, "some.key", "value") == 0);
  fs = hdfsBuilderConnect(builder);
  /* Connecting leaves the builder with the caller, who frees it whether or not the connection came
     about. */
  hdfsFreeBuilder(builder);
  CHECK(fs != NULL);
  if (fs == NULL) return 1;
  /* Although the builder asked for a new instance, a plain connection gets the same handle. */
  CHECK(hdfsConnect("default", 0) == fs);

  CHECK(hdfsCreateDirectory(fs, "/c/dir") == 0);
  file = hdfsOpenFile(fs, "/c/dir/file", O_WRONLY, 0, 0, 0);
  CHECK(file != NULL);
  /* strlen leaves out the closing null, so the file holds 15 bytes. */
  CHECK(hdfsWrite(fs, file, text, (tSize)strlen(text)) == (tSize)strlen(text));
  CHECK(hdfsCloseFile(fs, file) == 0);

  /* With the scheme and no host, the path names the same file as before. */
  file = hdfsOpenFile(fs, "tovifs:///c/dir/file", O_RDONLY, 0, 0, 0);
  CHECK(file != NULL);
  /* The file has no closing null; the zeros supply it for strcmp. The read asks for 64 bytes and
     gets the 15 that there are. */
  memset(buffer, 0, sizeof(buffer));
  CHECK(hdfsRead(fs, file, buffer, sizeof(buffer)) == (tSize)strlen(text));
  CHECK(strcmp(buffer, text) == 0);
  CHECK(hdfsCloseFile(fs, file) == 0);

  infos = hdfsListDirectory(fs, "/c/dir", &count);
  CHECK(infos != NULL && count == 1);
  if (infos != NULL && count == 1) {
    CHECK(strcmp(infos[0].mName, "/c/dir/file") == 0);
    CHECK(infos[0].mKind == kObjectKindFile);
    CHECK(infos[0].mSize == (tOffset)strlen(text));
    hdfsFreeFileInfo(infos, count);
  }

  CHECK(hdfsRename(fs, "/c/dir/file", "/c/renamed") == 0);
  CHECK(hdfsExists(fs, "/c/dir/file") == -1);
  CHECK(hdfsExists(fs, "/c/renamed") == 0);
  /* /c still holds dir and renamed, so it goes only with the recursive flag, and a slash at the
     end does not matter. */
  CHECK(hdfsDelete(fs, "/c", 0) == -1);
  CHECK(hdfsDelete(fs, "/c/", 1) == 0);
  CHECK(hdfsExists(fs, "/c") == -1);
  CHECK(hdfsGetDefaultBlockSize(fs) == 268435456);
  CHECK(hdfsCopy(fs, "/a", fs, "/b") == -1 && errno == EOPNOTSUPP);
  CHECK(hdfsDisconnect(fs) == 0);

  if (failures != 0) fprintf(stderr, "%d checks failed\n", failures);
  /* An exit status keeps only its low 8 bits: 256 failures, returned as they are, would read as
     success. */
  return failures == 0 ? 0 : 1;
}

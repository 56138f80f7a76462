/*
 * The C interface of libtovi: files and directories of Tovi clusters, for programs that link
 * -ltovi and nothing else.
 *
 *   hdfsFS fs = hdfsConnect("default", 0);
 *   hdfsFile out = hdfsOpenFile(fs, "/tmp/hello", O_WRONLY, 0, 0, 0);
 *   hdfsWrite(fs, out, "hello\n", 6);
 *   hdfsCloseFile(fs, out);
 *
 * Conventions of every function below:
 *
 *   - A failure is -1, or a null pointer, with errno set to a positive error code. EINVAL means
 *     that an argument was refused before anything was asked of the cluster; the others come from
 *     the cluster or the system (ENOENT, EACCES, EEXIST, ENOSPC, ESTALE, ...). 136 means that a
 *     path leads through a symbolic link into a cluster that this process cannot reach.
 *     ENOENT may also mean that no server is known for the container that a call addresses,
 *     though the name exists; a read or a write then fails with EPERM.
 *   - A path is absolute ("/a/b"), relative to the working directory ("b"), or a URI of the form
 *     "tovifs://HOST[:PORT]/a/b" or "tovifs:/a/b", whose host is not used: every path is resolved
 *     in the cluster of the handle that it is given with. Other URIs are refused with EINVAL, and
 *     a path of more than 4095 bytes, as given or made absolute, with ENAMETOOLONG. hdfsRename
 *     alone reads no URI: see there.
 *   - Each cluster has one client, created at the first connection to it and shared by all later
 *     ones; it lives as long as the process. User names given to a connection, the builder's
 *     options and ticket cache are ignored: requests go as the process's user, or in a secure
 *     cluster as the user of its ticket.
 *   - The first connection reads the options of $TOVI_HOME/hadoop/hadoop-0.20.2/conf/core-site.xml
 *     (TOVI_HOME defaults to /opt/tovi). The umask keys "dfs.umaskmode" and "dfs.umask" are read as
 *     decimal numbers: 18 is the umask 022.
 *
 * All functions are thread-safe, but one stream is for one thread at a time.
 *
 * Forking. The library's threads, sockets and shared memory belong to the process that first
 * tried to connect, or called SetDBClientOptions. In a process forked from it after that, even
 * while that first connection was still being made, or after it failed, every function that can
 * fail fails at once with ENOTSUP (the number of EOPNOTSUPP); the free functions (hdfsFreeBuilder,
 * hdfsFileFreeReadStatistics, hdfsFreeFileInfo, hdfsFreeHosts) free nothing and set errno to
 * ENOTSUP; and none sends, closes or waits for anything: the parent's handles stay the parent's.
 * A forked child that is to use a cluster must exec a program that connects anew, or be forked
 * before its parent first tries to connect, which lets it start the library of its own.
 *
 * Signals. The library puts in no handler and changes no disposition; only in a Java virtual
 * machine may it mend the machine's SIGILL handler. SIGPIPE stays as the program set it, and the
 * programs that it runs inherit that. The library's own threads block every signal but SIGSEGV,
 * SIGBUS, SIGFPE and SIGILL, so that a signal sent to the process goes to one of the program's
 * threads; no socket of the library raises SIGPIPE in the program's threads.
 */

#ifndef TOVI_HDFS_H_
#define TOVI_HDFS_H_

#include <fcntl.h> /* O_RDONLY, O_WRONLY, O_APPEND */
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "tovi/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sizes of one call, in bytes. */
typedef int32_t tSize;
/* Offsets and sizes of files, in bytes. */
typedef int64_t tOffset;
/* Seconds since the epoch. */
typedef time_t tTime;
typedef uint16_t tPort;

typedef enum tObjectKind {
  kObjectKindFile = 'F', /* any entry that is no directory, symbolic links too */
  kObjectKindDirectory = 'D',
} tObjectKind;

/* The connection to one cluster. It stays valid for the life of the process. */
typedef void* hdfsFS;

enum hdfsStreamType {
  UNINITIALIZED = 0,
  INPUT_STREAM = 1,
  OUTPUT_STREAM = 2,
};

/* An open file. Only the library changes its fields. */
struct hdfsFile_internal {
  void* file;
  enum hdfsStreamType type;
  int flags; /* unused */
};
typedef struct hdfsFile_internal* hdfsFile;

/* What a stream has read. This file system reads no bytes "short circuit" or "zero copy". */
struct hdfsReadStatistics {
  uint64_t totalBytesRead;
  uint64_t totalLocalBytesRead; /* through shared memory, from a server on this host */
  uint64_t totalShortCircuitBytesRead;
  uint64_t totalZeroCopyBytesRead;
};

/* One entry of the name space. Release with hdfsFreeFileInfo. */
typedef struct {
  tObjectKind mKind;
  char* mName; /* the absolute path */
  tTime mLastMod;
  tOffset mSize;
  short mReplication;
  tOffset mBlockSize; /* the file's chunk size */
  char* mOwner;       /* a name, or the number when the system has no name for it */
  char* mGroup;
  short mPermissions;
  tTime mLastAccess;
} hdfsFileInfo;

/* Settings of the whole process, made before the first connection. */

/*
 * The number of threads that write files out, for the start-up that the first connection makes;
 * without a call, core-site.xml's "fs.tovi.threads" decides, else 8 (32 when
 * "fs.tovi.aggregate.writes" is false). Returns the number set before, or 0.
 * Errors: EINVAL for 0 or less.
 */
TOVI_EXPORT int hdfsSetThreads(int threads);

/*
 * 0 makes the first connection's clients retry without end ("hard mount"). Any other value is the
 * time in seconds, 30 to 904, that a call to a server may take over its three tries, a third each,
 * and makes them give up ("soft mount", the default); an operation that makes several calls, or
 * reports a failed server to a DUDA, takes longer. The time-out may be changed later too, the
 * mount only before the first connection. Returns 0.
 * Errors: EINVAL below 30 and above 904.
 */
TOVI_EXPORT int hdfsSetRpcTimeout(int seconds);

/* Connections. */

struct hdfsBuilder;

/* Returns a new builder, to be freed with hdfsFreeBuilder. Errors: ENOMEM. */
TOVI_EXPORT struct hdfsBuilder* hdfsNewBuilder(void);
/* Kept for compatibility: the cluster's shared client is returned all the same. */
TOVI_EXPORT void hdfsBuilderSetForceNewInstance(struct hdfsBuilder* bld);
/* The host of a DUDA of the cluster, or "default". The text is not copied. */
TOVI_EXPORT void hdfsBuilderSetNameNode(struct hdfsBuilder* bld, const char* nn);
/* 0 matches any port. */
TOVI_EXPORT void hdfsBuilderSetNameNodePort(struct hdfsBuilder* bld, tPort port);
/* Ignored. */
TOVI_EXPORT void hdfsBuilderSetUserName(struct hdfsBuilder* bld, const char* userName);
/* Ignored. */
TOVI_EXPORT void hdfsBuilderSetKerbTicketCachePath(struct hdfsBuilder* bld,
                                                   const char* kerbTicketCachePath);
/* Kept, but never applied; the texts are not copied. Returns 0, or -ENOMEM. */
TOVI_EXPORT int hdfsBuilderConfSetStr(struct hdfsBuilder* bld, const char* key, const char* val);
/* Frees the builder, not the texts it was given. In a forked child, nothing (errno ENOTSUP). */
TOVI_EXPORT void hdfsFreeBuilder(struct hdfsBuilder* bld);
/* As hdfsConnect with the builder's host and port. The builder is not freed. */
TOVI_EXPORT hdfsFS hdfsBuilderConnect(struct hdfsBuilder* bld);

/*
 * The cluster "default" (the first of the cluster list: the default file system of core-site.xml,
 * else the first usable line of $TOVI_HOME/conf/tovi-clusters.conf, else 127.0.0.1:7222 when the
 * file has no usable line), or the one with a DUDA at `host` (a name or a dotted address) and
 * `port` (0 for any). A host that no cluster has is added as the cluster "HOST:PORT", where a port
 * of 0 is the default one, 7222, which is dialled. A cluster's name is no host: connectCluster, for
 * C++, takes one. The first connection of the process starts the library and reads the clusters
 * file, tracing each line that it skips. Returns null on failure, after an error trace that says
 * why, which the default trace levels print on standard error. Errors: EINVAL for a null or empty
 * host, one that holds white space or "=", or the name of a cluster of the list that does not
 * resolve as a host's, and for a secure cluster when TOVI_FILE_KEY is not 64 hexadecimal digits;
 * EHOSTUNREACH for any other host whose name does not resolve; for "default" with an empty list,
 * the error that reading the clusters file met: ENOENT when there is none, EACCES, ...; an error of
 * the start-up; the error that making the cluster's client met: ECONNREFUSED where nothing listens,
 * ECONNRESET where the server closed the connection at the first request, as any server that is no
 * DUDA does (a file server, say), 20020 in a secure cluster for want of a ticket, EACCES, ...
 */
TOVI_EXPORT hdfsFS hdfsConnect(const char* host, tPort port);
/* hdfsConnect; `user` is ignored. */
TOVI_EXPORT hdfsFS hdfsConnectAsUser(const char* host, tPort port, const char* user);
/* hdfsConnect: there is one client per cluster. */
TOVI_EXPORT hdfsFS hdfsConnectNewInstance(const char* host, tPort port);
/* hdfsConnect; `user` is ignored. */
TOVI_EXPORT hdfsFS hdfsConnectAsUserNewInstance(const char* host, tPort port, const char* user);
/* Returns 0; the handle goes on working. Errors: EINVAL for a null handle. */
TOVI_EXPORT int hdfsDisconnect(hdfsFS fs);

/*
 * Sets the working directory of the process (for all handles), against which relative paths are
 * made absolute; "$USERNAME" in it stands for the process's user. It starts as
 * "/user/$USERNAME", or as core-site.xml's "fs.tovi.working.dir". Returns 0.
 * Errors: EINVAL for a null handle or a path refused as above; ENAMETOOLONG; ENOMEM.
 */
TOVI_EXPORT int hdfsSetWorkingDirectory(hdfsFS fs, const char* path);
/*
 * Copies the working directory, with its terminating null, into `buffer`. Returns `buffer`.
 * Errors: EINVAL for a null handle or buffer; ERANGE if it does not fit in `bufferSize` bytes.
 */
TOVI_EXPORT char* hdfsGetWorkingDirectory(hdfsFS fs, char* buffer, size_t bufferSize);

/* Streams. */

/*
 * Opens a file. With O_WRONLY the stream writes: a missing file is created, with any missing
 * parent directories, with mode 0777 less the umask; an existing one is truncated to 0 bytes,
 * unless O_APPEND is given too, which keeps it and starts at its end. Anything else, O_RDWR too,
 * opens the file for reading. No other flag counts: O_CREAT, O_TRUNC and O_EXCL are ignored, so
 * O_WRONLY | O_CREAT | O_EXCL truncates an existing file as O_WRONLY does. Nothing locks a file:
 * streams that write one file, in this process or in others, each write at their own position,
 * so that their bytes overwrite one another where they meet, and an O_WRONLY open truncates a
 * file that another stream is writing; none of them is told. `blocksize` is the chunk size of a
 * new file, a multiple of 64 KiB, or 0 for core-site.xml's "fs.tovi.block.size" (else
 * "dfs.block.size"), else the directory's. `bufferSize` and `replication` are ignored. Returns
 * the stream, or null.
 * Errors: EINVAL for a null handle, an empty or refused path, a bad blocksize, or a path that names
 * no regular file (a directory, say); ENOENT; EACCES; any error of the cluster, including that of
 * the truncation.
 */
TOVI_EXPORT hdfsFile hdfsOpenFile(hdfsFS fs, const char* path, int flags, int bufferSize,
                                  short replication, tSize blocksize);
/*
 * hdfsOpenFile that also stores, when a file was to be created and `nameSizeInBytes` is not null,
 * the size in bytes of the container that holds its name (0 if the cluster did not say, at most
 * INT32_MAX).
 */
TOVI_EXPORT hdfsFile hdfsOpenFile2(hdfsFS fs, const char* path, int flags, int bufferSize,
                                   short replication, tSize blocksize, tSize* nameSizeInBytes);

/*
 * Reads up to `length` bytes at the stream's position and moves it on. Returns the number read, 0
 * at the end of the file. A stream sees its own writes.
 * Errors: EINVAL for a bad argument or a stream that does not read; ESTALE when the file was
 * replaced under the stream; EIO; any error of the cluster.
 */
TOVI_EXPORT tSize hdfsRead(hdfsFS fs, hdfsFile file, void* buffer, tSize length);
/* hdfsRead at `position`, leaving the stream's position as it was. */
TOVI_EXPORT tSize hdfsPread(hdfsFS fs, hdfsFile file, tOffset position, void* buffer, tSize length);
/*
 * Writes `length` bytes at the stream's position and moves it on. Returns `length`. The bytes are
 * sent in the background: errors of sending them are returned by a later write, hdfsFlush or
 * hdfsCloseFile. Until hdfsFlush or hdfsCloseFile has returned 0 they may be only in this
 * process, and a process that ends before, by exit() or by returning from main, loses them: the
 * library does nothing at its end.
 *
 * A file collects what is written to it in one buffer, which a write joins only when it starts
 * where the buffer ends, at a multiple of 8 KiB from the start of the file. Any other write first
 * sends the buffer as a request of its own: 2,000 writes of 100 bytes, one after the other, make
 * 2,001 requests, and 25 of 8,192 bytes make 3 (fewer where the data compresses). Small records
 * are best gathered and written 64 KiB or more at a time, in multiples of 8 KiB.
 * Errors: EINVAL for a bad argument or a stream that does not write; ESTALE; EIO; ENOSPC; EAGAIN
 * when a server no longer holds the file's container (a soft mount looks for no other); any error
 * of the cluster.
 */
TOVI_EXPORT tSize hdfsWrite(hdfsFS fs, hdfsFile file, const void* buffer, tSize length);
/* hdfsWrite at `position`, leaving the stream's position as it was. */
TOVI_EXPORT tSize hdfsPwrite(hdfsFS fs, hdfsFile file, tOffset position, const void* buffer,
                             tSize length);
/* Sets the position, which may lie beyond the end. Returns 0. Errors: EINVAL. */
TOVI_EXPORT int hdfsSeek(hdfsFS fs, hdfsFile file, tOffset desiredPos);
/* Returns the position. Errors: EINVAL. */
TOVI_EXPORT tOffset hdfsTell(hdfsFS fs, hdfsFile file);
/*
 * Returns the bytes between the position and the end of the file as last known, at most INT_MAX.
 * Errors: EINVAL.
 */
TOVI_EXPORT int hdfsAvailable(hdfsFS fs, hdfsFile file);
/*
 * Sends every byte written so far and waits until it is with the cluster. Returns 0.
 * Errors: EINVAL; the first error that writing the file has met (ENOSPC, EIO, EAGAIN, ...).
 */
TOVI_EXPORT int hdfsFlush(hdfsFS fs, hdfsFile file);
/*
 * Writes out what is left and frees the stream, whatever the result. Returns 0.
 * Errors: EINVAL; the first error that writing the file has met.
 */
TOVI_EXPORT int hdfsCloseFile(hdfsFS fs, hdfsFile file);

/*
 * Stores a new record of the stream's figures in `*stats`, to be freed with
 * hdfsFileFreeReadStatistics. Returns 0. Errors: EINVAL; ENOMEM.
 */
TOVI_EXPORT int hdfsFileGetReadStatistics(hdfsFile file, struct hdfsReadStatistics** stats);
/* The bytes that came over the network. */
TOVI_EXPORT int64_t hdfsReadStatisticsGetRemoteBytesRead(const struct hdfsReadStatistics* stats);
/* Frees the record. In a forked child, nothing (errno ENOTSUP). */
TOVI_EXPORT void hdfsFileFreeReadStatistics(struct hdfsReadStatistics* stats);

/* The name space. */

/*
 * Returns 0 if the path names an entry (a symbolic link itself, not its target), else -1.
 * Errors: EINVAL for a bad argument; ENAMETOOLONG. Whatever else kept it from finding the entry,
 * errno is left as it was: a missing entry, but also a parent that is a file, a refused access or
 * a call that failed. hdfsGetPathInfo tells them apart.
 */
TOVI_EXPORT int hdfsExists(hdfsFS fs, const char* path);
/*
 * Returns one record for the entry (a symbolic link itself, as kind F), or null. Free it with
 * hdfsFreeFileInfo(info, 1).
 * Errors: EINVAL; ENOENT; EACCES; ENAMETOOLONG; ENOMEM; any error of the cluster.
 */
TOVI_EXPORT hdfsFileInfo* hdfsGetPathInfo(hdfsFS fs, const char* path);
/*
 * Returns a record for each entry of a directory, after following a symbolic link, and their
 * number in `*numEntries`. An empty directory gives a non-null array of 0 records. Free it with
 * hdfsFreeFileInfo(infos, *numEntries), even when that is 0.
 * Errors: EINVAL; ENOENT; ENOTDIR; EACCES; ENAMETOOLONG for an entry whose path is too long;
 * ENOMEM; any error of the cluster.
 */
TOVI_EXPORT hdfsFileInfo* hdfsListDirectory(hdfsFS fs, const char* path, int* numEntries);
/*
 * Frees `numEntries` records with their texts, and the array that holds them.
 * Errors (nothing freed): EINVAL for a null array or a negative count.
 */
TOVI_EXPORT void hdfsFreeFileInfo(hdfsFileInfo* hdfsInfo, int numEntries);
/*
 * Makes the directory and any missing parents, with mode 0777 less the umask. An existing one is
 * a success. Returns 0. Errors: EINVAL; EEXIST when a file has the name; EACCES; ENAMETOOLONG;
 * any error of the cluster.
 */
TOVI_EXPORT int hdfsCreateDirectory(hdfsFS fs, const char* path);
/*
 * hdfsCreateDirectory that also stores, when `nameSizeInBytes` is not null, the size in bytes of
 * the container that holds the new name (0 if the cluster did not say, at most INT32_MAX).
 */
TOVI_EXPORT int hdfsCreateDirectory2(hdfsFS fs, const char* path, tSize* nameSizeInBytes);
/*
 * Removes a file or a symbolic link (not its target), or a directory: an empty one, or with
 * `recursive` all that is in it. Trailing slashes are ignored. Returns 0.
 * Errors: EINVAL for a bad argument and for a path whose last name is empty, "." or "..", which
 * includes the root; ENOENT; ENOTEMPTY; EACCES; any error of the cluster. A request whose reply was
 * lost is sent again, and if the first had done its work the call fails with ENOENT although the
 * entry was removed.
 */
TOVI_EXPORT int hdfsDelete(hdfsFS fs, const char* path, int recursive);
/*
 * Renames an entry. A new path that names a directory receives the entry under its old last
 * name. Both paths are plain paths, absolute or relative: unlike the other calls, this one reads
 * no URI, but takes it for a relative path whose first name ends in a colon, so that
 * "tovifs:/a/b" is "a/b" under the directory "tovifs:" of the working directory, and is mostly not
 * found (ENOENT), as is "hdfs://h/a/b". Returns 0.
 * Errors: EINVAL for a null or empty argument; ENOENT, also when a request whose reply was lost is
 * sent again after the first had done its work, and the entry was moved; EACCES; EXDEV when either
 * path leads into another cluster; any error of the cluster.
 */
TOVI_EXPORT int hdfsRename(hdfsFS fs, const char* oldPath, const char* newPath);

/* Attributes. */

/*
 * Sets the permission bits of the entry, or of the target of a symbolic link. Returns 0.
 * Errors: EINVAL; ENOENT; EPERM; any error of the cluster.
 */
TOVI_EXPORT int hdfsChmod(hdfsFS fs, const char* path, short mode);
/*
 * Sets the owner, the group or both (null for one that stays) of the entry, or of a symbolic link
 * itself. Returns 0.
 * Errors: EINVAL for a bad argument, both null, or a name that the system does not know; ENOENT;
 * EPERM; any error of the cluster.
 */
TOVI_EXPORT int hdfsChown(hdfsFS fs, const char* path, const char* owner, const char* group);
/*
 * Sets the modification and access times, in seconds; 0 leaves one as it is. Returns 0.
 * Errors: EINVAL for a bad argument or both 0; ENOENT; EPERM; any error of the cluster.
 */
TOVI_EXPORT int hdfsUtime(hdfsFS fs, const char* path, tTime mtime, tTime atime);

/*
 * The servers of each chunk of a file that the byte range touches, as a null-terminated array, one
 * element for each chunk, of null-terminated arrays of host names. A chunk that has no data yet
 * shows the servers of the file's first chunk. Free it with hdfsFreeHosts. Returns null for an
 * empty file or a start at or past the end of the file, with errno untouched.
 * Errors: EINVAL for a bad argument; ENOENT; ENOMEM; any error of the cluster.
 */
TOVI_EXPORT char*** hdfsGetHosts(hdfsFS fs, const char* path, tOffset start, tOffset length);
/* Errors (nothing freed): EINVAL for null. */
TOVI_EXPORT void hdfsFreeHosts(char*** blockHosts);

/*
 * The cluster's raw capacity in bytes. Returns -1 with errno untouched when the cluster does not
 * tell. Errors: EINVAL; any error of the cluster.
 */
TOVI_EXPORT tOffset hdfsGetCapacity(hdfsFS fs);
/* The bytes that the cluster holds, as hdfsGetCapacity. */
TOVI_EXPORT tOffset hdfsGetUsed(hdfsFS fs);
/*
 * The bytes used by the container that holds the entry's name, at most INT32_MAX.
 * Errors: EINVAL; ENOENT; any error of the cluster.
 */
TOVI_EXPORT tSize hdfsGetNameContainerSizeBytes(hdfsFS fs, const char* path);
/* 268435456, the chunk size of a new cluster. Errors: EINVAL. */
TOVI_EXPORT tOffset hdfsGetDefaultBlockSize(hdfsFS fs);
/*
 * The chunk size of the entry at `path`, or of its nearest existing parent other than the root,
 * else 268435456. Each missing one on the way may set errno. Errors: EINVAL.
 */
TOVI_EXPORT tOffset hdfsGetDefaultBlockSizeAtPath(hdfsFS fs, const char* path);

/* Refused with EOPNOTSUPP (95): replication belongs to the volume. */
TOVI_EXPORT int hdfsSetReplication(hdfsFS fs, const char* path, int16_t replication);
/* Refused with EOPNOTSUPP (95). */
TOVI_EXPORT int hdfsCopy(hdfsFS srcFS, const char* src, hdfsFS dstFS, const char* dst);
/* Refused with EOPNOTSUPP (95). */
TOVI_EXPORT int hdfsMove(hdfsFS srcFS, const char* src, hdfsFS dstFS, const char* dst);

#ifdef __cplusplus
} /* extern "C" */

/* For C++ hosts. A TovClient is the client of one cluster, the same object as its hdfsFS. */

struct JNIEnv_;

namespace tovi {
namespace fs {

class GTrace;
class TovClient;

/*
 * Called when a path leads through a symbolic link into another cluster, with the text of the
 * link followed by the rest of the path ("/tovi/OTHER/a/b" or "tovifs://HOST:PORT/a/b"). Returns
 * that cluster's handle, or null, which fails the operation with 136. The library's own version
 * finds clusters of the cluster list by name or by a DUDA's host; a program may define its own.
 */
TOVI_EXPORT hdfsFS hdfsConnectPath(const char* trailpath);

/*
 * The client of the cluster of the cluster list with this name (ignoring case), or null with
 * errno set to the error that GetTovClient gives.
 */
TOVI_EXPORT TovClient* connectCluster(const char* cluster);
/*
 * connectCluster that tells why it failed: `*retErr` gets 0, ENOTSUP in a forked child, EINVAL
 * for a null or empty name, ENOENT for a name that the cluster list lacks (also when the clusters
 * file could not be read, which the error trace then says), or the error of the start-up or of
 * making the client, as for hdfsConnect.
 */
TOVI_EXPORT TovClient* GetTovClient(const char* clusterName, int* retErr);

/*
 * For a program that embeds the library beside a Java virtual machine, before its first
 * connection, which then does not read core-site.xml. `numThreads` sets the writer threads as
 * hdfsSetThreads does (0 leaves them); `dbPutBufferMaxMemMb` the MiB of buffered table rows at
 * which they are sent (0 keeps 32); `*doHardMount` what hdfsSetRpcTimeout(0) sets (null leaves
 * it). The trace object `gt` is adopted unless the process has one. `env` is not used.
 */
TOVI_EXPORT void SetDBClientOptions(JNIEnv_* env, GTrace* gt, int numThreads,
                                    int dbPutBufferMaxMemMb, const bool* doHardMount);

/*
 * The text of the symbolic link at the absolute `path`: the link itself, while links on the way
 * to it are followed, into other clusters too. Release it with free(). Returns null on failure,
 * with errno: ENOENT; EACCES; ENAMETOOLONG; ENOMEM; any error of the cluster.
 */
TOVI_EXPORT char* readlink(TovClient* client, const char* path);

} /* namespace fs */
} /* namespace tovi */
#endif

#endif /* TOVI_HDFS_H_ */
